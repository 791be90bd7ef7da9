// Voice-message recording and the call log.
#include "recording.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "clock.h"
#include "contacts.h"
#include "daily_cleanup.h"
#include "db_records.h"
#include "db_settings.h"
#include "files.h"
#include "job_notify.h"
#include "log.h"
#include "notification_mail.h"
#include "prompts.h"
#include "sharedfile.h"
#include "silence.h"
#include "soundconv.h"
#include "sqlquote.h"
#include "strhelpers.h"
#include "vpath.h"

RecorderLimitsValues RecorderLimits;

namespace {

constexpr size_t kInsertSqlMax = 1023;
constexpr size_t kUpdatePieceMax = 255;
constexpr size_t kUpdateSqlMax = 1023;
constexpr int kBytesPerSecond = 16000;  // raw 8 kHz 16-bit PCM
// The file name must fit 63 characters below "/record/" in a 64-byte virtual
// path, so the number part is bounded to keep the name whole.
constexpr size_t kVirtualPathMax = 63;
constexpr size_t kNumberInNameMax = kVirtualPathMax - 8 - (8 + 1 + 1 + 8 + 4);

std::string HexSortId(uint32_t sortid) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", sortid);
  return text;
}

std::string LocalDateText() {
  const ClockLocal t = ClockLocalTime(ClockNowSeconds());
  char text[32];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", t.day, t.month, t.year,
                t.hour, t.minute, t.second);
  return text;
}

std::string DisplayName(DialogContext* ctx, const ContactRecord* contact) {
  char name[128] = "";
  ContactDisplayName(ctx, contact, name, sizeof name);
  return name;
}

// The sequence file's lock is held by its users for a read and a write of
// eight bytes: a dialog waits for it no longer than this.
constexpr uint32_t kSortIdLockPatienceMs = 2000;

uint32_t NextInSequence(uint32_t last, bool haveLast) {
  const uint32_t fromClock = ~static_cast<uint32_t>(ClockNowSeconds());
  if (!haveLast || last == 0) return fromClock;
  return fromClock < last - 1 ? fromClock : last - 1;
}

// The sequence of this process alone, used when the shared state file cannot
// be opened or locked.
uint32_t NextInProcess() {
  static std::mutex guard;
  static uint32_t last = 0;
  std::lock_guard<std::mutex> lock(guard);
  last = NextInSequence(last, last != 0);
  return last;
}

std::string SortIdStatePath() {
  char folder[260];
  if (!CommonAppDataDir(folder, sizeof folder)) return {};
  return std::string(folder) + "logfile.sortid";
}

uint32_t RandomNumber() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
    value = ClockTickCount() ^ static_cast<uint32_t>(ClockNowSeconds());
  return value;
}

// A file name cut at its last dot: the name before it and the extension
// after it ("" when there is no dot).
void SplitExtension(const char* fileName, std::string* name, std::string* ext) {
  *name = fileName;
  ext->clear();
  const size_t dot = name->rfind('.');
  if (dot == std::string::npos) return;
  *ext = name->substr(dot + 1);
  name->resize(dot);
}

std::string WithExtension(const std::string& pcmPath, const char* ext) {
  return pcmPath.substr(0, pcmPath.size() - 3) + ext;
}

// errno values of a file that could not be written: a full disk, a size
// limit, a folder that takes no new files.
bool IsWriteError(int error) {
  return error == ENOSPC || error == EFBIG || error == EDQUOT || error == EIO || error == EROFS ||
         error == EACCES || error == EPERM;
}

// Converts the recording into dst (format dstFormat); a failure is logged
// with its cause: the file that could not be written, or for the MP3 copy a
// missing codec.
bool ConvertRecording(const std::string& dst, SoundFormat dstFormat, const char* recording,
                      const char* kind) {
  errno = 0;
  if (ConvertSoundFile(dst.c_str(), dstFormat, recording, 0x108) != 0) return true;
  const int error = errno;
  if (IsWriteError(error))
    Log("warning: can't convert to %s (%s): %s not written", kind, std::strerror(error), dst.c_str());
  else if (SoundFormatEncoding(dstFormat) == SOUND_MP3)
    Log("warning: can't convert to mp3. codec missing?");
  else
    Log("warning: can't convert to %s: %s not made", kind, dst.c_str());
  return false;
}

// True when the file the host names is the one asked for: the same path, or
// the same file name in the same folder written another way ("//", a link
// to the folder). Names are unique, but a file of that name in another
// folder is not ours.
bool SameRecordFile(const std::string& named, const std::string& ours) {
  if (named.empty() || ours.empty()) return false;
  if (named == ours) return true;
  const char* namedName = BaseName(named.c_str());
  const char* oursName = BaseName(ours.c_str());
  if (std::strcmp(namedName, oursName) != 0) return false;
  const std::string namedFolder(named.c_str(), namedName);
  const std::string oursFolder(ours.c_str(), oursName);
  struct stat a {}, b {};
  return !namedFolder.empty() && !oursFolder.empty() && stat(namedFolder.c_str(), &a) == 0 &&
         stat(oursFolder.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void MailWithoutAttachment(DialogContext* ctx, ContactRecord* contacts, int count, int reason) {
  if (ConfigGetBool(ctx, "boolMailNotifyAlways"))
    SendNotificationMail(ctx, contacts, count, nullptr, 0, nullptr, reason, 0);
}

}  // namespace

RecordedTake RecordCaller(DialogContext* ctx, const char* fileName, int32_t longestSeconds) {
  RecordedTake take;
  ctx->WaitPlayEnd(ctx);
  const std::string virtualPath = std::string("/record/") + fileName;
  char resolved[260];
  const std::string ours = ResolveVirtualPath(resolved, sizeof resolved, virtualPath.c_str()) ? resolved : "";
  // The host names the file it records into, within its field's width; a
  // start that did not name ours recorded nothing of ours. The start's
  // result is not looked at: hosts need not give one.
  auto hostFile = [ctx] {
    char written[sizeof ctx->RecordFile];
    std::snprintf(written, sizeof written, "%.*s", static_cast<int>(sizeof written - 1), ctx->RecordFile);
    return std::string(written);
  };
  const std::string before = hostFile();
  ctx->RecordStart(ctx, virtualPath.c_str(), 0);
  const std::string named = hostFile();
  if (!SameRecordFile(named, ours)) {
    // Whatever the host may have started ends now: nothing else would end
    // it before the hang-up.
    ctx->RecordStop(ctx);
    take.refused = true;
    // A caller who is gone is no fault of the folder.
    if (ctx->HangupFlag == 0) {
      const int nameLen = static_cast<int>(strnlen(ctx->DialogName, sizeof ctx->DialogName));
      if (named.empty() || named == before) {
        char folder[260];
        Log("%.*s: error: the host refused to record into the folder %s (%s)", nameLen, ctx->DialogName,
            ResolveVirtualPath(folder, sizeof folder, "/record/") ? folder : "/record/", fileName);
      } else {
        Log("%.*s: error: the host records into another file than asked, so the recording is stopped and "
            "not used (%s instead of %s)",
            nameLen, ctx->DialogName, named.c_str(), ours.empty() ? virtualPath.c_str() : ours.c_str());
      }
    }
    PlayPrompt(ctx, "p_thankyou", 500);
    return take;
  }
  ctx->SilenceMs = 0;
  // Waits in steps of 100 ms while the caller is recorded.
  int32_t limitSec = RecorderLimits.timeout.load();
  int64_t limitMs = int64_t{limitSec} * 1000;
  const int64_t longestMs = int64_t{longestSeconds} * 1000;
  int64_t elapsed = 0;
  while (limitMs > 0 && ctx->HangupFlag == 0) {
    ClockSleep(100);
    elapsed += 100;
    ctx->AliveTime = static_cast<uint32_t>(ClockNowSeconds());
    if (elapsed > limitMs) limitSec = RecorderLimits.endTimeout.load();
    if (elapsed >= longestMs) {
      take.reachedLongest = longestMs > 0;
      break;
    }
    limitMs = int64_t{limitSec} * 1000;
    if (ctx->SilenceMs >= limitMs) break;
  }
  ctx->RecordStop(ctx);
  PlayPrompt(ctx, "p_thankyou", 500);

  const std::string written = hostFile();
  if (SameRecordFile(written, ours)) take.path = written;
  return take;
}

uint32_t LogfileNextSortId() {
  // Only the product's own regular file is written: never through a link,
  // a FIFO or a second name planted at the path.
  const std::string path = SortIdStatePath();
  const int fd = path.empty() ? -1 : PlatformOpenSharedFile(path.c_str(), 1);
  if (fd < 0) {
    Log("warning: call-log sequence file %s not available", path.c_str());
    return NextInProcess();
  }
  uint32_t next = 0;
  const int locked = PlatformLockWait(fd, PLATFORM_LOCK_EXCLUSIVE, kSortIdLockPatienceMs);
  if (locked == 1) {
    char text[16] = "";
    const ssize_t got = pread(fd, text, 8, 0);
    char* end = nullptr;
    const unsigned long last = got == 8 ? std::strtoul(text, &end, 16) : 0;
    const bool haveLast = got == 8 && end == text + 8;
    next = NextInSequence(static_cast<uint32_t>(last), haveLast);
    const std::string hex = HexSortId(next);
    if (pwrite(fd, hex.data(), 8, 0) != 8) Log("warning: call-log sequence file %s not written", path.c_str());
    flock(fd, LOCK_UN);
  } else {
    if (locked == 0)
      Log("warning: call-log sequence file %s stayed locked by another process for %u ms; "
          "numbering in this process", path.c_str(), unsigned(kSortIdLockPatienceMs));
    next = NextInProcess();
  }
  close(fd);
  return next;
}

std::string LogfileResultText(const char* prefix, const char* fmt, va_list ap) {
  constexpr size_t kTextMax = 1023;
  std::string text = prefix ? prefix : "";
  if (fmt != nullptr && fmt[0] != '\0') {
    char message[kTextMax + 1];
    std::vsnprintf(message, sizeof message, fmt, ap);
    text += ": ";
    text += message;
  }
  if (text.size() > kTextMax) text.resize(kTextMax);
  return text;
}

uint32_t LogfileWrite(DialogContext* ctx, uint32_t sortid, const ContactRecord* contact,
                      const char* result, const char* fileName, int anonymous) {
  const std::string userid = (contact == nullptr || anonymous) ? "0" : contact->userid;
  const std::string date = LocalDateText();
  std::string sql;
  bool fits = true;  // false when a piece of an UPDATE outgrows its own buffer
  size_t limit = kInsertSqlMax;
  if (sortid != 0) {
    auto piece = [&](const std::string& text) {
      if (text.size() > kUpdatePieceMax) fits = false;
      sql += text;
    };
    sql = "UPDATE logfile SET";
    piece(" userid='" + SqlQuote(userid) + "'");
    if (contact != nullptr) {
      if (contact->phone_int[0]) piece(", phone_local='" + SqlQuote(contact->phone_int) + "'");
      if (contact->lastname1[0]) piece(", called='" + SqlQuote(DisplayName(ctx, contact)) + "'");
      piece(", calledid='" + SqlQuote(contact->contactid) + "'");
    }
    if (result != nullptr) piece(", result='" + SqlQuote(result) + "'");
    if (fileName != nullptr) {
      std::string name, ext;
      SplitExtension(fileName, &name, &ext);
      piece(", record='" + SqlQuote(name) + "', rec_ext='" + SqlQuote(ext) + "'");
    }
    piece(" WHERE sortid='" + HexSortId(sortid) + "'");
    limit = kUpdateSqlMax;
  } else {
    std::string phoneLocal, called, calledid, record, recExt;
    if (contact != nullptr) {
      phoneLocal = contact->phone_int;
      if (contact->lastname1[0]) called = DisplayName(ctx, contact);
      calledid = contact->contactid;
    }
    if (fileName != nullptr) SplitExtension(fileName, &record, &recExt);
    sortid = LogfileNextSortId();
    sql = "INSERT INTO logfile VALUES('" + SqlQuote(userid) + "', '" + HexSortId(sortid) + "', '" +
          date + "', '" + SqlQuote(std::string(ctx->CallerNumber, strnlen(ctx->CallerNumber, sizeof ctx->CallerNumber))) + "', '" + SqlQuote(phoneLocal) + "', '" +
          SqlQuote(called) + "', '" + SqlQuote(calledid) + "', '" +
          SqlQuote(result ? result : "") + "', '" + SqlQuote(record) + "', '', '" +
          SqlQuote(recExt) + "')";
  }
  // A piece over its buffer refuses the statement as a whole.
  if (StatementFits(sql, fits ? limit : 0) && ctx->ODBCExec(ctx, sql.c_str()) == 0)
    Log("error: ODBCExec: %s", sql.c_str());
  return sortid;
}

void RecordVoiceMessage(DialogContext* ctx, uint32_t sortid, ContactRecord* contacts, int count,
                        int reason) {
  if (ctx->HangupFlag) {
    MailWithoutAttachment(ctx, contacts, count, reason);
    return;
  }

  std::string number(contacts[0].phone_int);
  if (number.size() > kNumberInNameMax) number.resize(kNumberInNameMax);
  char name[64];
  std::snprintf(name, sizeof name, "%08x_%s_%08x.pcm", sortid != 0 ? sortid : RandomNumber(),
                number.c_str(), ClockTickCount());
  MapFileNameChars(name);
  const RecordedTake take = RecordCaller(ctx, name, RecorderLimits.maxTime.load());
  const std::string& recording = take.path;
  const bool ours = !recording.empty();
  const char* recordFile = recording.c_str();
  int seconds = 0;
  int64_t bytes = 0;
  if (ours) {
    TrimSilence(recordFile, 0x108, -1);
    bytes = FileSize(recordFile);
    seconds = static_cast<int>(bytes / kBytesPerSecond);
  } else if (!take.refused) {
    Log("warning: recording %s was not written", name);
  }
  // A caller whom the longest time cut off spoke to the end: that message is
  // kept however little of it the trim left. The trim keeps half a second
  // around the sound, so less than that is a recording without any.
  const bool heard = bytes >= kBytesPerSecond / 2;
  const bool isMessage = ours && (seconds >= 2 || (take.reachedLongest && heard));

  if (!isMessage) {
    if (ours) {
      // The operator sees why no message arrived.
      Log("%.*s: recording %s dropped: %lld ms without the silence around it, under the 2 s a message needs",
          static_cast<int>(strnlen(ctx->DialogName, sizeof ctx->DialogName)), ctx->DialogName, name,
          static_cast<long long>(bytes * 1000 / kBytesPerSecond));
      std::remove(recordFile);
    }
    MailWithoutAttachment(ctx, contacts, count, reason);
  } else {
    const std::string mp3 = WithExtension(recording, "mp3");
    const std::string wav = WithExtension(recording, "wav");
    bool haveMp3 = false;
    if (!ConfigGetBool(ctx, "boolNoMP3")) haveMp3 = ConvertRecording(mp3, 0x610, recordFile, "mp3");
    const bool haveWav = ConvertRecording(wav, 0x208, recordFile, "wav");
    std::string kept;       // path of the stored copy
    std::string keptName;   // its file name for the call log
    const std::string base(name, std::strlen(name) - 3);
    if (haveMp3) {
      kept = mp3;
      keptName = base + "mp3";
    } else if (haveWav) {
      kept = wav;
      keptName = base + "wav";
    } else {
      // No copy could be made (a full disk): the recording itself is the
      // message, named in its rows and mailed, so that nothing is lost.
      kept = recording;
      keptName = name;
      Log("warning: voice message kept as the raw recording %s", recordFile);
    }
    for (int i = 0; i < count; ++i) {
      const uint32_t sid = LogfileWrite(ctx, i == 0 ? sortid : 0, &contacts[i],
                                        reason == -1 ? "Anrufbeantworter" : nullptr,
                                        keptName.c_str(), 0);
      JobNotify(ctx, sid, contacts[i].userid, 0);
    }
    if (!kept.empty()) {
      const char* attachments[1] = {kept.c_str()};
      SendNotificationMail(ctx, contacts, count, attachments, 1, nullptr, reason, seconds);
    } else {
      MailWithoutAttachment(ctx, contacts, count, reason);
    }
  }

  DatabaseCleanup(ctx);
  ctx->WaitPlayEnd(ctx);
}

/*
 * Turns a scenario text into a HostScenario: the call's plug-in and data, profile values, SQL
 * rows, fax input, request and pass steps, and the scripted caller's side of the line and of a
 * callback line. HostScenarioParse reads the text line by line, where a bracketed header picks the
 * section that decides how each following line is read. Small parsers for times, numbers and call
 * and fax outcomes serve those sections. Checks that need the whole text (plug-in present, fax
 * document present, time zone and start) and the plug-in path lookup run after the last line.
 * HostScenarioLoad reads a file and resolves its relative names beside it, and HostSpeechLoad
 * decodes caller speech from raw PCM or a WAV file.
 */
#include "host_scenario.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "civil.h"
#include "clock.h"
#include "files.h"
#include "host_requests.h"
#include "host_timezone.h"

namespace {

// A line without its end-of-line comment: a "#" after two or more blanks
// (spaces or tabs) starts one. A single blank before "#" keeps it, so keys
// ("at 3 keys #") and texts stay whole.
std::string StripComment(const std::string& s) {
  // The scan starts at index 2 so that both preceding characters exist; "keys 12#  # note" is cut
  // before the second "#", and Trim then drops the blanks left at the end.
  for (size_t i = 2; i < s.size(); ++i) {
    auto blank = [&](size_t k) { return s[k] == ' ' || s[k] == '\t'; };
    if (s[i] == '#' && blank(i - 1) && blank(i - 2)) return s.substr(0, i);
  }
  return s;
}

// Blanks are those that also part the words of a line.
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

// Bytes go through unsigned char because tolower on a negative char value is undefined.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Seconds with an optional fraction, as ms; -1 when not a time.
int64_t Milliseconds(const std::string& text) {
  if (text.empty()) return -1;
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (*end || !(seconds >= 0) || seconds > 1e9) return -1;
  return int64_t(std::llround(seconds * 1000));
}

// Base 0 lets strtoll read the prefix, so "0x10" gives 16 and "010" gives 8; trailing characters
// make it false.
bool Number(const std::string& text, long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoll(text.c_str(), &end, 0);
  return *end == 0;
}

// "2026-03-02 14:05:00" in the zone, as Unix ms.
bool StartTime(const std::string& text, const std::string& zoneName, int64_t* ms) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  // %n records how many characters the six fields used, so text after the seconds or a five-digit
  // year leaves used short of the size and fails.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
      size_t(used) != text.size())
    return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows 29 February, and this flag rejects it outside leap years: 2100 is not leap,
  // 2000 is.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
      h > 23 || mi > 59 || s > 59)
    return false;
  HostTimeZone zone;
  if (!HostTimeZoneParse(zoneName, &zone)) return false;
  // The date is first counted as if it were UTC, then the zone's offset is taken away to get the
  // instant.
  int64_t local = CivilDaysFromDate(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + s;
  // The offset is looked up once at the local seconds and once more at the instant this first
  // guess gives, so that near a change of offset the one belonging to the instant itself is used.
  int64_t guess = local - HostTimeZoneOffset(zone, local);
  *ms = (local - HostTimeZoneOffset(zone, guess)) * 1000;
  return true;
}

std::string Resolve(const std::string& name, const std::string& baseDir) {
  // Absolute names and the empty name stay as given; "a.wav" with base "/s" becomes "/s/a.wav".
  if (name.empty() || name[0] == '/') return name;
  return baseDir + "/" + name;
}

// "connected [after S] [hangup S]" / "REASON [after S]" / "abort [REASON] [after S]".
bool Outcome(const std::vector<std::string>& w, size_t from, HostCallOutcome* out) {
  HostCallOutcome o;
  size_t i = from;
  // With no word after the verb there is no outcome.
  if (i >= w.size()) return false;
  if (Lower(w[i]) == "connected") {
    ++i;
  } else {
    o.connected = false;
    if (Lower(w[i]) == "abort") {
      o.localAbort = true;
      ++i;
    }
    long long reason = 0;
    // A number here is the failure reason; without "abort" it is required, so "call after 2" fails
    // while "call abort after 2" gives reason 0.
    if (i < w.size() && Lower(w[i]) != "after") {
      if (!Number(w[i], &reason) || reason < 0 || reason > 0xFFFFFFFFLL) return false;
      ++i;
    } else if (!o.localAbort) {
      return false;
    }
    o.reason = uint32_t(reason);
  }
  // "after" has to come before "hangup"; "call 17 after 2.5" gives not connected, reason 17, setup
  // 2500 ms.
  if (i + 1 < w.size() && Lower(w[i]) == "after") {
    int64_t ms = Milliseconds(w[i + 1]);
    if (ms < 0 || ms > 86400000) return false;
    o.setupMs = uint32_t(ms);
    i += 2;
  }
  // How long the party called stays on the line once connected.
  if (o.connected && i + 1 < w.size() && Lower(w[i]) == "hangup") {
    o.talkMs = Milliseconds(w[i + 1]);
    if (o.talkMs < 0 || o.talkMs > 86400000) return false;
    i += 2;
  }
  // Any word left over, such as "hangup" after a failed outcome, fails the whole line.
  if (i != w.size()) return false;
  *out = o;
  return true;
}

// "fax sent [REASON] [swap] [after S]" / "fax REASON [swap] [after S]".
bool FaxOutcome(const std::vector<std::string>& w, HostFaxOutcome* out) {
  HostFaxOutcome o;
  // Index 0 holds the verb "fax", so parsing starts at the second word.
  size_t i = 1;
  long long reason = 0;
  if (i < w.size() && Lower(w[i]) == "sent") {
    ++i;
    // After "sent" an optional reason may follow; "swap" and "after" are keywords and never taken
    // as one.
    if (i < w.size() && Lower(w[i]) != "swap" && Lower(w[i]) != "after") {
      if (!Number(w[i], &reason) || reason < 0 || reason > 0xFFFFFFFFLL) return false;
      ++i;
    }
  } else {
    // A fax that was not sent needs a reason above zero; "fax sent swap after 3" instead gives
    // sent, reason 0, swap and 3000 ms.
    if (i >= w.size() || !Number(w[i], &reason) || reason <= 0 || reason > 0xFFFFFFFFLL) return false;
    o.sent = false;
    ++i;
  }
  o.reason = uint32_t(reason);
  if (i < w.size() && Lower(w[i]) == "swap") {
    o.swapPacket = true;
    ++i;
  }
  if (i < w.size()) {
    // "after" with its seconds must be the last two words, so nothing may follow them.
    if (Lower(w[i]) != "after" || i + 2 != w.size()) return false;
    o.durationMs = Milliseconds(w[i + 1]);
    if (o.durationMs < 0 || o.durationMs > 86400000) return false;
  }
  *out = o;
  return true;
}

// Little-endian reads of 4 and 2 bytes; the caller must make sure that many bytes remain at p.
uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

// Data without a RIFF/WAVE header is taken whole as samples; an odd last byte is dropped by the
// halving below.
int HostSpeechLoad(const std::string& path, std::vector<int16_t>* samples, std::string* error) {
  std::string data;
  if (!FileReadString(path, &data)) {
    *error = "cannot read " + path;
    return 0;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t begin = 0, size = data.size();
  // For a WAV file the chunks are walked until "data", and a "fmt " chunk must come before it and
  // describe PCM, one channel, 8000 Hz and 16 bits.
  if (size >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WAVE", 4) == 0) {
    bool format = false, found = false;
    for (size_t pos = 12; pos + 8 <= data.size();) {
      uint32_t length = Le32(p + pos + 4);
      size_t body = pos + 8;
      // A chunk that claims more bytes than the file holds is cut to the rest of the file, so no
      // read goes past the end.
      if (length > data.size() - body) length = uint32_t(data.size() - body);
      if (std::memcmp(p + pos, "fmt ", 4) == 0 && length >= 16)
        format = Le16(p + body) == 1 && Le16(p + body + 2) == 1 && Le32(p + body + 4) == 8000 &&
                 Le16(p + body + 14) == 16;
      if (std::memcmp(p + pos, "data", 4) == 0) {
        begin = body, size = length, found = true;
        break;
      }
      // Chunk bodies of odd length are followed by a pad byte, hence the extra 1.
      pos = body + length + (length & 1);
    }
    if (!format || !found) {
      *error = path + ": not an 8 kHz 16-bit mono PCM WAV file";
      return 0;
    }
  }
  samples->resize(size / 2);
  for (size_t i = 0; i < size / 2; ++i) (*samples)[i] = int16_t(Le16(p + begin + 2 * i));
  return 1;
}

int HostScenarioParse(const std::string& text, const std::string& baseDir,
                      const std::string& programDir, HostScenario* out, std::string* error) {
  // Everything is built in a local scenario and moved to *out only at the end, so a failure leaves
  // *out untouched.
  HostScenario sc;
  sc.setup.startMs = 0;
  // The start text waits until after the loop, since the time zone it needs may be set on a later
  // line; startLine keeps its line for the error message.
  std::string startText;
  int startLine = 0;
  long long faxPages = -1;  // [faxin] pages; -1: those of the document
  std::string section;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  // The message uses the line number current when fail is called.
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(number) + ": " + what;
    return 0;
  };
  while (std::getline(in, raw)) {
    ++number;
    std::string line = Trim(StripComment(raw));
    // A line that begins with "#" or ";" after trimming is a whole-line comment.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = Lower(Trim(line.substr(1, line.size() - 2)));
      if (section != "call" && section != "profile" && section != "sql" && section != "line" &&
          section != "callback" && section != "request" && section != "pass" &&
          section != "faxin")
        return fail("unknown section [" + section + "]");
      // Each [request] or [pass] header opens a new step, and the keys after it fill that step.
      if (section == "request" || section == "pass") {
        sc.steps.emplace_back();
        sc.steps.back().pass = section == "pass";
      }
      continue;
    }
    if (section == "sql") {
      // SQL lines are kept as written, with only end-of-line comments and outer blanks removed.
      sc.sql.push_back(line);
      continue;
    }
    if (section == "request" || section == "pass") {
      // FieldName = value (the packet's field names), client = ADDRESS,
      // content = FILE, at = SECONDS; a pass: plugin, at, hostflags.
      size_t eq = line.find('=');
      if (eq == std::string::npos) return fail("expected field = value");
      std::string key = Trim(line.substr(0, eq));
      std::string value = Trim(line.substr(eq + 1));
      HostScenario::Step& step = sc.steps.back();
      // The key is lowercased only for matching here; HostRequestSetField gets it as written.
      const std::string lower = Lower(key);
      long long n = 0;
      if (lower == "at") {
        step.atMs = Milliseconds(value);
        if (step.atMs < 0) return fail("not a time: " + value);
      } else if (section == "pass") {
        if (lower == "plugin") step.plugin = value;
        else if (lower == "hostflags" && Number(value, &n)) step.hostFlags = uint32_t(n);
        else return fail("expected plugin, at or hostflags: " + key);
      } else if (lower == "client") {
        if (!HostParseClientAddress(value, &step.client)) return fail("not an address: " + value);
      } else if (lower == "content") {
        if (!FileReadString(Resolve(value, baseDir), &step.content)) return fail("cannot read " + value);
      } else if (!HostRequestSetField(&step.request, key, value)) {
        return fail("unknown packet field or bad value: " + key);
      }
      continue;
    }
    if (section == "faxin") {
      // The fax the caller sends: the document and what the line reports.
      size_t eq = line.find('=');
      if (eq == std::string::npos) return fail("expected key = value");
      std::string key = Lower(Trim(line.substr(0, eq)));
      std::string value = Trim(line.substr(eq + 1));
      HostFaxIn& f = sc.setup.faxIn;
      long long n = 0;
      if (key == "document") {
        std::string problem;
        // The document loads into a copy of the current fax settings, which replaces them only
        // when loading succeeded.
        HostFaxIn loaded = f;
        if (!HostFaxInLoad(Resolve(value, baseDir), &loaded, &problem)) return fail(problem);
        f = std::move(loaded);
      } else if (key == "station") {
        f.station = value;
      } else if (key == "resolution") {
        if (Lower(value) != "fine" && Lower(value) != "normal") return fail("resolution is fine or normal");
        f.fine = Lower(value) == "fine";
      } else if (key == "rate" || key == "format" || key == "pages" || key == "result") {
        // result may use 32 bits, rate, format and pages 16 bits.
        if (!Number(value, &n) || n < 0 || n > (key == "result" ? 0xFFFFFFFFLL : 0xFFFFLL))
          return fail("not a number in range: " + value);
        if (key == "rate") f.rate = uint16_t(n);
        else if (key == "format") f.format = uint16_t(n);
        else if (key == "pages") faxPages = n;
        else f.result = uint32_t(n);
      } else {
        return fail("unknown key " + key);
      }
      continue;
    }
    if (section == "call" || section == "profile") {
      size_t eq = line.find('=');
      if (eq == std::string::npos) return fail("expected key = value");
      std::string key = Lower(Trim(line.substr(0, eq)));
      std::string value = Trim(line.substr(eq + 1));
      if (section == "profile") {
        size_t dot = key.find('.');
        if (dot == std::string::npos || dot == 0) return fail("profile keys are section.key");
        // The key is already lowercased and split at its first dot: "TTS.Voice = Anna" gives
        // section "tts", key "voice", value "Anna".
        sc.profile.push_back({key.substr(0, dot), key.substr(dot + 1), value});
        continue;
      }
      HostCallSetup& s = sc.setup;
      long long n = 0;
      if (key == "plugin") sc.plugin = value;
      else if (key == "name") s.dialogName = value;
      else if (key == "start") startText = value, startLine = number;
      else if (key == "timezone") s.timeZone = value;
      else if (key == "called") s.calledNumber = value;
      else if (key == "caller") s.callerNumber = value;
      else if (key == "presented") s.presentedNumber = value;
      else if (key == "redirecting") s.redirectingNumber = value;
      else if (key == "station") s.remoteStationId = value;
      else if (key == "kind" || key == "inbound" || key == "hostflags" || key == "faxhandle" ||
               key == "limit") {
        if (!Number(value, &n)) return fail("not a number: " + value);
        if (key == "kind") s.callKind = int32_t(n);
        else if (key == "inbound") s.inbound = int32_t(n);
        else if (key == "hostflags") s.hostFlags = uint32_t(n);
        else if (key == "faxhandle") s.faxHandle = uint32_t(n);
        else if (n <= 0) return fail("limit must be above 0");
        else s.limitMs = int64_t(n) * 1000;
      } else {
        return fail("unknown key " + key);
      }
      continue;
    }
    if (section != "line" && section != "callback") return fail("text outside a section");
    // [line] and [callback] share one grammar and differ only in the line they fill.
    HostLine& l = section == "line" ? sc.setup.line : sc.setup.callbackLine;
    std::vector<std::string> w = Words(line);
    // w is never empty, since blank lines were skipped above.
    std::string verb = Lower(w[0]);
    if (verb == "fax") {
      HostFaxOutcome o;
      if (!FaxOutcome(w, &o)) return fail("expected fax sent [REASON] | fax REASON, then [swap] [after SECONDS]");
      l.faxes.push_back(o);
      continue;
    }
    if (verb == "call" || verb == "connect") {
      HostCallOutcome o;
      if (!Outcome(w, 1, &o))
        return fail("expected connected | REASON | abort [REASON], then [after SECONDS]");
      (verb == "call" ? l.calls : l.connects).push_back(o);
      continue;
    }
    if (verb != "at" || w.size() < 3) return fail("expected: at SECONDS keys|speech|hangup ...");
    int64_t at = Milliseconds(w[1]);
    if (at < 0) return fail("not a time: " + w[1]);
    std::string what = Lower(w[2]);
    if (what == "keys" && w.size() == 4) {
      for (char c : w[3]) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '*' && c != '#')
          return fail(std::string("not a key: ") + c);
        // Every key of the word is pressed at the same time: "at 3 keys 12#" gives three presses
        // at 3000 ms.
        l.keys.push_back({at, c});
      }
    } else if (what == "hangup" && w.size() == 3) {
      l.hangupMs = at;
    } else if (what == "speech" && w.size() == 5 && Lower(w[3]) == "tone") {
      int64_t ms = Milliseconds(w[4]);
      if (ms <= 0 || ms > 3600000) return fail("tone length in seconds expected");
      HostLine::Speech s{at, "tone " + w[4], {}};
      // Eight samples per ms at 8 kHz: a 0.5 s tone gives 4000 samples of a 440 Hz sine with
      // amplitude 8000.
      s.samples.resize(size_t(ms * 8));
      for (size_t i = 0; i < s.samples.size(); ++i)  // 440 Hz
        s.samples[i] = int16_t(std::lround(8000.0 * std::sin(2 * M_PI * 440.0 * double(i) / 8000.0)));
      l.speech.push_back(std::move(s));
    } else if (what == "speech" && w.size() == 5 && Lower(w[3]) == "file") {
      HostLine::Speech s{at, w[4], {}};
      std::string problem;
      if (!HostSpeechLoad(Resolve(w[4], baseDir), &s.samples, &problem)) return fail(problem);
      l.speech.push_back(std::move(s));
    } else {
      return fail("expected keys KEYS, hangup, speech tone SECONDS or speech file NAME");
    }
  }
  if (sc.plugin.empty()) return fail("the [call] section names no plugin");
  // Station or pages without a document have nothing to describe.
  if (sc.setup.faxIn.sff.empty() && (!sc.setup.faxIn.station.empty() || faxPages >= 0))
    return fail("the [faxin] section names no document");
  if (faxPages >= 0) sc.setup.faxIn.pages = uint16_t(faxPages);
  auto findPlugin = [&](std::string& plugin) {
    if (plugin[0] != '/') {
      std::string beside = Resolve(plugin, baseDir);
      // A relative plug-in name is tried beside the scenario first and then in programDir, unless
      // that is empty.
      plugin = access(beside.c_str(), R_OK) == 0 || programDir.empty() ? beside : Resolve(plugin, programDir);
    }
    char real[4096];
    // When the file exists, realpath turns the name into its canonical absolute form; otherwise
    // the name stays as built.
    if (realpath(plugin.c_str(), real)) plugin = real;
  };
  findPlugin(sc.plugin);
  for (HostScenario::Step& step : sc.steps) {
    if (!step.pass) continue;
    // A pass without a plug-in key gets this worker plug-in by default.
    if (step.plugin.empty()) step.plugin = "pagejobs.kvd";
    findPlugin(step.plugin);
  }
  HostTimeZone zone;
  if (!HostTimeZoneParse(sc.setup.timeZone, &zone)) return fail("unknown time zone " + sc.setup.timeZone);
  // Without a start key the call starts at this fixed default, read in the scenario's time zone.
  if (startText.empty()) startText = "2026-01-05 12:00:00";
  if (!StartTime(startText, sc.setup.timeZone, &sc.setup.startMs)) {
    // A bad start is reported at the line of its key, not at the end of the text.
    number = startLine;
    return fail("start is not yyyy-mm-dd hh:mm:ss: " + startText);
  }
  *out = std::move(sc);
  return 1;
}

int HostScenarioLoad(const std::string& path, const std::string& programDir, HostScenario* out,
                     std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return 0;
  }
  std::stringstream text;
  text << in.rdbuf();
  // "dir/a.ini" gives "dir", "a.ini" gives ".", and "/a.ini" gives an empty string that becomes
  // "/".
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  return HostScenarioParse(text.str(), dir, programDir, out, error);
}

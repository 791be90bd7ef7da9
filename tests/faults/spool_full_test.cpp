// A spool folder that takes no more bytes: kvhost runs a scenario in a child
// whose files may not grow past a limit (kvhost ignores SIGXFSZ itself, so a
// write fails with EFBIG as on a full disk), or whose record folder is a
// small file system of its own that fills up. A recording or a received fax
// fails cleanly, with a log line that says why, and what was made is kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "bmp.h"
#include "faults_fixture.h"
#include "logged.h"
#include "host_db.h"
#include "../host/smtp_server_fixture.h"
#include "sff.h"
#include "tiffpage.h"

namespace {

using e2e::Edit;
using e2e::ScenarioRun;
using faults::Has;
using faults::Lines;
namespace fs = std::filesystem;

// e2e::RunScenario in a child whose files may hold limitBytes at most. The
// database is made first without the limit, so that only what the call
// writes meets it.
ScenarioRun RunLimited(const std::string& area, const std::string& name, const std::vector<Edit>& edits,
                       rlim_t limitBytes, const std::function<void(const ScenarioRun&)>& prepare = {}) {
  ScenarioRun run;
  run.folder = faults::Scratch(area + "_" + name);
  run.product = run.folder / "KOVATEL";
  const fs::path copy = run.folder / (name + ".scn"), transcript = run.folder / "transcript.txt",
                 output = run.folder / "output.txt";
  std::ofstream(copy) << e2e::EditScenario(e2e::ReadText(e2e::kScenarioRoot / area / (name + ".scn")), edits);
  fs::create_directories(run.product);
  if (HostDb* db = HostDbOpen(HostDbSqliteConnection((run.product / "kova.db").string()))) {
    EXPECT_TRUE(HostDbApplySchema(db));
    HostDbClose(db);
  }
  if (prepare) prepare(run);
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{limitBytes, limitBytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The signal's default, as a shell gives it: it would end the process at
    // the limit, unless kvhost ignores it.
    signal(SIGXFSZ, SIG_DFL);
    setenv("KOVA_COMMON_APPDATA", run.folder.c_str(), 1);
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(KOVA_BIN_DIR "/kvhost", "kvhost", "run", copy.c_str(), "-o", transcript.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  run.hostOutput = e2e::ReadText(output);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    run.hostOutput += "\n(kvhost ended with status " + std::to_string(status) + ")";
  run.transcript = e2e::SplitLines(e2e::ReadText(transcript));
  return run;
}

// e2e::RunScenario with the record folder on a file system of its own of
// folderBytes (a tmpfs in a mount namespace of the run's own), which the
// call fills up. What the folder held when kvhost ended is copied to
// record.after/ beside it, since the file system ends with the namespace.
// False when this machine lets no test make a mount namespace.
bool RunWithRecordFolderOf(const std::string& name, const std::vector<Edit>& edits, size_t folderBytes,
                           ScenarioRun* run) {
  *run = e2e::NewRun("full_" + name);
  fs::create_directories(run->product / "record");
  fs::create_directories(run->folder / "record.after");
  const fs::path copy = run->folder / (name + ".scn"), transcript = run->folder / "transcript.txt";
  std::ofstream(copy) << e2e::EditScenario(e2e::ReadText(e2e::kScenarioRoot / "answer" / (name + ".scn")), edits);
  const std::string script =
      "mount -t tmpfs -o size=\"$1\" kvfull \"$2\" || exit 77\n"
      "KOVA_COMMON_APPDATA=\"$3\" \"$4\" run \"$5\" -o \"$6\" 2>&1\n"
      "cp -a \"$2/.\" \"$7\"\n";
  // As root a mount namespace alone; otherwise one in a user namespace.
  const std::string unshare = geteuid() == 0 ? "unshare -m" : "unshare -Urm";
  int status = 0;
  run->hostOutput = e2e::Shell(unshare + " sh -c " + e2e::Quote(script) + " sh " + std::to_string(folderBytes) + " " +
                                   e2e::Quote((run->product / "record").string()) + " " + e2e::Quote(run->folder.string()) +
                                   " " + e2e::Quote(KOVA_BIN_DIR "/kvhost") + " " + e2e::Quote(copy.string()) + " " +
                                   e2e::Quote(transcript.string()) + " " +
                                   e2e::Quote((run->folder / "record.after").string()) + " 2>&1",
                               &status);
  if (status == 77 || run->hostOutput.find("unshare: ") != std::string::npos) return false;
  run->transcript = e2e::SplitLines(e2e::ReadText(transcript));
  return true;
}

// A one-page fax whose top third is noise, so that its files are large
// (SFF, TIFF, PDF each well over 100 KB), as SFF from the sending machine:
// drawn as a bitmap (Python), coded by libtiff's ppm2tiff and turned into SFF
// by our library.
fs::path NoisyFax() {
  static const fs::path sff = [] {
    const fs::path folder = faults::Scratch("noise");
    const fs::path pbm = folder / "noise.pbm", tif = folder / "noise.tif", out = folder / "noise.sff";
    e2e::Shell("python3 -c " +
               e2e::Quote("import random, sys\n"
                          "random.seed(7)\n"
                          "w, h = 1728, 2292\n"
                          "rows = [random.randbytes(w // 8) if y < h // 3 else bytes(w // 8) for y in range(h)]\n"
                          "open(sys.argv[1], 'wb').write(b'P4\\n%d %d\\n' % (w, h) + b''.join(rows))\n") +
               " " + e2e::Quote(pbm.string()));
    e2e::Shell("ppm2tiff -c g4 " + e2e::Quote(pbm.string()) + " " + e2e::Quote(tif.string()));
    Bmp* pages = nullptr;
    const int count = TIFFRead(&pages, tif.c_str());
    if (count > 0) SFFWriteFile(out.c_str(), pages, count);
    for (int n = 0; n < count; ++n) BmpDestroy(&pages[n]);
    free(pages);
    return out;
  }();
  return sff;
}

Edit FaxIn(const fs::path& document) {
  return {"faxin", "document = " + document.string() + "\nstation = +49 30 1234567\nrate = 14400\nresolution = fine\nresult = 0x3490", true};
}

}  // namespace

// The caller speaks for 30 s; the recording may grow to 200000 bytes (12.5
// s). It ends there with a log line that says why; what was recorded is
// stored, logged and mailed as a message of its own.
TEST(SpoolFull, ARecordingThatMeetsTheLimitIsKeptUpToIt) {
  constexpr rlim_t kLimit = 200000;
  const ScenarioRun run =
      RunLimited("answer", "deposit", {{"line", "at 15 speech tone 30\nat 60 hangup", true}}, kLimit);
  EXPECT_TRUE(run.InOrder({"record start /record/", "record end /record/", "play text \"P p_thankyou\"",
                           "play text \"P p_bye\"", "hangup", "end"}));
  const Lines rows = run.Rows("SELECT record, rec_ext FROM logfile");
  ASSERT_EQ(rows.size(), 1u) << run.Dump();
  const std::string name = rows[0].substr(0, rows[0].find('|'));
  EXPECT_EQ(rows[0], name + "|mp3");
  const fs::path record = run.product / "record";
  const std::string pcm = (record / (name + ".pcm")).string();
  EXPECT_TRUE(run.Logged(testkit::AsLogged("error: kvhost: cannot write the recording " + pcm +
                                           ": File too large; it ends after " +
                                           std::to_string(kLimit) + " bytes")))
      << run.hostOutput;
  EXPECT_EQ(faults::FilesIn(record), (Lines{name + ".mp3", name + ".pcm", name + ".wav"}));
  EXPECT_LE(fs::file_size(record / (name + ".pcm")), kLimit);
  // The stored copies hold what was recorded up to the limit (less the
  // silence before the caller spoke).
  const double seconds = std::stod("0" + e2e::Shell("soxi -D " + e2e::Quote((record / (name + ".wav")).string())));
  EXPECT_GT(seconds, 5.0);
  EXPECT_LE(seconds, 12.5);
  EXPECT_NE(e2e::Shell("mpg123 -t " + e2e::Quote((record / (name + ".mp3")).string()) + " 2>&1").find("Decoding of"),
            std::string::npos);
  const Lines mails = faults::FilesIn(run.product / "mail.out");
  ASSERT_EQ(mails.size(), 1u) << run.Dump();
  EXPECT_NE(e2e::ReadText(run.product / "mail.out" / mails[0]).find(name + ".mp3"), std::string::npos);
}

// A received fax whose TIFF (348 KB) and mail (740 KB) cannot be written
// under a limit of 250000 bytes: the TIFF is left out with a warning and no
// partial file, the PDF and the preview are stored, the call-log row is
// written, and the mail that cannot be kept in mail.out still reaches the
// SMTP server.
TEST(SpoolFull, AReceivedFaxOverTheLimitKeepsItsOtherFilesAndItsMail) {
  const fs::path maildir = faults::Scratch("spool_maildir") / "inbox";
  smtpfx::SmtpServer server(maildir.string());
  ASSERT_TRUE(server.ready());
  const ScenarioRun run =
      RunLimited("rxpage", "fax",
                 {FaxIn(NoisyFax()), {"profile", "kvhost.smtp_server = 127.0.0.1:" + std::to_string(server.port())}},
                 250000);
  EXPECT_TRUE(run.InOrder({"fax noise.sff received", "caller hangs up", "end"}));
  const std::string name = "fax_20260302_140540_(0301234567)";
  const fs::path folder = run.product / "fax.in";
  EXPECT_EQ(faults::FilesIn(folder), (Lines{name + ".pdf", name + ".png"}));
  EXPECT_TRUE(run.Logged(testkit::AsLoggedStart("file write error: can't write <" + (folder / (name + ".tif")).string() +
                                                ">")))
      << run.hostOutput;
  EXPECT_TRUE(run.Logged("KOVATEL Faxempfang: warning: can't convert data to TIFF file")) << run.hostOutput;
  EXPECT_NE(e2e::Shell("pdfinfo " + e2e::Quote((folder / (name + ".pdf")).string()) + " 2>&1").find("Pages:           1"),
            std::string::npos);
  EXPECT_EQ(run.Rows("SELECT result, record FROM logfile"), Lines{"Faxempfang (1 Seite)|" + name});
  // No .eml and no temporary file in mail.out; the mail went out by SMTP.
  EXPECT_EQ(faults::FilesIn(run.product / "mail.out"), Lines{});
  EXPECT_TRUE(run.Logged(testkit::AsLogged("error: mail: cannot write a mail to anna.meier@example.com into " +
                                           (run.product / "mail.out").string() +
                                           "/: File too large; it goes to the SMTP server only")))
      << run.hostOutput;
  Lines delivered;
  for (int i = 0; i < 100 && delivered.empty(); ++i) {
    delivered = faults::FilesIn(maildir / "new");
    if (delivered.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(delivered.size(), 1u) << run.hostOutput;
  EXPECT_NE(e2e::ReadText(maildir / "new" / delivered[0]).find(name + ".pdf"), std::string::npos);
}

// The record folder fills up while the caller speaks (30 s, the folder holds
// about 8 s): the recording ends there with the cause in the log; no MP3 or
// WAV copy fits beside it, each logged with the real cause. The recording
// itself is the message: named in its row and mailed, nothing left that no
// row names.
TEST(SpoolFull, AFullRecordFolderKeepsTheRecordingAsTheMessage) {
  ScenarioRun run;
  if (!RunWithRecordFolderOf("deposit", {{"line", "at 15 speech tone 30\nat 60 hangup", true}}, 128 * 1024, &run))
    GTEST_SKIP() << "no mount namespace for a test here: " << run.hostOutput;
  EXPECT_TRUE(run.InOrder({"record start /record/", "record end /record/", "play text \"P p_thankyou\"",
                           "play text \"P p_bye\"", "hangup", "end"}))
      << run.Dump();
  const Lines rows = run.Rows("SELECT record, rec_ext FROM logfile");
  ASSERT_EQ(rows.size(), 1u) << run.Dump();
  const std::string name = rows[0].substr(0, rows[0].find('|'));
  EXPECT_EQ(rows[0], name + "|pcm");
  EXPECT_FALSE(name.empty());
  const fs::path record = run.product / "record";
  // (A log line is cut at 219 characters: the paths' ends are not asserted.)
  EXPECT_TRUE(run.Logged("error: kvhost: cannot write the recording " + record.string().substr(0, 80)))
      << run.hostOutput;
  EXPECT_TRUE(run.Logged("warning: can't convert to mp3 (No space left on device): " + record.string().substr(0, 80)))
      << run.hostOutput;
  EXPECT_TRUE(run.Logged("warning: can't convert to wav (No space left on device): " + record.string().substr(0, 80)))
      << run.hostOutput;
  EXPECT_FALSE(run.Logged("codec missing")) << run.hostOutput;
  EXPECT_TRUE(run.Logged("warning: voice message kept as the raw recording")) << run.hostOutput;
  // Only the recording is there, and it holds what the folder took.
  const fs::path after = run.folder / "record.after";
  EXPECT_EQ(faults::FilesIn(after), Lines{name + ".pcm"});
  EXPECT_GT(fs::file_size(after / (name + ".pcm")), 5u * 16000);
  const Lines mails = faults::FilesIn(run.product / "mail.out");
  ASSERT_EQ(mails.size(), 1u) << run.Dump();
  // The mail carries it as a WAV file that a mail program plays: the same
  // samples with the header in front; the file in the folder stays raw.
  EXPECT_EQ(faults::MailOutline(run.product / "mail.out" / mails[0]),
            (Lines{"to=anna.meier@example.com", "attachment=" + name + ".wav"}));
  const fs::path wav = run.folder / "attached.wav";
  const std::string script =
      "import email, email.policy, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "for p in m.iter_attachments():\n"
      "    print(p.get_content_type())\n"
      "    open(sys.argv[2], 'wb').write(p.get_payload(decode=True))\n";
  EXPECT_EQ(e2e::Shell("python3 -c " + e2e::Quote(script) + " " + e2e::Quote((run.product / "mail.out" / mails[0]).string()) +
                       " " + e2e::Quote(wav.string())),
            "audio/wav\n");
  const std::string raw = e2e::ReadText(after / (name + ".pcm"));
  struct Fact {
    const char* option;
    std::string value;
  } facts[] = {{"-t", "wav"}, {"-r", "8000"}, {"-c", "1"}, {"-b", "16"}, {"-e", "Signed Integer PCM"},
               {"-s", std::to_string(raw.size() / 2)}};
  for (const Fact& f : facts)
    EXPECT_EQ(e2e::Shell("soxi " + std::string(f.option) + " " + e2e::Quote(wav.string())), f.value + "\n") << f.option;
  const std::string attached = e2e::ReadText(wav);
  ASSERT_EQ(attached.size(), 44 + raw.size() / 2 * 2);
  EXPECT_TRUE(attached.compare(44, std::string::npos, raw, 0, raw.size() / 2 * 2) == 0);
  EXPECT_NE(raw.substr(0, 4), "RIFF");
}

// The host's own log at the limit: a line that does not fit is left out
// whole, never cut, and the call runs to its end.
TEST(SpoolFull, TheHostsLogAtTheLimitKeepsWholeLines) {
  constexpr rlim_t kLimit = 200000;
  std::string before;
  const ScenarioRun run = RunLimited(
      "answer", "deposit", {{"line", "at 15 speech tone 30\nat 60 hangup", true}}, kLimit,
      [&](const ScenarioRun& r) {
        fs::create_directories(r.product / "log");
        const std::string line = "[01.03.2026 14:00:00] " + std::string(76, 'f') + "\r\n";  // 100 bytes
        while (before.size() + line.size() <= kLimit - 30) before += line;
        std::ofstream(r.product / "log" / "kvhost.log", std::ios::binary) << before;
      });
  EXPECT_TRUE(run.InOrder({"record start /record/", "record end /record/", "hangup", "end"})) << run.Dump();
  const std::string log = e2e::ReadText(run.product / "log" / "kvhost.log");
  EXPECT_LE(log.size(), size_t(kLimit));
  EXPECT_EQ(log.substr(0, before.size()), before);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n") << log.substr(before.size());
}

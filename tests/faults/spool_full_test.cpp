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

#include <cctype>
#include <chrono>
#include <ctime>
#include <csignal>
#include <functional>
#include <regex>
#include <sstream>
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

// What runs a shell script in a mount namespace of its own, where it may
// mount a file system: as root a mount namespace alone, otherwise one in a
// user namespace.
std::string InMountNamespace() { return geteuid() == 0 ? "unshare -m" : "unshare -Urm"; }
// The script's first line there: a tmpfs of $1 bytes at the folder $2, or
// the end with status 77.
constexpr const char* kMountSmallFileSystem = "mount -t tmpfs -o size=\"$1\" kvfull \"$2\" || exit 77\n";
// Whether a script run so found no namespace or no mount (status, output).
bool NoMountNamespace(int status, const std::string& output) {
  return status == 77 || output.find("unshare: ") != std::string::npos;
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
  const std::string script = std::string(kMountSmallFileSystem) +
                             "KOVA_COMMON_APPDATA=\"$3\" \"$4\" run \"$5\" -o \"$6\" 2>&1\n"
                             "cp -a \"$2/.\" \"$7\"\n";
  int status = 0;
  run->hostOutput = e2e::Shell(InMountNamespace() + " sh -c " + e2e::Quote(script) + " sh " + std::to_string(folderBytes) + " " +
                                   e2e::Quote((run->product / "record").string()) + " " + e2e::Quote(run->folder.string()) +
                                   " " + e2e::Quote(KOVA_BIN_DIR "/kvhost") + " " + e2e::Quote(copy.string()) + " " +
                                   e2e::Quote(transcript.string()) + " " +
                                   e2e::Quote((run->folder / "record.after").string()) + " 2>&1",
                               &status);
  if (NoMountNamespace(status, run->hostOutput)) return false;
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

// kvhost serve with the queue worker and the fax-send plug-in on a product
// folder of its own, with one queued fax due now (two pages, tries ten
// minutes apart, a failure mail after each failed try) and a temporary
// folder that first takes nothing: full (a small tmpfs in a mount namespace
// of the run's own, filled up) or closed (mode 0555, kvhost without root's
// right to override it). A shell script sets the folder up, runs kvhost,
// makes the folder usable again when the test says so ("free" beside the
// product folder; "freed" once done), stops kvhost ("stop") and lists what
// is left in the folder (tmp.after).
class TempFolderServe {
 public:
  TempFolderServe(const std::string& mode, int tries, const fs::path& document) : mode_(mode) {
    root = faults::Scratch("tmp_" + mode + std::to_string(tries));
    product = root / "KOVATEL";
    tmp = root / "tmp";
    for (const char* sub : {"fax.out", "mail.out"}) fs::create_directories(product / sub);
    fs::create_directories(tmp);
    fs::copy_file(document, product / "fax.out" / "job1.tif");
    std::ofstream(product / "kova.kvp") << "[spool]\nfax.out=" << (product / "fax.out").string()
                                        << "/\nmail.out=" << (product / "mail.out").string() << "/\n";
    HostDb* db = HostDbOpen(HostDbSqliteConnection((product / "kova.db").string()));
    EXPECT_NE(db, nullptr);
    if (!db) return;
    EXPECT_TRUE(HostDbApplySchema(db));
    for (const char* sql :
         {"INSERT INTO account SELECT 'u100', 'Meier, Anna', 'ameier', 'Geheim', 'yes', 'yes', 'no', 'no'",
          "INSERT OR REPLACE INTO config VALUES ('', 'number_prefix', '0')",
          "INSERT OR REPLACE INTO config VALUES ('', 'number_cc_prefix', '0')",
          "INSERT INTO pagejobs ([guid],[status],[options],[size],[numpages],[filename],[source],[clip],"
          "[sourcename],[target],[targetname],[auth_type],[userid],[account],[email],[clientip],[clientid],"
          "[useragent],[tsid],[created],[repeat_count],[repeat_max],[repeat_timeout]) VALUES ('job-1',0,36,1000,"
          "2,'job1','','','Anna Meier','0301234567','','1','u100','Meier, Anna','anna.meier@example.com',"
          "'192.168.0.7','','','+49 30 7654321',NOW(),0,TRIES,10)"}) {
      std::string text = sql;
      if (const size_t at = text.find("TRIES"); at != std::string::npos) text.replace(at, 5, std::to_string(tries));
      EXPECT_TRUE(HostDbExec(db, text.c_str())) << text;
    }
    HostDbClose(db);
  }
  ~TempFolderServe() {
    if (script_ > 0) Stop();
  }

  // Starts the script; false when it cannot run here (skipped, why in
  // output()).
  bool Start() {
    const std::string script =
        std::string(mode_ == "full" ? kMountSmallFileSystem : "") +
        "if [ \"$3\" = full ]; then dd if=/dev/zero of=\"$2/filler\" bs=4096 2>/dev/null; else chmod 555 \"$2\"; fi\n"
        "TMPDIR=\"$2\" KOVA_COMMON_APPDATA=\"$4\" $8 \"$5\" serve \"$6\" \"$7\" >\"$4/serve.out\" 2>&1 &\n"
        "host=$!\n"
        "root=$4\n"
        "wait_for() { n=0; while [ ! -e \"$root/$1\" ] && [ $n -lt 4000 ]; do sleep 0.05; n=$((n+1)); done; }\n"
        "wait_for free\n"
        "if [ \"$3\" = full ]; then rm -f \"$2/filler\"; else chmod 700 \"$2\"; fi\n"
        ": >\"$4/freed\"\n"
        "wait_for stop\n"
        "kill -TERM $host; wait $host; rc=$?\n"
        "ls -A \"$2\" >\"$4/tmp.after\"\n"
        "exit $rc\n";
    // As root, kvhost runs without the right to override the folder's mode.
    const std::string wrapper = mode_ == "closed" && geteuid() == 0 ? "setpriv --bounding-set=-dac_override" : "";
    std::vector<std::string> args;
    if (mode_ == "full") {
      std::istringstream words(InMountNamespace());
      for (std::string word; words >> word;) args.push_back(word);
    }
    for (const std::string& a : {std::string("sh"), std::string("-c"), script, std::string("sh"),
                                 std::string("262144"), tmp.string(), mode_, root.string(),
                                 std::string(KOVA_BIN_DIR "/kvhost"), std::string(KOVA_BIN_DIR "/pagejobs.kvd"),
                                 std::string(KOVA_BIN_DIR "/txpage.kvd"), wrapper})
      args.push_back(a);
    const fs::path said = root / "script.out";
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    script_ = fork();
    if (script_ == 0) {
      const int fd = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    // Running once kvhost has made its first pass.
    for (int i = 0; i < 2400; ++i) {
      if (output().find("\npass 1 ") != std::string::npos) return true;
      if (output().rfind("setpriv: ", 0) == 0) {  // root may not give up its right here
        Stop();
        return false;
      }
      if (waitpid(script_, &status_, WNOHANG) == script_) {
        script_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Whether the script could not set the folder up here (no namespace, no
  // mount, no way to give up root's rights).
  bool Unsupported() const {
    const std::string said = e2e::ReadText(root / "script.out");
    return script_ < 0 && (NoMountNamespace(WIFEXITED(status_) ? WEXITSTATUS(status_) : -1, said) ||
                           output().rfind("setpriv: ", 0) == 0);
  }
  // Makes the folder usable again; true once done.
  bool Free() {
    Touch("free");
    return WaitFor([&] { return fs::exists(root / "freed"); });
  }
  // Stops kvhost (the folder made usable first, when it is not yet); its
  // exit status.
  int Stop() {
    Touch("free");
    Touch("stop");
    return Finish();
  }
  std::string output() const { return e2e::ReadText(root / "serve.out") + e2e::ReadText(root / "script.out"); }
  // The job's row: "status|repeat_count|nexttry_at" (NULL as "").
  std::string Job() const {
    ScenarioRun run;
    run.product = product;
    const Lines rows = run.Rows("SELECT status, repeat_count, nexttry_at FROM pagejobs");
    return rows.size() == 1 ? rows[0] : "";
  }
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 2400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  fs::path root, product, tmp;

 private:
  void Touch(const char* name) const { std::ofstream(root / name) << ""; }
  int Finish() {
    if (script_ > 0) waitpid(script_, &status_, 0);
    script_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  std::string mode_;
  pid_t script_ = -1;
  int status_ = 0;
};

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

// A queued fax whose temporary folder takes nothing (full, or closed to
// kvhost): its try is put off as a busy line's is, and the job is not
// ended: the row shows the server's failure (500), the try counted and the
// next try ten minutes on; the document stays, nothing is sent, the log
// names the file and the system's reason, and the failure mail goes out
// (without documents: none could be made). Once the folder takes files
// again, the next try sends both pages, and nothing is left in the folder.
// A job with no try left ends there, archived with the status.
TEST(SpoolFull, AQueuedFaxWhoseTemporaryFolderTakesNothingIsTriedAgainLater) {
  // The line that gives the cause: regular expressions before and after
  // the temporary folder's path.
  struct Case {
    const char* mode;
    int tries;
    const char* before;
    const char* after;
  };
  const char* const kFull[] = {"file write error: can't write <",
                               "/kovafax[0-9A-F]{8}/send\\.sff>: No space left on device"};
  const Case cases[] = {{"full", 3, kFull[0], kFull[1]},
                        {"closed", 3, "fax error: can't create a private folder in <", ">: Permission denied"},
                        {"full", 1, kFull[0], kFull[1]}};
  const fs::path document = e2e::kScenarioRoot / "txpage" / "twopage.tif";
  const std::string kept = e2e::ReadText(document);
  int ran = 0;
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ", tries " + std::to_string(c.tries));
    TempFolderServe serve(c.mode, c.tries, document);
    const int64_t started = time(nullptr);
    if (!serve.Start()) {
      ASSERT_TRUE(serve.Unsupported()) << serve.output();
      skipped += std::string(c.mode) + ": " + serve.output() + "\n";
      continue;
    }
    ++ran;
    ASSERT_TRUE(serve.WaitFor([&] { return serve.Job().rfind("500|", 0) == 0; })) << serve.Job() << "\n"
                                                                                     << serve.output();
    const int64_t seen = time(nullptr);
    const std::string job = serve.Job();
    const std::string output = serve.output();
    EXPECT_EQ(e2e::ReadText(serve.product / "fax.out" / "job1.tif"), kept);
    EXPECT_EQ(faults::FilesIn(serve.product / "outbox"), Lines{});
    std::string pattern = c.before;
    for (char ch : serve.tmp.string()) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) pattern += '\\';
      pattern += ch;
    }
    pattern += c.after;
    EXPECT_TRUE(std::regex_search(output, std::regex(pattern))) << pattern << "\n" << output;
    EXPECT_EQ(output.find("error reading TIFF input data"), std::string::npos) << output;
    ScenarioRun rows;
    rows.product = serve.product;
    // The failure mail of the try.
    const Lines mails = faults::FilesIn(serve.product / "mail.out");
    ASSERT_EQ(mails.size(), 1u) << output;
    EXPECT_EQ(faults::MailOutline(serve.product / "mail.out" / mails[0]), Lines{"to=anna.meier@example.com"});
    if (c.tries == 1) {
      // No try left: the job ends, archived with its status.
      EXPECT_EQ(job, "500|268435457|") << output;
      EXPECT_NE(output.find("KOVATEL Faxversand: job job-1: its fax pages can't be made, and it has no try left"),
                std::string::npos)
          << output;
      EXPECT_EQ(rows.Rows("SELECT record, status FROM txpage"), Lines{"job1|500"});
      EXPECT_EQ(serve.Stop(), 0) << serve.output();
      continue;
    }
    // One try counted, the finished bit not set, the next try ten minutes on.
    ASSERT_EQ(job.substr(0, job.rfind('|')), "500|1") << output;
    const int64_t next = std::stoll("0" + job.substr(job.rfind('|') + 1));
    EXPECT_GE(next, started + 600) << job;
    EXPECT_LE(next, seen + 600) << job;
    EXPECT_NE(output.find("KOVATEL Faxversand: job job-1: its fax pages can't be made now; tried again at "),
              std::string::npos)
        << output;
    EXPECT_EQ(rows.Rows("SELECT count(*) FROM txpage"), Lines{"0"});

    // The folder takes files again, and the ten minutes pass.
    ASSERT_TRUE(serve.Free()) << serve.output();
    HostDb* db = HostDbOpen(HostDbSqliteConnection((serve.product / "kova.db").string()));
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(HostDbExec(db, "UPDATE pagejobs SET [nexttry_at]=[nexttry_at]-600"));
    HostDbClose(db);
    EXPECT_TRUE(serve.WaitFor([&] { return serve.Job().rfind("200|", 0) == 0; })) << serve.Job() << "\n"
                                                                                  << serve.output();
    EXPECT_EQ(serve.Job(), "200|268435458|");
    const Lines sent = faults::FilesIn(serve.product / "outbox");
    ASSERT_EQ(sent.size(), 1u) << serve.output();
    const fs::path back = serve.root / "sent.tif";
    e2e::Shell("sfftobmp -q -t " + e2e::Quote((serve.product / "outbox" / sent[0]).string()) + " -o " +
               e2e::Quote(back.string()) + " 2>&1");
    EXPECT_EQ(e2e::Shell("tiffinfo " + e2e::Quote(back.string()) + " 2>/dev/null | grep -c 'TIFF Directory'"), "2\n");
    EXPECT_EQ(rows.Rows("SELECT record, status FROM txpage"), Lines{"job1|0"});
    EXPECT_EQ(serve.Stop(), 0) << serve.output();
    EXPECT_EQ(e2e::ReadText(serve.root / "tmp.after"), "");
  }
  if (ran == 0) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::printf("cases not run here:\n%s", skipped.c_str());
}

// The product folder as the accounts of a shared Linux server see it: what
// kvhost makes under the usual umask (database, recordings, received faxes,
// mails, logs, lock and state files) belongs to the product's group alone,
// and locks that another process holds on the host's files cost bounded
// waits, never a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "e2e_scenario.h"
#include "intruder.h"

namespace {

namespace fs = std::filesystem;
using e2e::Edit;
using e2e::ScenarioRun;

std::string Scenario(const std::string& area, const std::string& name, const std::vector<Edit>& edits = {}) {
  return e2e::EditScenario(e2e::ReadText(e2e::kScenarioRoot / area / (name + ".scn")), edits);
}

// A one-page fax document of its own for the received fax.
fs::path FaxDocument(const fs::path& folder) {
  const fs::path tif = folder / "letter.tif";
  e2e::Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x2292 -dLastPage=1 -sOutputFile=" +
             e2e::Quote(tif.string()) + " " + e2e::Quote((e2e::kScenarioRoot / "rxpage" / "letter.ps").string()) +
             " 2>&1");
  return tif;
}

std::string ModeText(unsigned mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", mode);
  return text;
}

}  // namespace

// A voice message and a received fax, with kvhost run under umask 022: every
// folder of the product is 2770 and every file 0660. A process of another
// user gets nothing of it (not even a look into a folder), while a process
// of the folder's group may read and write. (The modes are checked by any
// account; the tries as other users need root.)
TEST(ProductAccess, AProductFolderMadeUnderTheUsualUmaskGivesOtherUsersNothing) {
  ScenarioRun run = e2e::NewRun("access");
  const mode_t before = umask(022);
  ASSERT_EQ(chmod(run.folder.c_str(), 0755), 0);  // the common folder: everyone may look in
  e2e::RunHost(run, "deposit", Scenario("answer", "deposit"));
  ASSERT_TRUE(run.InOrder({"record start /record/", "record end", "hangup"}));
  const fs::path tif = FaxDocument(run.folder);
  e2e::RunHost(run, "fax",
               Scenario("rxpage", "fax", {{"faxin",
                                    "document = " + tif.string() +
                                        "\nstation = +49 30 1234567\nrate = 14400\nresolution = fine\nresult = 0x3490",
                                    true}}));
  umask(before);
  fs::remove(tif);
  ASSERT_TRUE(run.InOrder({"received", "end"})) << run.Dump();

  const std::vector<std::string> entries = testkit::EntriesBelow(run.folder.string(), "KOVATEL");
  std::vector<std::string> seen, wrong;
  for (const std::string& entry : entries) {
    struct stat st {};
    ASSERT_EQ(lstat((run.folder / entry).c_str(), &st), 0) << entry;
    const unsigned mode = st.st_mode & 07777;
    const bool folder = S_ISDIR(st.st_mode);
    if (mode != (folder ? 02770u : 0660u)) wrong.push_back(entry + " " + ModeText(mode));
    const std::string name = fs::path(entry).filename().string();
    for (const char* kind : {"kova.db", "kova.kvp", "logfile.sortid", "kvhost.log", ".mp3", ".wav", ".pcm",
                             ".eml", ".pdf", ".tif", "record", "fax.in", "mail.out", "log"})
      if (name == kind || (kind[0] == '.' && fs::path(name).extension() == kind)) seen.push_back(kind);
  }
  EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 14u) << "what the runs made: " << testing::PrintToString(seen);

  if (!testkit::CanActAsOtherUser()) return;  // the modes were all an account of its own can check
  // The try of another user reaches a file beside the product folder (so
  // the tries work) and nothing inside it.
  std::ofstream(run.folder / "beside.txt") << "for everyone";
  ASSERT_EQ(chmod((run.folder / "beside.txt").c_str(), 0644), 0);
  std::vector<std::string> tried = entries;
  tried.push_back("beside.txt");
  EXPECT_EQ(testkit::ReachedAsUser(testkit::kOutsiderUid, testkit::kOutsiderGid, run.folder.string(), tried),
            std::vector<std::string>{"read beside.txt"});

  struct stat product {};
  ASSERT_EQ(stat(run.product.c_str(), &product), 0);
  EXPECT_EQ(testkit::ReachedAsUser(testkit::kOutsiderUid, product.st_gid, run.folder.string(),
                                   {"KOVATEL/kova.db", "KOVATEL/record"}),
            (std::vector<std::string>{"read KOVATEL/kova.db", "write KOVATEL/kova.db", "read KOVATEL/record",
                                      "write KOVATEL/record"}));
}

// Another process holds the host's text log and the call-log sequence file
// locked for good: the call runs as always, one bounded wait of each lock
// later, and the log says why.
TEST(ProductAccess, KvhostGoesOnWhileItsLocksAreHeld) {
  const ScenarioRun free = e2e::RunScenario("answer", "deposit");
  ASSERT_TRUE(free.InOrder({"record end", "hangup"}));
  ScenarioRun run = e2e::NewRun("locked");
  const fs::path log = run.product / "log" / "kvhost.log";
  const fs::path sortid = run.product / "logfile.sortid";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "";
  std::ofstream(sortid) << "";

  testkit::LockHolder logLock(log.string(), 'X'), sortidLock(sortid.string(), 'X');
  ASSERT_TRUE(logLock.held());
  ASSERT_TRUE(sortidLock.held());
  const auto start = std::chrono::steady_clock::now();
  e2e::RunHost(run, "deposit", Scenario("answer", "deposit"), "timeout -s KILL 120");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 60);
  EXPECT_EQ(run.transcript.size(), free.transcript.size()) << run.Dump();
  EXPECT_TRUE(run.InOrder({"record start /record/", "record end", "hangup"}));
  EXPECT_TRUE(run.Logged("] warning: log: the log file stayed locked by another process for 10000 ms; "
                         "writing without its lock"))
      << run.hostOutput;
  EXPECT_TRUE(run.Logged("logfile.sortid stayed locked by another process for 2000 ms; numbering in this process"))
      << run.hostOutput;
  // The lines are in the log file too, not only on standard error.
  const std::string lines = e2e::ReadText(log);
  EXPECT_NE(lines.find("numbering in this process"), std::string::npos) << lines;
  EXPECT_EQ(run.Rows("SELECT count(*) FROM logfile"), free.Rows("SELECT count(*) FROM logfile"));
}

namespace {

// The commands that the README gives for a product folder made by an
// earlier version: the indented lines after the paragraph that names such a
// folder.
std::vector<std::string> ReadmeCommandsForAnEarlierFolder() {
  std::istringstream readme(e2e::ReadText(fs::path(KOVA_SOURCE_DIR) / "README.md"));
  std::vector<std::string> commands;
  bool found = false;
  for (std::string line; std::getline(readme, line);) {
    if (!found) {
      found = line.find("made by an earlier version") != std::string::npos;
    } else if (line.rfind("    ", 0) == 0) {
      commands.push_back(line.substr(4));
    } else if (!commands.empty()) {
      break;
    }
  }
  return commands;
}

}  // namespace

// A product folder as an earlier version left it (folders 2775 or 0755, the
// database 0644 from SQLite, other files 0644 or 0664, a private file), with
// links to a file and a folder outside it: the README's commands make every
// folder 2770 and every file 0660 (so the group can write the database) and
// the group's, and change nothing that a link points at. Run as root, the
// commands run as written (with the group and folder of the test) and leave
// everything root's; without root, the ownership goes to the account itself.
TEST(ProductAccess, TheReadmesCommandsGiveAnEarlierFolderToTheGroup) {
  const std::vector<std::string> commands = ReadmeCommandsForAnEarlierFolder();
  ASSERT_FALSE(commands.empty());
  const fs::path scratch = testkit::ScratchDir("earlier");
  const fs::path product = scratch / "KOVATEL", outside = scratch / "outside";
  const mode_t before = umask(022);
  struct Entry {
    const char* path;
    unsigned mode;
    bool folder;
  } tree[] = {
      {"", 02775, true},
      {"kova.db", 0644, false},
      {"kova.db-wal", 0644, false},
      {"kova.kvp", 0664, false},
      {"record", 02775, true},
      {"record/msg.pcm", 0664, false},
      {"log", 0755, true},
      {"log/kvhost.log", 0644, false},
      {"fax.in", 02775, true},
      {"fax.in/private.tmp", 0600, false},
  };
  for (const Entry& e : tree) {
    const fs::path path = product / e.path;
    if (e.folder)
      fs::create_directories(path);
    else
      std::ofstream(path) << "data";
    ASSERT_EQ(chmod(path.c_str(), e.mode), 0) << e.path;
  }
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "file") << "outside";
  std::ofstream(outside / "folder/inside") << "outside";
  for (const char* name : {"file", "folder", "folder/inside"}) ASSERT_EQ(chmod((outside / name).c_str(), 0755), 0);
  struct stat outsideBefore[3] {};
  const char* const outsideNames[3] = {"file", "folder", "folder/inside"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(stat((outside / outsideNames[i]).c_str(), &outsideBefore[i]), 0);
  fs::create_symlink(outside / "file", product / "record/link-to-file");
  fs::create_directory_symlink(outside / "folder", product / "log/link-to-folder");
  umask(before);

  const bool root = geteuid() == 0;
  const gid_t group = root ? testkit::kOutsiderGid : getegid();
  const std::string folderMark = "/var/lib/KOVATEL";
  for (std::string command : commands) {
    SCOPED_TRACE(command);
    for (size_t at; (at = command.find(folderMark)) != std::string::npos;)
      command.replace(at, folderMark.size(), "@FOLDER@");
    command = std::regex_replace(command, std::regex("\\bkovatel\\b"), std::to_string(group));
    if (!root)
      command = std::regex_replace(command, std::regex("\\broot:root\\b"),
                                   std::to_string(geteuid()) + ":" + std::to_string(getegid()));
    for (size_t at; (at = command.find("@FOLDER@")) != std::string::npos;)
      command.replace(at, 8, e2e::Quote(product.string()));
    int status = -1;
    const std::string out = e2e::Shell(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }

  std::vector<std::string> wrong;
  for (const auto& entry : fs::recursive_directory_iterator(product)) {
    struct stat st {};
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) continue;
    const std::string name = fs::relative(entry.path(), product).string();
    const unsigned mode = st.st_mode & 07777;
    if (mode != (S_ISDIR(st.st_mode) ? 02770u : 0660u)) wrong.push_back(name + " " + ModeText(mode));
    if (st.st_gid != group) wrong.push_back(name + " group " + std::to_string(st.st_gid));
    if (root && st.st_uid != 0) wrong.push_back(name + " owner " + std::to_string(st.st_uid));
  }
  struct stat top {};
  ASSERT_EQ(stat(product.c_str(), &top), 0);
  if ((top.st_mode & 07777) != 02770) wrong.push_back("the folder " + ModeText(top.st_mode & 07777));
  EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
  EXPECT_TRUE(fs::is_symlink(product / "record/link-to-file"));
  EXPECT_TRUE(fs::is_symlink(product / "log/link-to-folder"));
  for (int i = 0; i < 3; ++i) {
    struct stat st {};
    ASSERT_EQ(stat((outside / outsideNames[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, outsideBefore[i].st_mode) << outsideNames[i];
    EXPECT_EQ(st.st_uid, outsideBefore[i].st_uid) << outsideNames[i];
    EXPECT_EQ(st.st_gid, outsideBefore[i].st_gid) << outsideNames[i];
  }
  fs::remove_all(scratch);
}

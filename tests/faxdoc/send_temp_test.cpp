// The send path's private folder below the temp folder ("kovafax" and eight
// hexadecimal digits): a sender killed in the middle of a document leaves
// its folder with the pages written so far, and the next send removes it;
// the folder of a sender still at work, another account's folder, a link
// and names that only look alike stay as they are.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "convert.h"
#include "faxdoc_testutil.h"
#include "log.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path TempFolder() {
  const char* tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// The names in the temp folder that begin with "kovafax", sorted.
std::vector<std::string> PrivateFolders() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(TempFolder(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("kovafax", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the folder holds the send file being written ("send.sff.part...").
bool HoldsPartOfSend(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind("send.sff.part", 0) == 0) return true;
  return false;
}

// A sender: this test program run again as SendTempChild, which makes the
// SFF of doc as a queued fax's try does. Its output goes to out.
pid_t StartSender(const std::string& doc, const fs::path& out) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string filter = "--gtest_filter=SendTempChild.MakesTheSendFile";
  char* argv[] = {self, filter.data(), nullptr};
  std::vector<std::string> env{"KOVA_SEND_DOC=" + doc};
  std::vector<char*> envp{env[0].data()};
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Stops a sender (SIGSTOP) while its folder holds the pages it is writing;
// that folder's name, or "" when the sender ended first.
std::string StopMidSend(pid_t pid, const std::vector<std::string>& before) {
  for (;;) {
    for (const std::string& name : PrivateFolders()) {
      if (std::find(before.begin(), before.end(), name) != before.end()) continue;
      if (!HoldsPartOfSend(TempFolder() / name)) continue;
      kill(pid, SIGSTOP);
      // Stopped: what it holds now stays until it goes on.
      if (HoldsPartOfSend(TempFolder() / name)) return name;
      kill(pid, SIGCONT);
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) return "";
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// A document that takes its time: the two-page fax of the end-to-end tests
// forty times over, joined by libtiff's tiffcp.
std::string LongDocument(const std::string& dir) {
  const std::string two = KOVA_SOURCE_DIR "/tests/e2e/txpage/twopage.tif";
  std::string command = "tiffcp";
  for (int i = 0; i < 40; ++i) command += " '" + two + "'";
  const std::string out = dir + "/long.tif";
  int status = -1;
  faxtest::Run(command + " '" + out + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  return out;
}

}  // namespace

// The sender's half: skipped unless a test starts it.
TEST(SendTempChild, MakesTheSendFile) {
  const char* doc = getenv("KOVA_SEND_DOC");
  if (!doc) GTEST_SKIP() << "started by SendTempFolder only";
  FaxLibInit();
  FaxSendDocument sff{};
  const int made = FaxSendDocumentMake(&sff, doc, nullptr);
  printf("made=%d pages=%d\n", made, sff.pages);
  FaxSendDocumentFree(&sff);
}

TEST(SendTempFolder, TheNextSendRemovesOnlyTheFolderOfAKilledSender) {
  const std::string dir = faxtest::ScratchDir();
  const std::string doc = LongDocument(dir);
  const fs::path tmp = TempFolder();

  // A sender killed outright in the middle of its pages leaves them.
  pid_t killed = -1;
  std::string left;
  for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
    killed = StartSender(doc, fs::path(dir) / "killed.out");
    ASSERT_GT(killed, 0);
    left = StopMidSend(killed, PrivateFolders());
    if (left.empty()) continue;
    kill(killed, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  ASSERT_FALSE(left.empty()) << "no sender was caught in the middle of its pages";
  EXPECT_TRUE(HoldsPartOfSend(tmp / left));

  // A sender at work (stopped in the middle): its folder is in use.
  const pid_t live = StartSender(doc, fs::path(dir) / "live.out");
  ASSERT_GT(live, 0);
  const std::string inUse = StopMidSend(live, PrivateFolders());
  ASSERT_FALSE(inUse.empty()) << "the second sender was not caught in the middle of its pages";

  // Names like those of the send path's folders that are not its to remove:
  // another account's folder (as root only), a link to a folder of the
  // test, and names that only look alike.
  std::vector<std::string> others = {"kovafax0000BEEF0", "kovafax0000CAFE", "kovafaxkeep1234"};
  for (const std::string& name : {others[0], others[2]}) {
    fs::create_directory(tmp / name);
    std::ofstream(tmp / name / "file") << "kept\n";
  }
  fs::create_directories(fs::path(dir) / "linked");
  std::ofstream(fs::path(dir) / "linked" / "file") << "kept\n";
  fs::create_directory_symlink(fs::path(dir) / "linked", tmp / others[1]);
  if (geteuid() == 0) {
    others.push_back("kovafax0000ABCD");
    fs::create_directory(tmp / others.back());
    std::ofstream(tmp / others.back() / "file") << "kept\n";
    ASSERT_EQ(chown((tmp / others.back()).c_str(), 65534, 65534), 0);
  }

  // The next send.
  FaxSendDocument sff{};
  EXPECT_EQ(FaxSendDocumentMake(&sff, KOVA_SOURCE_DIR "/tests/e2e/txpage/twopage.tif", nullptr), 1);
  EXPECT_EQ(sff.pages, 2);
  FaxSendDocumentFree(&sff);

  std::vector<std::string> expected = others;
  expected.push_back(inUse);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(PrivateFolders(), expected);
  EXPECT_TRUE(HoldsPartOfSend(tmp / inUse));
  for (const std::string& name : others)
    EXPECT_EQ(faxtest::Run("cat '" + (tmp / name / "file").string() + "'"), "kept\n") << name;

  // The sender at work goes on and makes its file; its folder goes with it.
  kill(live, SIGCONT);
  int status = -1;
  ASSERT_EQ(waitpid(live, &status, 0), live);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(faxtest::Run("cat '" + dir + "/live.out'").find("made=1 pages=80"), std::string::npos)
      << faxtest::Run("cat '" + dir + "/live.out'");
  std::sort(others.begin(), others.end());
  EXPECT_EQ(PrivateFolders(), others);
  for (const std::string& name : others) fs::remove_all(tmp / name);
}

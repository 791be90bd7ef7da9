/*
 * Lets tests run code in a separate process and read back its exit code. Named actions go into one
 * registry, and RunCopy copies the running binary elsewhere and starts it with the action's name
 * in KOVA_TEST_CHILD. The copy's ChildProcess.Run test then looks the name up and exits with the
 * action's result.
 */
#include "child_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

// A function-local static, so ChildAction objects built during static initialisation in other
// files find the map already constructed.
std::map<std::string, std::function<int()>>& ChildActions() {
  static std::map<std::string, std::function<int()>> actions;
  return actions;
}

ChildAction::ChildAction(const char* name, std::function<int()> fn) {
  ChildActions()[name] = std::move(fn);
}

int RunCopy(const std::string& binDir, const std::string& action,
            const std::vector<std::string>& env) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(binDir, ec);
  std::string exe = binDir + "/test_base";
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return -1;
  fs::copy_file(self, exe, fs::copy_options::overwrite_existing, ec);
  if (ec) return -1;
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("KOVA_TEST_CHILD", action.c_str(), 1);
    // putenv keeps the pointer it is given, so each string is duplicated to outlive the loop's
    // temporaries.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    execl(exe.c_str(), exe.c_str(), "--gtest_filter=ChildProcess.Run", "--gtest_brief=1",
          static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit keeps the forked child from running the parent's exit
    // handlers and test teardown.
    _exit(127);
  }
  return WaitChild(pid);
}

pid_t ForkChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal also gives -1, as does a failed fork, whose pid of -1 reaches here
  // from ForkChild.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The entry of a copy started by RunCopy; skipped in an ordinary run.
TEST(ChildProcess, Run) {
  const char* action = getenv("KOVA_TEST_CHILD");
  if (!action) GTEST_SKIP() << "only runs as a child";
  auto it = ChildActions().find(action);
  _exit(it == ChildActions().end() ? 126 : it->second());
}

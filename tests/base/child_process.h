// Child processes for tests of once-per-process behaviour: either a fork of
// this test program, or a copy of it started from another folder (so that
// "the executable's folder" is a scratch folder). A copy runs the action
// registered under a name instead of the tests.
#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// Registers a named child action; its result is the child's exit code.
struct ChildAction {
  ChildAction(const char* name, std::function<int()> fn);
};
std::map<std::string, std::function<int()>>& ChildActions();

// Copies this test program into binDir (as "test_base") and runs the action
// there with the extra environment ("NAME=value"); the child's exit code, or
// -1 when it could not run.
int RunCopy(const std::string& binDir, const std::string& action,
            const std::vector<std::string>& env = {});
// Forks; the child runs fn and exits with its result. The child's pid.
pid_t ForkChild(const std::function<int()>& fn);
// Waits for a forked child; its exit code, or -1.
int WaitChild(pid_t pid);

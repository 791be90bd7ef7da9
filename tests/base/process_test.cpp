// Children started by PlatformSpawn: what each option gives the child, and
// what every child gets (no inherited descriptor beyond 0-2).
#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "base_fixture.h"
#include "child_process.h"

namespace {

// Runs /bin/sh -c script with options; its exit code, -1 when it did not start.
int RunShell(const std::string& script, PlatformSpawnOptions options) {
  pid_t pid = -1;
  if (PlatformSpawn({"/bin/sh", "-c", script}, options, &pid) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PlatformSpawn, OptionsShapeTheChild) {
  const auto dir = FreshTestFolder("spawn");
  const std::string out = (dir / "out").string();
  char env0[] = "KV_PROBE=seen";
  char* env[] = {env0, nullptr};
  // A descriptor of the parent without close-on-exec: no child inherits it.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);

  struct Case {
    const char* name;
    std::string script;
    PlatformSpawnOptions options;
    std::string expected;
  } cases[] = {
      {"folder", "pwd > " + out, {.folder = dir.c_str()}, dir.string() + "\n"},
      {"environment", "echo \"$KV_PROBE\" > " + out, {.envp = env}, "seen\n"},
      {"inherited environment", "echo \"[$KV_PROBE]\" > " + out, {}, "[]\n"},
      {"standard input on /dev/null", "read x; echo \"[$x] $?\" > " + out, {.nullStdio = true},
       "[] 1\n"},
      {"group of its own",
       "read -r pid comm state ppid pgid rest < /proc/$$/stat; [ \"$pid\" = \"$pgid\" ] && echo own > " + out,
       {.ownGroup = true}, "own\n"},
      {"caller's group",
       "read -r pid comm state ppid pgid rest < /proc/$$/stat; [ \"$pid\" = \"$pgid\" ] || echo shared > " + out,
       {}, "shared\n"},
      {"no inherited descriptor", "[ -e /proc/$$/fd/" + fd + " ] && echo open > " + out + " || echo closed > " + out,
       {}, "closed\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(out);
    EXPECT_EQ(RunShell(c.script, c.options), 0) << c.name;
    EXPECT_EQ(Read(out), c.expected) << c.name;
  }
  close(leaked);

  // A bare program name is looked up in PATH only when asked for.
  pid_t pid = -1;
  EXPECT_EQ(PlatformSpawn({"true"}, {}, &pid), ENOENT);
  ASSERT_EQ(PlatformSpawn({"true"}, {.searchPath = true}, &pid), 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(PlatformSpawn({}, {}, &pid), EINVAL);
  std::filesystem::remove_all(dir);
}

// Whether the process pid runs (a zombie or none at all does not), looking
// for up to 5 s for it to end when it should.
bool Runs(pid_t pid, bool shouldEnd) {
  for (int i = 0; i < 500; ++i) {
    const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    const bool runs = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    if (!runs || !shouldEnd) return runs;
    usleep(10000);
  }
  return true;
}

// A parent killed outright (SIGKILL, which no handler sees): a child that
// asked for a parent-death signal ends with it; one that did not runs on.
TEST(PlatformSpawn, AChildAskedToEndWithItsParentEndsWhenItIsKilled) {
  for (int deathSignal : {0, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(deathSignal);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t parent = ForkChild([&] {
      close(pipeFds[0]);
      pid_t pid = -1;
      if (PlatformSpawn({"/bin/sleep", "60"}, {.nullStdio = true, .parentDeathSignal = deathSignal}, &pid) != 0)
        return 1;
      if (write(pipeFds[1], &pid, sizeof pid) != ssize_t(sizeof pid)) return 1;
      pause();
      return 0;
    });
    close(pipeFds[1]);
    pid_t child = -1;
    ASSERT_EQ(read(pipeFds[0], &child, sizeof child), ssize_t(sizeof child));
    close(pipeFds[0]);
    ASSERT_TRUE(Runs(child, false));
    kill(parent, SIGKILL);
    WaitChild(parent);
    EXPECT_EQ(Runs(child, deathSignal != 0), deathSignal == 0);
    kill(child, SIGKILL);
  }
}

}  // namespace

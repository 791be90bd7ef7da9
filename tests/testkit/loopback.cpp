/*
 * Loopback socket helpers and a printer that keeps its jobs, for tests. ListenLoopback lets the
 * kernel pick a port, and FreePort and WaitForPort build on it and on Accepts. IppPrinter::Start
 * starts a private D-Bus daemon, hands its address to ippeveprinter as the system bus, spawns the
 * printer on a free port and waits until it listens. The destructor stops both processes.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "run_command.h"

extern char** environ;

namespace testkit {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

}  // namespace

int ListenLoopback(int* port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose; getsockname below reads the chosen port back into a.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(s, 8) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

int FreePort() {
  int port = -1;
  const int s = ListenLoopback(&port);
  if (s < 0) return -1;
  // Closing frees the port again, so it is only known to be free at the moment of the check.
  close(s);
  return port;
}

bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a = Loopback(port);
  const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return up;
}

bool WaitForPort(int port, pid_t pid, int timeoutMs) {
  // Polls every 50 ms, so the default 10000 ms allows at most 200 tries.
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (Accepts(port)) return true;
    if (pid > 0) {
      // Ended (looked at without reaping it: the owner still waits for it).
      siginfo_t info{};
      // WNOHANG leaves si_pid at 0 while the child still runs, which is why info starts zeroed.
      if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

IppPrinter::~IppPrinter() {
  if (printerPid_ > 0) {
    kill(printerPid_, SIGTERM);
    waitpid(printerPid_, nullptr, 0);
  }
  // dbus-daemon --fork leaves the bus outside this process's children, so it is only signalled,
  // not reaped.
  if (busPid_ > 0) kill(busPid_, SIGTERM);
}

::testing::AssertionResult IppPrinter::Start(const std::string& dir, const std::string& name) {
  spool_ = dir + "/spool";
  std::filesystem::create_directories(spool_);
  const std::string out = RunCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>&1");
  // With both print options writing to standard output, the first line is the bus address and the
  // second is its pid.
  const std::vector<std::string> bus = SplitLines(out);
  if (bus.size() < 2 || bus[0].rfind("unix:", 0) != 0)
    return ::testing::AssertionFailure() << "no message bus: " << out;
  busPid_ = atoi(bus[1].c_str());
  port_ = FreePort();
  if (port_ <= 0) return ::testing::AssertionFailure() << "no free port";
  std::string env = "DBUS_SYSTEM_BUS_ADDRESS=" + bus[0];
  std::string portText = std::to_string(port_);
  std::vector<std::string> args = {"ippeveprinter", "-r", "off", "-p", portText, "-n", "localhost",
                                   "-f", "application/pdf", "-k", "-d", spool_, name};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  const std::string log = dir + "/printer.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The log becomes the printer's standard output and is duplicated onto standard error, so both
  // land in printer.log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawnp reports failure through its return value, an error number, and that number is
  // what the message shows.
  const int spawned = posix_spawnp(&printerPid_, "ippeveprinter", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    printerPid_ = -1;
    return ::testing::AssertionFailure() << "cannot start ippeveprinter: " << spawned;
  }
  if (!WaitForPort(port_, printerPid_))
    return ::testing::AssertionFailure() << "ippeveprinter does not listen: " << ReadText(log);
  return ::testing::AssertionSuccess();
}

std::string IppPrinter::Uri() const { return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print"; }

std::vector<std::string> IppPrinter::KeptPdfs(size_t count) const {
  std::vector<std::string> found;
  // 400 rounds of 50 ms make the 20 s. Each round rescans the whole spool, and fewer than count
  // paths are returned if the time runs out.
  for (int i = 0; i < 400; ++i) {
    found.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(spool_, ec))
      if (e.path().extension() == ".pdf") found.push_back(e.path().string());
    if (found.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace testkit

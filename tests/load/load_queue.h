// The fax queue of the queue load tests and the load benchmark: the
// product folder's spool folders, account and short page, due jobs queued
// in one statement, and real `kvhost serve` workers started and watched
// through /proc.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host_db.h"
#include "host_setup.h"
#include "profile.h"

extern char** environ;

namespace load {

namespace fs = std::filesystem;

// text in single quotes for the shell.
inline std::string ShellWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes a fax document of one short page (Ghostscript, Group 4 TIFF at
// fax resolution) to path: documents that cost little to convert, for runs
// of many faxes. 1 when it was written.
inline int WriteShortPage(const fs::path& path, const std::string& text) {
  const std::string command =
      "printf '%s' " + ShellWord("/Courier findfont 12 scalefont setfont 40 40 moveto (" + text + ") show showpage") +
      " | gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x160 -sOutputFile=" +
      ShellWord(path.string()) + " - >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return 0;
  std::error_code ec;
  return fs::exists(path, ec) && fs::file_size(path, ec) > 0 ? 1 : 0;
}

constexpr int kTargets = 8;  // jobs share numbers: the outbox names meet

inline std::string JobGuid(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "{0E5C1B2A-6F31-4C1E-9A55-2D4B7E9F%04d}", i);
  return text;
}

inline std::string JobTarget(int i) { return "03012345" + std::to_string(10 + i % kTargets); }

// Starts kvhost with args and the environment plus env ("NAME=value"); its
// standard output and error go to out.
// wrapper: a program (and its arguments) that runs kvhost ("prlimit ...").
inline pid_t StartKvhost(const std::vector<std::string>& args, const fs::path& out,
                  const std::vector<std::string>& env = {}, const std::vector<std::string>& wrapper = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string kvhost = std::string(KOVA_BIN_DIR) + "/kvhost";
  const std::string program = wrapper.empty() ? kvhost : wrapper.front();
  std::vector<char*> argv;
  for (const std::string& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(const_cast<char*>(kvhost.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string name = std::string(*e).substr(0, std::string(*e).find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; }))
      envp.push_back(*e);
  }
  for (const std::string& v : env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline int WaitExit(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// WaitExit for at most seconds; -1 when the process still runs then.
inline int WaitExitWithin(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    usleep(100000);
  }
  return -1;
}

// A number of /proc/PID/status ("Threads", "VmHWM" in KiB); -1 when the
// process is gone.
inline long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

// Sets up the product folder for queued faxes: the spool folders (in the
// profile the workers read as well), the account u100, the number prefixes
// (every job's document copies page.tif there, which the caller writes). 1
// on success.
inline int PrepareQueue(HostDb* db, const fs::path& product) {
  const fs::path outgoing = product / "fax.out";
  fs::create_directories(outgoing);
  ProfileSetString("spool", "fax.out", (outgoing.string() + "/").c_str());
  ProfileSetString("spool", "mail.out", ((product / "mail.out").string() + "/").c_str());
  if (HostSetupFolders() != 1) return 0;
  for (const char* s : {"INSERT OR IGNORE INTO account SELECT 'u100', 'Meier, Anna', 'ameier', 'Geheim', 'yes', "
                        "'yes', 'no', 'no'",
                        "INSERT OR REPLACE INTO config VALUES ('', 'number_prefix', '0')",
                        "INSERT OR REPLACE INTO config VALUES ('', 'number_cc_prefix', '0')"})
    if (HostDbExec(db, s) != 1) return 0;
  return 1;
}

// Queues jobs first to last - 1, due at once, each with a copy of page.tif
// as its document; failure mails to email (none when empty). 1 on success.
inline int QueueJobs(HostDb* db, const fs::path& product, int first, int last, const std::string& email = "") {
  std::string jobs =
      "INSERT INTO pagejobs ([guid],[status],[options],[size],[numpages],[filename],[source],[clip],"
      "[sourcename],[target],[targetname],[auth_type],[userid],[account],[email],[clientip],[clientid],"
      "[useragent],[tsid],[created],[repeat_count],[repeat_max],[repeat_timeout]) VALUES";
  for (int i = first; i < last; ++i) {
    const std::string file = "job" + std::to_string(1000 + i);
    std::error_code ec;
    fs::copy_file(product / "page.tif", product / "fax.out" / (file + ".tif"), ec);
    if (ec) return 0;
    jobs += std::string(i > first ? "," : "") + "('" + JobGuid(i) + "',0,36,1000,1,'" + file +
            "','','','Anna Meier','" + JobTarget(i) + "','','1','u100','Meier, Anna','" + email +
            "','192.168.0.7','','','+49 30 7654321',NOW(),0,3,0)";
  }
  return HostDbExec(db, jobs.c_str());
}

}  // namespace load

/*
 * Test helpers that act as a second local process against the product's files. LockHolder forks a
 * child that takes a lock, reports one status byte through a close-on-exec pipe, and keeps the
 * lock until it is killed. ReachedAsUser forks a child that drops to another user, tries each
 * entry, and sends back newline-separated lines through another pipe. Two further helpers list the
 * entries under a folder and take away root's power to write past file modes.
 */
#include "intruder.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace testkit {

namespace {

// 'S' and 'X' take a whole-file flock; any other kind takes an open-file-description record lock,
// a read lock for 'R' and a write lock otherwise. The zeroed struct leaves l_start and l_len at 0,
// which covers the whole file however long it grows, and F_OFD_SETLKW waits for the lock.
bool TakeLock(int fd, char kind) {
  if (kind == 'S' || kind == 'X') return flock(fd, kind == 'S' ? LOCK_SH : LOCK_EX) == 0;
  struct flock lock {};
  lock.l_type = kind == 'R' ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLKW, &lock) == 0;
}

// Reads what the child wrote until it closes its end.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

LockHolder::LockHolder(const std::string& path, char kind) {
  int ready[2];
  // Without a pipe no child is made: pid_ stays -1, held_ stays false and the destructor does
  // nothing.
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    struct stat st;
    const bool folder = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const int fd = open(path.c_str(), folder ? O_RDONLY | O_DIRECTORY : (kind == 'W' ? O_RDWR : O_RDONLY));
    alarm(10);  // a lock that never comes ends the holder
    const char ok = fd >= 0 && TakeLock(fd, kind) ? '1' : '0';
    alarm(0);
    (void)!write(ready[1], &ok, 1);
    close(ready[1]);
    for (;;) pause();
  }
  // The parent must close its own write end before reading. Otherwise a child that died without
  // writing, for example one ended by the alarm, would leave the read blocked instead of returning
  // end of file.
  close(ready[1]);
  char ok = '0';
  if (pid_ > 0 && read(ready[0], &ok, 1) != 1) ok = '0';
  close(ready[0]);
  held_ = ok == '1';
}

LockHolder::~LockHolder() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool CanActAsOtherUser() { return geteuid() == 0; }

std::vector<std::string> ReachedAsUser(uid_t uid, gid_t gid, const std::string& top,
                                       const std::vector<std::string>& entries) {
  // Opened before the child switches user, so the entries are reached from top even when the other
  // user cannot search the folders above it.
  const int topFd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (topFd < 0) return {"cannot open " + top};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(topFd);
    return {"no pipe"};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // setgroups and setgid must come before setuid, because once the uid is no longer root they
    // are refused.
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      WriteAll(out[1], "cannot switch user\n");
      _exit(1);
    }
    std::string found;
    for (const std::string& entry : entries) {
      struct stat st;
      // AT_SYMLINK_NOFOLLOW here and O_NOFOLLOW below make a link count as neither a folder nor an
      // opened file. O_NONBLOCK keeps a FIFO from hanging the open.
      const bool statted = fstatat(topFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      const bool folder = statted && S_ISDIR(st.st_mode);
      int fd = openat(topFd, entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        found += "read " + entry + "\n";
        close(fd);
      }
      if (folder) {
        const std::string probe = entry + "/.intruder";
        // O_EXCL makes the probe fail on an existing .intruder, so a file already there is never
        // counted or removed.
        fd = openat(topFd, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
          found += "write " + entry + "\n";
          close(fd);
          unlinkat(topFd, probe.c_str(), 0);
        }
      } else {
        fd = openat(topFd, entry.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          found += "write " + entry + "\n";
          close(fd);
        }
      }
    }
    WriteAll(out[1], found);
    _exit(0);
  }
  close(out[1]);
  close(topFd);
  const std::string text = pid > 0 ? ReadAll(out[0]) : "cannot fork\n";
  close(out[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on newlines: "read a\nwrite a\n" gives {"read a", "write a"}. A last piece without a
  // newline is kept whole, because find yields npos. Failure texts such as "cannot fork" come back
  // as lines too.
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

void GoByFileModes() {
  prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  // CAP_DAC_OVERRIDE is below 32, so it lies in the first of the two 32-bit capability words.
  const uint32_t bit = 1u << CAP_DAC_OVERRIDE;
  data[0].effective &= ~bit;
  data[0].permitted &= ~bit;
  data[0].inheritable &= ~bit;
  syscall(SYS_capset, &header, data);
}

std::vector<std::string> EntriesBelow(const std::string& top, const std::string& sub) {
  namespace fs = std::filesystem;
  std::vector<std::string> entries = {sub};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(fs::path(top) / sub, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    entries.push_back(fs::relative(it->path(), top, ec).string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace testkit

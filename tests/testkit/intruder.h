// What another local process can do to the product's files: hold a lock on
// one of them (anyone who may open a file may lock it), or try, as another
// user, to read, write and lock what the product made. Both run as real
// processes of their own.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

// A process that holds a lock on path until the object goes (it is then
// killed). kind: 'S' / 'X' a shared / exclusive flock, 'R' / 'W' a read /
// write lock of the open file (fcntl F_OFD_SETLK) on the whole file. A
// folder is opened as a folder.
class LockHolder {
 public:
  LockHolder(const std::string& path, char kind);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  // Whether the lock was taken (the process waits for it up to 10 s).
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// The unprivileged user the tries run as (nobody), and a group that nothing
// of the product belongs to (nogroup).
constexpr uid_t kOutsiderUid = 65534;
constexpr gid_t kOutsiderGid = 65534;

// Whether this process may run tries as another user (it runs as root).
bool CanActAsOtherUser();

// Tries each entry (a path relative to top, which the caller makes
// searchable by everyone) as a process of uid whose only group is gid: the
// entries are reached through a descriptor of top, so the folders above top
// play no part. Gives one line per success: "read <entry>" (opened for
// reading: a folder listed, a file read and lockable), "write <entry>" (a
// file opened for writing, a file made in a folder). Folders made by a write
// are removed again.
std::vector<std::string> ReachedAsUser(uid_t uid, gid_t gid, const std::string& top,
                                       const std::vector<std::string>& entries);

// Takes from this process, and from the programs it starts, the right to
// write any file whatever its mode (root's CAP_DAC_OVERRIDE), so that a
// file read-only by its mode is read-only for them too. Nothing to take
// from a user that never had it. Call in a child of the test.
void GoByFileModes();

// Every entry below top/sub (sub itself included) as a path relative to
// top, folders and files alike, in sorted order.
std::vector<std::string> EntriesBelow(const std::string& top, const std::string& sub);

}  // namespace testkit

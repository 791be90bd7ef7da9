// Zip archives over minizip, with file functions of our own so that a new
// archive is created exclusively.
#include "zip.h"

#include "clock.h"
#include "logopen.h"

#include <minizip/zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Holds the minizip handle. ZipCreateMode creates it with new, and ZipClose deletes it.
struct ZipArchive {
  zipFile zf;
};

namespace {

// The size of each read when copying a file into an entry.
constexpr size_t kBlock = 16384;

// opaque carries the mode of a new archive file.
voidpf OpenArchive(voidpf opaque, const void* name, int mode) {
  const char* path = static_cast<const char*>(name);
  // O_NOFOLLOW makes open fail when the last path component is a symlink. O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int flags = O_CLOEXEC | O_NOFOLLOW;
  const char* how;
  if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
    // With O_EXCL, creating fails when any file of that name already exists, so a new archive
    // never replaces one.
    flags |= O_RDWR | O_CREAT | O_EXCL;
    how = "w+b";
  } else if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    flags |= O_RDONLY;
    how = "rb";
  } else {
    flags |= O_RDWR;
    how = "r+b";
  }
  // The mode is used only when O_CREAT creates the file, and the umask narrows it.
  int fd = open(path, flags, unsigned(reinterpret_cast<uintptr_t>(opaque)));
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, how);
  // When fdopen fails, the descriptor is closed here, since no FILE owns it yet.
  if (!f) close(fd);
  return f;
}

uLong ReadArchive(voidpf, voidpf stream, void* buf, uLong size) {
  return uLong(fread(buf, 1, size, static_cast<FILE*>(stream)));
}

uLong WriteArchive(voidpf, voidpf stream, const void* buf, uLong size) {
  return uLong(fwrite(buf, 1, size, static_cast<FILE*>(stream)));
}

ZPOS64_T TellArchive(voidpf, voidpf stream) {
  off_t pos = ftello(static_cast<FILE*>(stream));
  // An ftello failure is passed on as all ones.
  return pos < 0 ? ZPOS64_T(-1) : ZPOS64_T(pos);
}

long SeekArchive(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
               : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                  : SEEK_SET;
  // Any origin other than current or end is taken as the start.
  return fseeko(static_cast<FILE*>(stream), off_t(offset), whence) == 0 ? 0 : -1;
}

int CloseArchive(voidpf, voidpf stream) { return fclose(static_cast<FILE*>(stream)) == 0 ? 0 : -1; }

int ErrorArchive(voidpf, voidpf stream) { return ferror(static_cast<FILE*>(stream)); }

}  // namespace

ZipArchive* ZipCreate(const char* path, int append) { return ZipCreateMode(path, append, 0664); }

ZipArchive* ZipCreateMode(const char* path, int append, unsigned mode) {
  if (!path) return nullptr;
  zlib_filefunc64_def funcs{};
  // The mode rides in the opaque pointer, which minizip hands back to OpenArchive.
  funcs.opaque = reinterpret_cast<voidpf>(uintptr_t(mode));
  funcs.zopen64_file = OpenArchive;
  funcs.zread_file = ReadArchive;
  funcs.zwrite_file = WriteArchive;
  funcs.ztell64_file = TellArchive;
  funcs.zseek64_file = SeekArchive;
  funcs.zclose_file = CloseArchive;
  funcs.zerror_file = ErrorArchive;
  zipFile zf = zipOpen2_64(path, append ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE, nullptr,
                           &funcs);
  if (!zf) return nullptr;
  return new ZipArchive{zf};
}

namespace {

// The DOS stamp of a local last-write time; 0 outside 1980-2107.
uint32_t DosStamp(int64_t unixSeconds) {
  ClockLocal t = ClockLocalTime(unixSeconds);
  // The year is stored as an offset from 1980 in seven bits, so only 1980 to 2107 fit.
  if (t.year < 1980 || t.year > 2107) return 0;
  uint32_t date = uint32_t((t.year - 1980) << 9 | t.month << 5 | t.day);
  // Seconds are halved, so odd seconds are lost: 10:30:45 gives 10 << 11 | 30 << 5 | 22 = 21462.
  uint32_t time = uint32_t(t.hour << 11 | t.minute << 5 | t.second / 2);
  return date << 16 | time;
}

}  // namespace

uint32_t FileDosTime(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  // stat follows symlinks, so a link gives its target's time.
  return DosStamp(int64_t(st.st_mtim.tv_sec));
}

int ZipAddFile(ZipArchive* archive, const char* fileName) {
  return ZipAddFileAs(archive, fileName, fileName);
}

int ZipAddFileAs(ZipArchive* archive, const char* fileName, const char* entryName) {
  if (!archive || !fileName || !entryName) return 0;
  const int fd = PlatformOpenPlainFile(fileName);
  if (fd < 0) return 0;
  const int rc = ZipAddOpenFile(archive, fd, entryName);
  // The descriptor is closed whatever the result.
  close(fd);
  return rc;
}

int ZipAddOpenFile(ZipArchive* archive, int fd, const char* entryName) {
  if (!archive || fd < 0 || !entryName) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const uint32_t stamp = DosStamp(int64_t(st.st_mtim.tv_sec));
  // A time outside the DOS range refuses the file before any entry is opened, which leaves the
  // archive unchanged.
  if (stamp == 0) return 0;

  zip_fileinfo info{};
  info.dosDate = stamp;
  if (zipOpenNewFileInZip(archive->zf, entryName, &info, nullptr, 0, nullptr, 0, nullptr,
                          Z_DEFLATED, 9) != ZIP_OK) {
    return 0;
  }
  // From the start, wherever the descriptor's offset stands.
  std::unique_ptr<char[]> block(new char[kBlock]);
  bool ok = true;
  for (off_t at = 0;;) {
    // pread reads at explicit offsets, so the descriptor's own offset is neither used nor moved.
    const ssize_t n = pread(fd, block.get(), kBlock, at);
    // An interrupted read is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // A read of zero bytes is the end of the file; a read error ends the copy as a failure.
    if (n <= 0) break;
    if (zipWriteInFileInZip(archive->zf, block.get(), unsigned(n)) != ZIP_OK) {
      ok = false;
      break;
    }
    at += n;
  }
  // The entry is closed even after a failed read or write, so the archive can take further
  // entries; the result is still 0 in that case.
  if (zipCloseFileInZip(archive->zf) != ZIP_OK) ok = false;
  return ok ? 1 : 0;
}

int ZipClose(ZipArchive* archive) {
  if (!archive) return 0;
  int rc = zipClose(archive->zf, nullptr);
  // The holder is freed even when zipClose fails, so the archive must not be used after this call,
  // whatever it returns.
  delete archive;
  return rc == ZIP_OK ? 1 : 0;
}

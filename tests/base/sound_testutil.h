// Helpers of the sound tests: a scratch folder per test, whole-file reads
// and writes, and running the command-line sound tools.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace soundtest {

// A fresh folder below KOVA_TEST_TMP (or /tmp) for one test. The product's
// application-data and temp folders (log, profile) are pointed into it.
inline std::string ScratchDir() {
  const char* root = getenv("KOVA_TEST_TMP");
  std::string base = root && *root ? root : "/tmp";
  mkdir(base.c_str(), 0775);
  std::string tmpl = base + "/sound.XXXXXX";
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp " << tmpl;
  for (const char* sub : {"common", "user", "tmp"}) mkdir((tmpl + "/" + sub).c_str(), 0775);
  setenv("KOVA_COMMON_APPDATA", (tmpl + "/common").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmpl + "/user").c_str(), 1);
  setenv("TMPDIR", (tmpl + "/tmp").c_str(), 1);
  return tmpl;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::vector<uint8_t> Pcm16Bytes(const std::vector<int16_t>& s) {
  std::vector<uint8_t> b(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    b[2 * i] = uint8_t(s[i]);
    b[2 * i + 1] = uint8_t(uint16_t(s[i]) >> 8);
  }
  return b;
}

inline std::vector<int16_t> Pcm16Samples(const std::vector<uint8_t>& b, size_t offset = 0) {
  std::vector<int16_t> s((b.size() - offset) / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = int16_t(b[offset + 2 * i] | b[offset + 2 * i + 1] << 8);
  return s;
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Runs a shell command and gives its standard output; status receives the
// exit status.
inline std::string RunCommand(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Runs fn in a forked child whose files cannot grow beyond limit bytes (a
// write past it fails with EFBIG instead of killing the child), so a writer's
// failure on a regular file can be seen. The child's exit code is fn's result;
// -1 when the child did not end normally.
template <typename Fn>
int WithFileSizeLimit(rlim_t limit, Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(100);
    _exit(fn());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
inline uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return uint16_t(b[at] | b[at + 1] << 8);
}

}  // namespace soundtest

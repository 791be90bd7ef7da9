// Helpers of the sound tests: a scratch folder per test, whole-file reads
// and writes, and running the command-line sound tools (testkit's).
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

#include "run_command.h"
#include "scratch_dir.h"

namespace soundtest {

// A fresh folder for one test with the product's application-data and temp
// folders (log, profile) pointed into it; removed when the test passes.
inline std::string ScratchDir() { return testkit::ProductScratchDir("sound"); }

using testkit::RunCommand;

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

// The entry of every test program. Before any test runs, the process gets a
// product folder, a per-user folder, a temp folder and a home of its own
// below KOVA_TEST_TMP, whatever the caller's environment holds, so tests
// never touch a real product folder and tests run side by side never share a
// profile (where that lies deep, in a short folder of /tmp instead). Children of a test (death tests, copies started
// from another folder, forked helpers) inherit the folders of their parent. The folder of
// a passing run is removed; a failing run keeps it for a look, and so does a
// failing test its scratch folders (testkit/scratch_dir.h).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The product bounds its paths at 259 characters, and the deepest paths the
// tests make lie about 120 characters below the run's folder: so that no
// test depends on how deep the checkout lies, a run's folder is never longer
// than this.
constexpr size_t kLongestRunFolder = 48;

// The process's own scratch folder; empty in an inheriting child.
std::string Isolate() {
  const char* inherited = getenv("KOVA_TEST_ISOLATED");
  if (inherited && *inherited) return "";
  const char* rootEnv = getenv("KOVA_TEST_TMP");
  std::string root = rootEnv && *rootEnv ? rootEnv : fs::temp_directory_path().string();
  std::error_code ec;
  fs::create_directories(root, ec);
  std::string templ = root + "/run-XXXXXX";
  // A deeper one is made in /tmp instead (mode 0700, removed like the other).
  if (templ.size() > kLongestRunFolder) templ = "/tmp/kova-test-XXXXXX";
  if (!mkdtemp(templ.data())) {
    perror(templ.c_str());
    exit(2);
  }
  const std::pair<const char*, const char*> folders[] = {
      {"KOVA_COMMON_APPDATA", "common"}, {"XDG_DATA_HOME", "user"}, {"TMPDIR", "tmp"},
      {"HOME", "home"}, {"KOVA_TEST_TMP", "scratch"}};
  for (const auto& [name, sub] : folders) {
    std::string path = templ + "/" + sub;
    fs::create_directories(path, ec);
    chmod(path.c_str(), 0700);  // private whatever the caller's umask: a shared temp folder is treated as such
    setenv(name, path.c_str(), 1);
  }
  unsetenv("KOVA_EVENTLOG_FILE");
  setenv("KOVA_TEST_ISOLATED", templ.c_str(), 1);
  return templ;
}

}  // namespace

#ifdef KOVA_SANITIZED
// gcc 12's sanitizer runtime takes a dynamic TLS block (of a library a test
// loads, such as the PDF converter) that malloc happens to place 16 bytes
// past a page boundary for one with an old glibc's header, and reads the two
// words before it as the block's range; LeakSanitizer then crashes at exit
// ("Tracer caught signal 11", "LeakSanitizer has encountered a fatal
// error"), by where the heap happens to lie. Without that interception
// nothing is guessed (dynamic TLS is then not searched for pointers that
// keep memory alive). make asan gives the same option to every process.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests for CTest writes nothing.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  std::string own = Isolate();
  testing::UnitTest::GetInstance()->listeners().Append(testkit::NewScratchCleaner());
  int result = RUN_ALL_TESTS();
  if (result == 0 && !own.empty()) {
    std::error_code ec;
    fs::remove_all(own, ec);
  } else if (!own.empty()) {
    fprintf(stderr, "the test run's folders are kept in %s\n", own.c_str());
  }
  return result;
}

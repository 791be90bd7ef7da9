/*
 * Helpers for the fault tests: read and search the host's log after a flush, load plug-ins from
 * the build's bin folder, make per-process scratch folders, list a folder's files in sorted order,
 * and outline a mail through Python's email module.
 */
#include "faults_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "log.h"

namespace faults {

std::string LogText() {
  LogFlush();
  char path[1024];
  // An empty string stands for a log with no known file path, so Logged then fails and shows an
  // empty log.
  if (!LogGetFilePath(path, sizeof path, nullptr)) return "";
  return ReadText(path);
}

::testing::AssertionResult Logged(const std::string& text) {
  const std::string log = LogText();
  if (log.find(text) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the log lacks \"" << text << "\":\n" << log;
}

HostPlugin* LoadPlugin(const std::string& fileName) {
  return HostPluginLoad(std::string(KOVA_BIN_DIR) + "/" + fileName);
}

std::string Dump(const Lines& lines) {
  std::string all;
  for (const std::string& l : lines) all += "  " + l + "\n";
  return all;
}

fs::path Scratch(const std::string& name) {
  const char* tmp = std::getenv("KOVA_TEST_TMP");
  // The process id keeps parallel test processes apart: "noise" in process 4242 gives
  // /tmp/faults_noise_4242 when KOVA_TEST_TMP is unset.
  fs::path folder = fs::path(tmp ? tmp : "/tmp") / ("faults_" + name + "_" + std::to_string(getpid()));
  // Clearing first drops files left by an earlier use of the same name, so the folder starts
  // empty.
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

Lines FilesIn(const fs::path& folder) {
  Lines names;
  std::error_code ec;
  // The error_code overload turns a missing folder into an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  // Sorting lets tests compare the result with fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

Lines MailOutline(const fs::path& eml) {
  const std::string script =
      "import email, email.policy, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "print('to=' + str(m['to']))\n"
      "for p in m.iter_attachments(): print('attachment=' + str(p.get_filename()))\n";
  return e2e::SplitLines(Shell("python3 -c " + Quote(script) + " " + Quote(eml.string())));
}

}  // namespace faults

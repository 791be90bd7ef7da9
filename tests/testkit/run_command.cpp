/*
 * Helpers for tests that shell out: running a command through popen and collecting its output and
 * exit status. The file also has text helpers for shell quoting, hex, splitting lines and reading
 * whole files.
 */
#include "run_command.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testkit {

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int rc = pclose(pipe);
  // pclose gives a wait status, and an exit code is taken only for a normal exit. For example,
  // "exit 3" gives 3, while a command killed by a signal gives -1.
  if (status) *status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string RunPython(const std::string& folder, const std::string& script, const std::string& args) {
  const std::string file = folder + "/check.py";
  std::ofstream(file, std::ios::binary) << script;
  // args is pasted in unquoted, so the shell splits it into words.
  return RunCommand("/usr/bin/python3 " + ShellQuote(file) + " " + args + " 2>&1");
}

std::string Sha1OfFile(const std::string& path) {
  int status = -1;
  const std::string out = RunCommand("sha1sum -b " + ShellQuote(path), &status);
  // sha1sum prints the 40 hex digits before the file name.
  return status == 0 ? out.substr(0, 40) : "";
}

std::string HexText(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    // For example, "A" (byte 0x41) gives "41".
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  // A quote ends the word, adds an escaped quote and starts a new word: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testkit

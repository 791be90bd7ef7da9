// Running outside commands from a test (the real tools that check our
// output, and our own programs): a shell command line's standard output and
// exit status.
#pragma once
#include <string>
#include <vector>

namespace testkit {

// Runs a shell command line and gives its standard output; *status, when
// given, receives its exit code (-1 when it could not run or did not end
// normally). Standard error goes where the test's goes unless the command
// line sends it elsewhere ("2>&1").
std::string RunCommand(const std::string& command, int* status = nullptr);

// Saves script as folder/check.py and runs it with Python 3 and args (shell
// words); its standard output and error.
std::string RunPython(const std::string& folder, const std::string& script, const std::string& args);

// The SHA-1 of a file in lower-case hex (sha1sum's); "" when it cannot be read.
std::string Sha1OfFile(const std::string& path);

// The bytes of text as lower-case hex digits, two a byte.
std::string HexText(const std::string& text);

// text as one single-quoted word of a shell command line.
std::string ShellQuote(const std::string& text);

// The lines of a text without their "\n".
std::vector<std::string> SplitLines(const std::string& text);

// A whole file as bytes in a string; empty when it cannot be read.
std::string ReadText(const std::string& path);

}  // namespace testkit

// Helpers of the fault tests: the host's log as text, plug-ins loaded from
// the build, scenario calls run in this process, and scenario runs of
// kvhost in a child under a file-size limit.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../e2e/e2e_scenario.h"
#include "host_plugin.h"

namespace faults {

namespace fs = std::filesystem;
using e2e::Lines;
using e2e::Quote;
using e2e::ReadText;
using e2e::Shell;

// Everything this process logged so far (its log file, flushed first).
std::string LogText();
// The log holds text.
::testing::AssertionResult Logged(const std::string& text);

// A plug-in of the build's bin/ folder ("answer.kvd"); nullptr when it does
// not load.
HostPlugin* LoadPlugin(const std::string& fileName);

// The transcript holds a line that contains text.
inline bool Has(const Lines& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}
std::string Dump(const Lines& lines);

// A folder of its own below $KOVA_TEST_TMP, empty.
fs::path Scratch(const std::string& name);
// The files of a folder, by name; none when it is missing.
Lines FilesIn(const fs::path& folder);
// A mail as Python's email module reads it: "to=..." and one line
// "attachment=NAME" per attachment.
Lines MailOutline(const fs::path& eml);

}  // namespace faults

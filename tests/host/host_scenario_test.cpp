// Scenario files: the README's example parses as written, end-of-line
// comments are cut only where the README's rule says, blank lines are blank
// whatever blanks they hold, and a named file that cannot be read is an
// error.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_scenario.h"

namespace {

// The indented example block below the README's "### Scenario files".
std::string ReadmeExample() {
  // Reads the README from the source tree; if it cannot be opened the block stays empty, and the
  // first test then fails on its search for "[call]".
  std::ifstream in(std::string(KOVA_SOURCE_DIR) + "/README.md");
  std::string line, block;
  bool inSection = false, started = false;
  while (std::getline(in, line)) {
    // The section starts at its heading and, once found, never ends on a later heading: only the
    // end of the first indented block stops the scan.
    if (line.rfind("### Scenario files", 0) == 0) inSection = true;
    if (!inSection) continue;
    // Each line indented by four blanks belongs to the example and is kept without those four
    // blanks.
    if (line.rfind("    ", 0) == 0) {
      started = true;
      block += line.substr(4) + "\n";
    } else if (started && !line.empty()) {
      break;
    }
  }
  return block;
}

std::string ScratchFolder() {
  // mkdtemp fills in the XXXXXX inside dir's own buffer, so dir then names the folder it made; an
  // empty string means no folder was made.
  std::string dir = std::string(getenv("KOVA_TEST_TMP")) + "/scenario-XXXXXX";
  return mkdtemp(dir.data()) ? dir : "";
}

TEST(HostScenario, TheReadmeExampleParsesAsWritten) {
  std::string text = ReadmeExample();
  ASSERT_NE(text.find("[call]"), std::string::npos) << "no example found in the README";
  std::string dir = ScratchFolder();
  std::ofstream(dir + "/hello.pcm") << std::string(1600, '\0');  // 0.1 s of silence
  std::ofstream(dir + "/letter.tif") << "II*";
  std::ofstream(dir + "/letter.sff") << std::string("Sfff\x01", 5) << std::string(15, '\0');  // no pages
  HostScenario sc;
  std::string error;
  // Named files in the example are looked up in dir, where the three files above were just
  // written, so the example's references resolve.
  ASSERT_EQ(HostScenarioParse(text, dir, "", &sc, &error), 1) << error;
  EXPECT_EQ(sc.setup.dialogName, "KOVATEL Voicemail");
  EXPECT_EQ(sc.setup.calledNumber, "200");
  EXPECT_EQ(sc.setup.callerNumber, "0301234567");
  EXPECT_EQ(sc.setup.presentedNumber, "");
  EXPECT_EQ(sc.setup.inbound, 1);
  ASSERT_EQ(sc.profile.size(), 1u);
  EXPECT_EQ(sc.profile[0].value, "/tmp/kv/record/");
  ASSERT_EQ(sc.sql.size(), 1u);
  EXPECT_EQ(sc.sql[0], "INSERT OR REPLACE INTO answer VALUES ('200', '12345', '', '', '', '')");
  ASSERT_TRUE(sc.hasRequest());
  EXPECT_EQ(sc.steps[0].request.Version, 32u);
  EXPECT_STREQ(sc.steps[0].request.TargetId, "0301234567");
  EXPECT_EQ(sc.steps[0].request.Options, 0x20u);
  EXPECT_STREQ(sc.steps[0].request.Client, "faxclient 2.1");
  EXPECT_EQ(sc.steps[0].content, "II*");
  EXPECT_EQ(sc.steps[0].client.Family, 1);
  // The example holds two steps: the client request, and a pagejobs pass 10000 ms into the call.
  ASSERT_EQ(sc.steps.size(), 2u);
  EXPECT_TRUE(sc.steps[1].pass);
  EXPECT_EQ(sc.steps[1].atMs, 10000);
  EXPECT_EQ(sc.steps[1].plugin, dir + "/pagejobs.kvd");
  ASSERT_EQ(sc.setup.line.faxes.size(), 4u);
  EXPECT_TRUE(sc.setup.line.faxes[0].sent);
  EXPECT_EQ(sc.setup.line.faxes[0].durationMs, 40000);
  EXPECT_EQ(sc.setup.line.faxes[1].reason, 0x3314u);
  EXPECT_FALSE(sc.setup.line.faxes[2].sent);
  EXPECT_EQ(sc.setup.line.faxes[2].reason, 0x3491u);
  EXPECT_TRUE(sc.setup.line.faxes[3].swapPacket);
  EXPECT_EQ(sc.setup.faxIn.sff.size(), 20u);
  EXPECT_EQ(sc.setup.faxIn.station, "+49 30 1234567");
  EXPECT_EQ(sc.setup.faxIn.rate, 14400);
  EXPECT_EQ(sc.setup.faxIn.pages, 2);
  EXPECT_EQ(sc.setup.faxIn.result, 0x3490u);
}

// The rule traced by the cases: a "#" starts a comment only after at least two blanks or tabs;
// "Box # ..." keeps its text, and two blanks with no "#" ("A  B") stay part of the value.
TEST(HostScenario, EndOfLineComments) {
  struct Case {
    const char* line;     // a [call] line
    const char* dialog;   // DialogName it gives
  } cases[] = {
      {"name = Box", "Box"},
      {"name = Box  # two blanks start a comment", "Box"},
      {"name = Box\t\t# so do tabs", "Box"},
      {"name = Box # one blank keeps the text", "Box # one blank keeps the text"},
      {"name = Box#1", "Box#1"},
      {"name = A  B", "A  B"},
  };
  for (const Case& c : cases) {
    HostScenario sc;
    std::string error;
    // The "[call]" header carries a comment of its own, so section lines follow the same rule.
    std::string text = std::string("[call]  # the call\nplugin = /x.kvd\n") + c.line + "\n";
    ASSERT_EQ(HostScenarioParse(text, "/", "", &sc, &error), 1) << c.line << ": " << error;
    EXPECT_EQ(sc.setup.dialogName, c.dialog) << c.line;
  }
  // Keys keep their "#"; a comment after them goes.
  HostScenario sc;
  std::string error;
  // In "keys #  # the hash key" the first "#" has one blank before it and stays a key; the second,
  // after two blanks, starts the comment. Only a successful parse is checked.
  ASSERT_EQ(HostScenarioParse("[call]\nplugin = /x.kvd\n[line]\nat 1 keys #  # the hash key\n", "/",
                              "", &sc, &error),
            1)
      << error;
}

TEST(HostScenario, NamedFilesThatCannotBeReadAreRefused) {
  const std::string dir = ScratchFolder();
  ASSERT_FALSE(dir.empty());
  // A folder exists but cannot be read as a file, so each case below must be refused like a
  // missing file.
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
  struct Case {
    const char* section;  // lines after [call]
    const char* error;
  } cases[] = {
      {"[line]\nat 1 speech file folder", "line 4: cannot read "},
      {"[line]\nat 1 speech file missing.wav", "line 4: cannot read "},
      {"[request]\ncontent = folder", "line 4: cannot read folder"},
      {"[faxin]\ndocument = folder", "line 4: cannot read "},
  };
  for (const Case& c : cases) {
    HostScenario sc;
    std::string error;
    const std::string text = std::string("[call]\nplugin = /x.kvd\n") + c.section + "\n";
    EXPECT_EQ(HostScenarioParse(text, dir, "", &sc, &error), 0) << c.section;
    // Only the start of the error is compared, since the rest may name the path.
    EXPECT_EQ(error.compare(0, strlen(c.error), c.error), 0) << c.section << ": " << error;
  }
}

TEST(HostScenario, LinesOfOnlyBlanksAreEmpty) {
  // Vertical tab, form feed and carriage return count as blanks, alone or mixed with spaces and
  // tabs.
  for (const char* blank : {"\v", "\f", " \v\t\f ", "\r"}) {
    HostScenario sc;
    std::string error;
    // "\v" and "\f" also separate words in a line; "keys 12" gives two keys, one per digit.
    const std::string text = std::string("[call]\nplugin = /x.kvd\n[line]\n") + blank + "\nat\v1\fkeys 12\n";
    ASSERT_EQ(HostScenarioParse(text, "/", "", &sc, &error), 1) << error;
    EXPECT_EQ(sc.setup.line.keys.size(), 2u);
  }
}

}  // namespace

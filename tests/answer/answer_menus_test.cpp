// The PIN and greeting menus of the voice-mail plug-in on a fake host: what
// they say and which host functions they call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "answer.h"
#include "host_line.h"
#include "host_testkit.h"
#include "log.h"
#include "prompts_fakehost.h"
#include "recording.h"

namespace {

// The caller's side: keys in order; after the last one the caller hangs up.
struct Line {
  std::deque<int> keys;
  int hangUps = 0;  // HangUp calls of the plug-in
};
Line* g_line = nullptr;

int ScriptedDigit(DialogContext* ctx, int) {
  if (g_line->keys.empty()) {
    ctx->HangupFlag = 1;
    return 0;
  }
  int key = g_line->keys.front();
  g_line->keys.pop_front();
  return key;
}

int CountHangUp(DialogContext* ctx) {
  ++g_line->hangUps;
  ctx->HangupFlag = 1;
  return 1;
}

const char* const kPrompts[] = {
    "p_ab_yourpinis", "p_ab_yournewpinis", "p_ab_changepin",     "p_ab_press1",
    "p_ab_press2",    "p_ab_press0",       "p_ab_hearpinagain",  "p_ab_returntomain",
    "p_canthelpyou",  "p_bye",             "p_ab_changegreeting", "p_ab_heargreeting",
    "p_ab_recordgreeting2", "p_ab_invalidchoice"};

struct Menus : ::testing::Test {
  fakehost::Host host;
  Line line;
  AnswerRecord answer{};
  DialogContext* ctx = nullptr;

  void SetUp() override {
    fakehost::Install(host);
    for (const char* p : kPrompts) host.AddPrompt(p, std::string("P ") + p);
    g_line = &line;
    ctx = &host.ctx;
    ctx->GetDigit = ScriptedDigit;
    ctx->HangUp = CountHangUp;
    std::strcpy(answer.phone_int, "200");
    std::strcpy(answer.pin, "4711");
  }
  int Count(const std::string& item) const {
    return int(std::count(host.items.begin(), host.items.end(), item));
  }
};

// A caller who hangs up in the PIN or greeting menu is gone at once: no
// goodbye is said, and the plug-in ends the call through HangUp.
TEST_F(Menus, AHangUpEndsTheCallThroughHangUp) {
  struct Case {
    const char* menu;
    bool goneBefore;  // the caller is gone before the menu starts
  } cases[] = {{"pin", false}, {"pin", true}, {"greeting", false}, {"greeting", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.menu << (c.goneBefore ? ", gone before" : ", at the key"));
    line = Line{};
    host.items.clear();
    ctx->HangupFlag = c.goneBefore ? 1 : 0;
    if (std::strcmp(c.menu, "pin") == 0)
      PinMenu(ctx, &answer);
    else
      GreetingMenu(ctx, &answer, "200");
    EXPECT_EQ(line.hangUps, 1);
    EXPECT_EQ(Count("P p_canthelpyou"), 0);
    EXPECT_EQ(Count("P p_bye"), 0);
  }
}

// A new PIN is announced only when the host's database took it: when the
// mailbox's row is gone the UPDATE changes no row (the statement itself runs
// fine), and the PIN menu says the PIN again as it was, never as a new one.
TEST(MenusOnTheHost, APinWhoseRowIsGoneIsNotAnnouncedAsNew) {
  for (const bool rowThere : {false, true}) {
    SCOPED_TRACE(rowThere ? "row there" : "row gone");
    HostCallSetup setup = HostTestContext::DefaultSetup();
    setup.line.keys = {{1000, '1'}, {30000, '0'}};
    HostTestContext host(setup);
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.Exec("UPDATE prompts SET text = 'P ' || label"));
    if (rowThere) {
      ASSERT_TRUE(host.Exec("INSERT INTO answer VALUES ('200', '4711', '', '', '', '')"));
    }
    AnswerRecord answer{};
    std::strcpy(answer.phone_int, "200");
    std::strcpy(answer.pin, "4711");
    PinMenu(host.ctx(), &answer);
    const std::vector<std::string> said = host.Transcript();
    auto heard = [&](const std::string& text) {
      return std::count_if(said.begin(), said.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    LogFlush();
    char logPath[1024] = "";
    ASSERT_TRUE(LogGetFilePath(logPath, sizeof logPath, nullptr));
    std::ifstream logFile(logPath);
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    const bool logged = log.find("error: no new PIN stored: mailbox '200' has no row") != std::string::npos;
    if (rowThere) {
      EXPECT_STRNE(answer.pin, "4711");
      EXPECT_EQ(heard("\"P p_ab_yournewpinis\""), 1);
      EXPECT_EQ(host.Rows("SELECT pin FROM answer"), std::vector<std::string>{answer.pin});
    } else {
      EXPECT_STREQ(answer.pin, "4711");
      EXPECT_EQ(heard("\"P p_ab_yournewpinis\""), 0);
      EXPECT_GE(heard("\"P p_ab_yourpinis\""), 2);  // before the key and after it
      EXPECT_TRUE(logged) << log;
    }
  }
}

// Where RecordInto makes the host record: the virtual path asked for, with
// this put in place of "/record/".
std::string g_recordInstead;

// A host that records into a file other than the one asked for, as a host
// does that appends the file name to a folder setting without its final
// "/": the real host's line records into the changed path.
int RecordInto(DialogContext* ctx, const char* virtualPath, int reserved) {
  const std::string asked = virtualPath;
  return HostLineRecordStart(ctx, (g_recordInstead + asked.substr(std::strlen("/record/"))).c_str(), reserved);
}

std::string LogText() {
  LogFlush();
  char logPath[1024] = "";
  if (!LogGetFilePath(logPath, sizeof logPath, nullptr)) return "";
  std::ifstream logFile(logPath);
  return std::string((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
}

// A start judged refused is stopped at once, whatever the host started: a
// file of another name, and one of the same name in another folder (judged
// by the whole path, not by the name). The file the host named is left as
// it is, the old greeting stays, and the log says what the host did.
TEST(MenusOnTheHost, ARecordingIntoAnotherFileIsStoppedAtOnce) {
  RecorderLimits.timeout = 8;
  RecorderLimits.endTimeout = 3;
  RecorderLimits.maxTime = 60;
  LongestGreeting = 60;
  struct Case {
    const char* what;
    const char* instead;
  } cases[] = {{"another name", "/record/beside_"}, {"the same name in another folder", "/record/sub/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostCallSetup setup = HostTestContext::DefaultSetup();
    setup.line.keys = {{1000, '1'}};
    setup.line.hangupMs = 60000;
    HostTestContext host(setup);
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.Exec("UPDATE prompts SET text = 'P ' || label"));
    ASSERT_TRUE(host.Exec("INSERT INTO answer VALUES ('200', '4711', '', 'greeting_200', '', '')"));
    const std::filesystem::path record = host.folder() + "/record";
    std::filesystem::create_directories(record / "sub");
    std::ofstream(record / "greeting_200.pcm", std::ios::binary) << std::string(32000, '\x40');
    g_recordInstead = c.instead;
    host.ctx()->RecordStart = RecordInto;
    AnswerRecord answer{};
    std::strcpy(answer.phone_int, "200");
    std::strcpy(answer.greeting, "greeting_200");
    GreetingMenu(host.ctx(), &answer, "200");

    const std::vector<std::string> said = host.Transcript();
    auto find = [&](const std::string& text, size_t from) {
      for (size_t i = from; i < said.size(); ++i)
        if (said[i].find(text) != std::string::npos) return i;
      return said.size();
    };
    const size_t start = find("record start " + std::string(c.instead), 0);
    ASSERT_LT(start, said.size());
    const size_t end = find("record end", start);
    ASSERT_LT(end, said.size());
    // Stopped at the moment it started, before the thanks.
    EXPECT_EQ(said[end].substr(0, 12), said[start].substr(0, 12)) << said[start] << "\n" << said[end];
    EXPECT_NE(said[end].find(" 0 bytes"), std::string::npos) << said[end];
    EXPECT_LT(end, find("\"P p_thankyou\"", start));
    EXPECT_EQ(find("p_ab_greetingwasrecorded", 0), said.size());

    const std::string take = said[start].substr(said[start].find(c.instead) + std::strlen(c.instead));
    const std::string named = record.string() + "/" + (c.instead + std::strlen("/record/")) + take;
    EXPECT_TRUE(std::filesystem::is_regular_file(named)) << named;
    EXPECT_EQ(std::filesystem::file_size(named), 0u);
    EXPECT_EQ(std::filesystem::file_size(record / "greeting_200.pcm"), 32000u);
    EXPECT_STREQ(answer.greeting, "greeting_200");
    EXPECT_EQ(host.Rows("SELECT greeting FROM answer"), std::vector<std::string>{"greeting_200"});
    // A log line is cut after 200 characters, which a deep folder may reach.
    const std::string line = "KOVATEL Test: error: the host records into another file than asked, so the recording "
                             "is stopped and not used (" + named + " instead of " + record.string() + "/" + take + ")";
    EXPECT_NE(LogText().find(line.substr(0, 200)), std::string::npos) << LogText();
  }
}

}  // namespace

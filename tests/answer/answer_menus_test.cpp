// The PIN and greeting menus of the voice-mail plug-in on a fake host: what
// they say and which host functions they call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "answer.h"
#include "prompts_fakehost.h"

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

// When no new PIN can be stored the PIN menu says the PIN again as it is,
// never as a new one.
TEST_F(Menus, APinThatCouldNotBeStoredIsNotAnnouncedAsNew) {
  host.execResult = 0;  // the database refuses every update
  line.keys = {'1'};
  PinMenu(ctx, &answer);
  EXPECT_STREQ(answer.pin, "4711");
  EXPECT_EQ(Count("P p_ab_yournewpinis"), 0);
  EXPECT_EQ(Count("P p_ab_yourpinis"), 2);

  // A PIN that was stored is.
  host.items.clear();
  host.execResult = 1;
  line = Line{};
  line.keys = {'1'};
  ctx->HangupFlag = 0;
  PinMenu(ctx, &answer);
  EXPECT_STRNE(answer.pin, "4711");
  EXPECT_EQ(Count("P p_ab_yournewpinis"), 1);
}

}  // namespace

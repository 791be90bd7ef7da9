/*
 * Checks the prompt and speech functions against the fake host. Each test seeds statement-to-rows
 * answers, calls a function, and compares the played items (pauses appear as "@milliseconds"), the
 * statements asked, and the count of handles left open. Table-driven tests install a fresh Host
 * per case, because Install rebinds the global host and a case must not see an earlier case's rows
 * or items. Transcriptions from the soundslike table replace tokens wherever names are spoken,
 * which is why "Meier" is heard as "Maier".
 */
#include "prompts.h"

#include <gtest/gtest.h>

#include "contacts.h"
#include "prompts_fakehost.h"

using fakehost::Host;
using Items = std::vector<std::string>;

namespace {

struct PromptsTest : ::testing::Test {
  Host host;
  // The member order matters: host must be constructed before Install runs in this initializer, so
  // ctx is wired before the test body.
  DialogContext* ctx = &fakehost::Install(host).ctx;
};

TEST_F(PromptsTest, PlayPromptPlaysTheTextAndItsPause) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: column NULL
    bool rowExists;
    bool refused;
    int pauseMs;
    int result;
    Items items;
  };
  // The pause is played only after the text was played and only for a positive length. Refusal, a
  // missing row, empty text and NULL text all give 0 and play nothing.
  const Case cases[] = {
      {"pause", "Hallo", true, false, 500, 1, {"Hallo", "@500"}},
      {"no pause for 0", "Hallo", true, false, 0, 1, {"Hallo"}},
      {"no pause for negative", "Hallo", true, false, -100, 1, {"Hallo"}},
      {"refused text, no pause", "Hallo", true, true, 500, 0, {}},
      {"missing row", "x", false, false, 500, 0, {}},
      {"empty text", "", true, false, 500, 0, {}},
      {"NULL text", std::nullopt, true, false, 500, 0, {}},
  };
  for (const Case& c : cases) {
    Host h;
    DialogContext* cx = &fakehost::Install(h).ctx;
    if (c.rowExists) h.AddPrompt("p_x", c.text);
    if (c.refused) h.refusedItems.insert("Hallo");
    EXPECT_EQ(PlayPrompt(cx, "p_x", c.pauseMs), c.result) << c.name;
    EXPECT_EQ(h.items, c.items) << c.name;
    // Exactly one query per case, even when the text is not played.
    EXPECT_EQ(h.queries, Items{"SELECT * FROM prompts WHERE label = 'p_x'"}) << c.name;
    // The handle is closed on every path, the early returns for empty or NULL text included.
    EXPECT_EQ(h.OpenHandles(), 0) << c.name;
  }
}

TEST_F(PromptsTest, PlayPromptWithoutLabelOrDatabaseGivesZero) {
  // Null and empty labels return before any statement is asked.
  EXPECT_EQ(PlayPrompt(ctx, nullptr, 500), 0);
  EXPECT_EQ(PlayPrompt(ctx, "", 500), 0);
  EXPECT_TRUE(host.queries.empty());
  // A failed query gives 0 and plays nothing.
  host.failingQueries.insert("SELECT * FROM prompts WHERE label = 'p_x'");
  EXPECT_EQ(PlayPrompt(ctx, "p_x", 500), 0);
  EXPECT_TRUE(host.items.empty());
}

TEST_F(PromptsTest, PlayPromptQuotesTheLabel) {
  // The answer is keyed with the doubled quote, so a match proves PlayPrompt doubled the quote in
  // "it's".
  host.AddPrompt("it''s", "Text");
  EXPECT_EQ(PlayPrompt(ctx, "it's", 0), 1);
  EXPECT_EQ(host.items, Items{"Text"});
}

TEST_F(PromptsTest, GreetingFollowsTheTimeOfDay) {
  // Seconds since midnight. The boundaries fall at 18000 (05:00), 32400 (09:00), 64800 (18:00) and
  // 75600 (21:00). Below 18000 no greeting plays; 32399 is still morning and 32400 is the plain
  // greeting.
  const std::pair<unsigned, const char*> cases[] = {
      {0, nullptr},        {17999, nullptr},           {18000, "p_hello_morning"},
      {32399, "p_hello_morning"}, {32400, "p_hello"}, {64799, "p_hello"},
      {64800, "p_hello_evening"}, {75599, "p_hello_evening"}, {75600, "p_hello_neutral"},
      {86399, "p_hello_neutral"},
  };
  for (const auto& [seconds, label] : cases) {
    Host h;
    DialogContext* cx = &fakehost::Install(h).ctx;
    // Each prompt's text is its own label, so the played item names the prompt that was chosen.
    for (const char* l : {"p_hello_morning", "p_hello", "p_hello_evening", "p_hello_neutral"})
      h.AddPrompt(l, l);
    PlayGreetingByTime(cx, seconds);
    EXPECT_EQ(h.items, label ? Items{label} : Items{}) << seconds;
  }
}

TEST_F(PromptsTest, SpeakDigitsSaysEachDigitWithAPause) {
  // Only the digits are spoken, each followed by "@400". For "+49 (30) 12-3" the plus, spaces,
  // parentheses and dash are dropped, leaving 4 9 3 0 1 2 3.
  SpeakDigits(ctx, "+49 (30) 12-3");
  EXPECT_EQ(host.items, (Items{"4", "@400", "9", "@400", "3", "@400", "0", "@400", "1", "@400",
                               "2", "@400", "3", "@400"}));
  host.items.clear();
  SpeakDigits(ctx, "");
  SpeakDigits(ctx, nullptr);
  SpeakDigits(ctx, "abc");
  EXPECT_TRUE(host.items.empty());
}

TEST_F(PromptsTest, SoundslikeLookupTakesTheFirstTranscription) {
  host.AddSoundslike("Meier", {"Maier", "Majer"});
  host.AddSoundslike("Leer", {""});
  // The token is replaced in place by the first row in rank order, within the 8-byte buffer.
  char token[8] = "Meier";
  EXPECT_EQ(SoundslikeLookup(ctx, token, sizeof token), 1);
  EXPECT_STREQ(token, "Maier");
  EXPECT_EQ(host.queries.back(), "SELECT trans FROM soundslike WHERE token = 'Meier' ORDER BY rank");

  host.AddSoundslike("Schulz", {"Schuhlz-Langform"});
  char shortToken[8] = "Schulz";
  EXPECT_EQ(SoundslikeLookup(ctx, shortToken, sizeof shortToken), 1);
  // "Schuhlz-Langform" is cut to 7 characters plus the terminator.
  EXPECT_STREQ(shortToken, "Schuhlz");  // cut to size - 1

  char empty[8] = "Leer";
  // An empty first transcription counts as none: the result is 0 and the token is unchanged.
  EXPECT_EQ(SoundslikeLookup(ctx, empty, sizeof empty), 0);
  EXPECT_STREQ(empty, "Leer");
  char unknown[8] = "Xaver";
  EXPECT_EQ(SoundslikeLookup(ctx, unknown, sizeof unknown), 0);
  EXPECT_STREQ(unknown, "Xaver");
  // Found, empty and unknown lookups all close their handles.
  EXPECT_EQ(host.OpenHandles(), 0);
}

TEST_F(PromptsTest, SayTokenFallsBackToTheTokenItself) {
  struct Case {
    const char* name;
    std::vector<std::string> trans;
    std::set<std::string> refused;
    int result;
    Items items;
  };
  // The transcription is played if one exists and is accepted; otherwise the token itself is
  // played. Either is followed by "@300", and 0 comes back only when both are refused.
  const Case cases[] = {
      {"transcription", {"Maier"}, {}, 1, {"Maier", "@300"}},
      {"no transcription", {}, {}, 1, {"Meier", "@300"}},
      {"empty transcription", {""}, {}, 1, {"Meier", "@300"}},
      {"transcription refused", {"Maier"}, {"Maier"}, 1, {"Meier", "@300"}},
      {"both refused", {"Maier"}, {"Maier", "Meier"}, 0, {}},
  };
  for (const Case& c : cases) {
    Host h;
    DialogContext* cx = &fakehost::Install(h).ctx;
    h.AddSoundslike("Meier", c.trans);
    h.refusedItems = c.refused;
    EXPECT_EQ(SayToken(cx, "Meier", 300), c.result) << c.name;
    EXPECT_EQ(h.items, c.items) << c.name;
  }
  EXPECT_EQ(SayToken(ctx, "", 300), 0);
  EXPECT_EQ(SayToken(ctx, nullptr, 300), 0);
  EXPECT_TRUE(host.items.empty());
}


TEST_F(PromptsTest, ContactNamesAreBuiltFromTheirParts) {
  struct Case {
    const char* name;
    const char *gender, *title1, *first1, *first2, *last1, *last2, *department;
    const char* plain;   // SpeakContactName's item
    const char* formal;  // SpeakContactFormalName's item
  };
  // Plain names are title, first names, last names (transcribed), then ", department ". Formal
  // names are gender, title and last names, or the first name when there is no gender. lastname2
  // alone and firstname2 without firstname1 are not spoken.
  const Case cases[] = {
      {"everything", "Herr", "Dr.", "Hans", "Peter", "Meier", "Schmidt", "Vertrieb",
       "Dr. Hans Peter Maier Schmidt, Vertrieb ", "Herr Dr. Maier Schmidt "},
      {"only lastname2", "", "", "", "", "", "Schmidt", "", "", ""},
      {"firstname2 needs firstname1", "", "", "", "Peter", "Meier", "", "", "Maier", "Maier "},
      {"no gender: first name", "", "", "Hans", "", "Meier", "", "", "Hans Maier", "Hans Maier "},
      {"gender hides the first name", "Frau", "", "Eva", "", "Meier", "", "",
       "Eva Maier", "Frau Maier "},
      {"department alone", "", "", "", "", "", "", "Vertrieb", ", Vertrieb ", ""},
  };
  for (const Case& c : cases) {
    Host h;
    DialogContext* cx = &fakehost::Install(h).ctx;
    // "Meier" in any case is spoken through its transcription, so it appears as "Maier".
    h.AddSoundslike("Meier", {"Maier"});
    ContactRecord contact{};
    std::strcpy(contact.gender, c.gender);
    std::strcpy(contact.title1, c.title1);
    std::strcpy(contact.firstname1, c.first1);
    std::strcpy(contact.firstname2, c.first2);
    std::strcpy(contact.lastname1, c.last1);
    std::strcpy(contact.lastname2, c.last2);
    std::strcpy(contact.department, c.department);
    EXPECT_EQ(SpeakContactName(cx, &contact), 1) << c.name;
    EXPECT_EQ(SpeakContactFormalName(cx, &contact), 1) << c.name;
    // Each call plays one item and returns 1 even when the item is empty: the plain name is
    // followed by @100 and the formal name by @200.
    EXPECT_EQ(h.items, (Items{c.plain, "@100", c.formal, "@200"})) << c.name;
  }
}

TEST_F(PromptsTest, AllContactNamesAreSaidInTableOrder) {
  using fakehost::Row;
  // Empty and NULL ids are skipped, and "gone" has no answering row, so only c1 and c2 are spoken,
  // in list order.
  host.results["SELECT contactid FROM contact ORDER BY lastname1"] = {
      Row{{"contactid", "c1"}}, Row{{"contactid", ""}}, Row{{"contactid", std::nullopt}},
      Row{{"contactid", "gone"}}, Row{{"contactid", "c2"}}};
  host.results["SELECT * FROM contact WHERE contactid = 'c1' AND used = 'yes'"] = {
      Row{{"contactid", "c1"}, {"gender", "Frau"}, {"lastname1", "Adam"}}};
  host.results["SELECT * FROM contact WHERE contactid = 'c2' AND used = 'yes'"] = {
      Row{{"contactid", "c2"}, {"firstname1", "Olaf"}, {"lastname1", "Zorn"}}};
  SpeakAllContactNames(ctx);
  // Adam has a gender but no first name, so the plain item is just "Adam" and the formal one is
  // "Frau Adam ".
  EXPECT_EQ(host.items, (Items{"Adam", "@100", "Frau Adam ", "@200", "Olaf Zorn", "@100",
                               "Olaf Zorn ", "@200"}));
  // Both the list handle and every per-contact handle are closed.
  EXPECT_EQ(host.OpenHandles(), 0);
}

}  // namespace

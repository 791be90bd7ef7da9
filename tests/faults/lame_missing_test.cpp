// LAME not installed: a voice message is kept and mailed as WAV, with the
// log line that names the missing codec.
#include <gtest/gtest.h>

#include <cstdlib>

#include "faults_fixture.h"

TEST(LameMissing, AVoiceMessageIsKeptAndMailedAsWav) {
  // kvhost runs with a preload library that refuses to open LAME; a
  // sanitizer build must then accept a library loaded before its runtime.
  setenv("LD_PRELOAD", KOVA_BIN_DIR "/nolame_preload.so", 1);
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
  const e2e::ScenarioRun run = e2e::RunScenario("answer", "deposit");
  unsetenv("LD_PRELOAD");
  EXPECT_TRUE(run.InOrder({"record end /record/", "play text \"P p_thankyou\"", "hangup", "end"}));
  EXPECT_TRUE(run.Logged("warning: can't convert to mp3. codec missing?")) << run.hostOutput;
  const faults::Lines rows = run.Rows("SELECT record, rec_ext FROM logfile");
  ASSERT_EQ(rows.size(), 1u) << run.Dump();
  const std::string name = rows[0].substr(0, rows[0].find('|'));
  EXPECT_EQ(rows[0], name + "|wav");
  const auto wav = run.product / "record" / (name + ".wav");
  EXPECT_EQ(faults::FilesIn(run.product / "record"), (faults::Lines{name + ".pcm", name + ".wav"}));
  EXPECT_EQ(e2e::Shell("soxi -e " + e2e::Quote(wav.string())), "A-law\n");
  const faults::Lines mails = faults::FilesIn(run.product / "mail.out");
  ASSERT_EQ(mails.size(), 1u) << run.Dump();
  EXPECT_EQ(faults::MailOutline(run.product / "mail.out" / mails[0]),
            (faults::Lines{"to=anna.meier@example.com", "attachment=" + name + ".wav"}));
}

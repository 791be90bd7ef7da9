// The scripted line on the dialog's clock: prompts, keys, recording, calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "clock.h"
#include "host_scenario.h"
#include "host_testkit.h"

namespace {

// Milliseconds on the dialog's clock since the dialog began, which holds the virtual time in most
// tests.
int64_t Elapsed(const HostTestContext& host) {
  return HostDialogNowMs(host.dialog()) - HostDialogStartMs(host.dialog());
}

// hangupMs of -1 leaves the caller on the line for the whole test.
HostCallSetup WithKeys(const std::vector<HostLine::Key>& keys, int64_t hangupMs = -1) {
  HostCallSetup setup = HostTestContext::DefaultSetup();
  setup.line.keys = keys;
  setup.line.hangupMs = hangupMs;
  return setup;
}

// Collects only the command's standard output. A failed popen gives an empty string and the exit
// status is not looked at.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The wait for a key begins only after queued prompts end, unless a key cuts them. For example,
// 5000 ms of prompts and a 2000 ms time-out return at 7000, while a key at 1000 during those
// prompts returns at 1000.
TEST(HostLine, GetDigitWaitsForPromptsThenUpToTheTimeout) {
  struct Case {
    const char* name;
    int64_t keyAt;       // -1: no key
    int64_t hangupAt;    // -1: none
    int promptMs;        // queued before GetDigit
    int timeoutMs;
    int expectKey;
    int64_t expectAt;    // the dialog's clock when GetDigit returned
  } cases[] = {
      {"typed ahead, 0 ms", 0, -1, 0, 0, '5', 0},
      {"nothing typed, 0 ms returns at once", -1, -1, 0, 0, 0, 0},
      {"key within the time-out", 2000, -1, 0, 3000, '5', 2000},
      {"key exactly at the time-out", 3000, -1, 0, 3000, '5', 3000},
      {"key after the time-out", 3001, -1, 0, 3000, 0, 3000},
      {"key cuts the prompts short", 1000, -1, 5000, 3000, '5', 1000},
      {"0 ms waits for the prompts", -1, -1, 5000, 0, 0, 5000},
      {"0 ms after the prompts sees a key typed during them", 4000, -1, 5000, 0, '5', 4000},
      {"time-out counts after the prompts", -1, -1, 5000, 2000, 0, 7000},
      {"key after the prompts, within the time-out", 6000, -1, 5000, 2000, '5', 6000},
      {"caller hangs up while waiting", -1, 2000, 0, 10000, 0, 2000},
      {"caller hangs up during the prompts", 9000, 1000, 5000, 10000, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HostLine::Key> keys;
    if (c.keyAt >= 0) keys.push_back({c.keyAt, '5'});
    HostTestContext host(WithKeys(keys, c.hangupAt));
    DialogContext* ctx = host.ctx();
    if (c.promptMs) {
      // An item of "@" followed by digits queues that many milliseconds of playing, as the
      // PlayTextItems cases show.
      ASSERT_EQ(ctx->PlayText(ctx, ("@" + std::to_string(c.promptMs)).c_str()), 1);
    }
    EXPECT_EQ(ctx->GetDigit(ctx, c.timeoutMs), c.expectKey);
    EXPECT_EQ(Elapsed(host), c.expectAt);
    // The hang-up flag is set only in the cases that script a hang-up, including one that comes
    // before the scripted key.
    EXPECT_EQ(ctx->HangupFlag != 0, c.hangupAt >= 0);
    // Prompts cut by a key are gone: waiting for their end takes no time.
    int64_t before = Elapsed(host);
    ctx->WaitPlayEnd(ctx);
    if (c.expectKey && c.promptMs) {
      EXPECT_EQ(Elapsed(host), before);
    }
  }
}

TEST(HostLine, KeysTypedAheadComeInOrderUntilCleared) {
  // Two keys share 500 ms and two share 3000 ms. Keys at the same time must still come out in the
  // order they were typed.
  HostTestContext host(WithKeys({{500, '1'}, {500, '2'}, {700, '#'}, {3000, '9'}, {3000, '8'}}));
  DialogContext* ctx = host.ctx();
  EXPECT_EQ(ctx->GetDigit(ctx, 0), 0);  // nothing typed at 0 ms
  ClockSleep(1000);
  EXPECT_EQ(ctx->GetDigit(ctx, 0), '1');
  EXPECT_EQ(ctx->GetDigit(ctx, 0), '2');
  EXPECT_EQ(ctx->GetDigit(ctx, 0), '#');
  EXPECT_EQ(ctx->GetDigit(ctx, 0), 0);
  // The clock stands at 1000, so this sleep reaches 3500. The keys typed at 3000 are queued and
  // then dropped by ClearDigits, so the 1000 ms wait ends empty at 4500.
  ClockSleep(2500);  // 9 and 8 are typed at 3000
  ctx->ClearDigits(ctx);
  EXPECT_EQ(ctx->GetDigit(ctx, 1000), 0);
  EXPECT_EQ(Elapsed(host), 4500);
}

TEST(HostLine, PlayTextItems) {
  HostTestContext host;
  DialogContext* ctx = host.ctx();
  {
    std::ofstream greeting(host.folder() + "/record/greeting_200.pcm", std::ios::binary);
    // 24000 bytes are 12000 samples of 16 bits, which is 1.5 s at 8 kHz. The name is found with or
    // without the .pcm ending.
    greeting << std::string(24000, '\0');  // 1.5 s
  }
  struct Case {
    const char* item;
    int result;
    int64_t ms;  // playing time added
  } cases[] = {
      {"@500", 1, 500},
      {"@0", 1, 0},
      {"greeting_200", 1, 1500},
      {"greeting_200.pcm", 1, 1500},
      {"GREETING_200.PCM", 0, 0},   // names are case-sensitive on this system
      {"greeting_201", 0, 0},
      {"other.pcm", 0, 0},
      {"Guten Tag", 1, 540},
      {"Hallo", 1, 300},
      {"5", 1, 60},
      {"@", 1, 60},
      {"@12a", 1, 240},
      {"../record/greeting_200", 1, 1320},  // not a recording name: spoken
      {"", 1, 0},
  };
  // Text that is not a recording or an "@" item is spoken at 60 ms per character. "Guten Tag" has
  // 9 characters and gives 540 ms, and "../record/greeting_200" has 22 and gives 1320 ms.
  for (const Case& c : cases) {
    int64_t before = HostDialogPlayUntilMs(host.dialog());
    // When nothing is queued, the play-until time can lie behind the clock. The added playing time
    // is therefore measured from the later of the two.
    if (before < HostDialogNowMs(host.dialog())) before = HostDialogNowMs(host.dialog());
    EXPECT_EQ(ctx->PlayText(ctx, c.item), c.result) << c.item;
    EXPECT_EQ(HostDialogPlayUntilMs(host.dialog()) - before, c.ms) << c.item;
  }
  // A null item is refused and queues nothing.
  EXPECT_EQ(ctx->PlayText(ctx, nullptr), 0);
  ctx->WaitPlayEnd(ctx);
  // The sum of the playing times in the cases, 5920 ms, is all that waiting for the end of play
  // adds.
  EXPECT_EQ(Elapsed(host), 500 + 1500 + 1500 + 540 + 300 + 60 + 60 + 240 + 1320);
  ctx->HangUp(ctx);
  EXPECT_EQ(ctx->HangupFlag, 1);
  // After HangUp every PlayText is refused.
  EXPECT_EQ(ctx->PlayText(ctx, "Hallo"), 0);  // nobody to hear it
}

TEST(HostLine, RecordingWritesTheCallersSpeechAndKeepsSilenceCurrent) {
  HostCallSetup setup = HostTestContext::DefaultSetup();
  std::string error;
  HostScenario sc;
  // The step expectations below read this line as a tone from 1 s to 3 s.
  ASSERT_EQ(HostScenarioParse("[call]\nplugin=/x.kvd\n[line]\nat 1 speech tone 2\n", "/", "", &sc, &error), 1)
      << error;
  setup.line = sc.setup.line;
  HostTestContext host(setup);
  DialogContext* ctx = host.ctx();
  // Only paths below /record/ are accepted, and a ".." that climbs out of it is refused as well.
  EXPECT_EQ(ctx->RecordStart(ctx, "/fax.in/x.pcm", 0), 0);  // only below /record/
  EXPECT_EQ(ctx->RecordStart(ctx, "/record/../x.pcm", 0), 0);
  ASSERT_EQ(ctx->RecordStart(ctx, "/record/msg.pcm", 0), 1);
  // RecordFile holds the path on the host, under the test's folder, not the path the plug-in
  // passed.
  EXPECT_EQ(std::string(ctx->RecordFile), host.folder() + "/record/msg.pcm");
  // The silence count is reset by hand here. Each step below then expects the milliseconds since
  // the last sound: 1000 at 1 s, 0 when the tone stops at 3 s and 2000 at 5 s.
  ctx->SilenceMs = 0;
  struct Step {
    int64_t at;
    int silence;
  } steps[] = {{500, 500}, {1000, 1000}, {2000, -1}, {3000, 0}, {3500, 500}, {5000, 2000}};
  for (const Step& s : steps) {
    // Sleeps only the rest of the way to each step's time, so the steps fall at exact clock
    // readings.
    ClockSleep(uint32_t(s.at - Elapsed(host)));
    if (s.silence >= 0) EXPECT_NEAR(ctx->SilenceMs, s.silence, 1) << s.at;
    else EXPECT_LT(ctx->SilenceMs, 5) << s.at;  // a 440 Hz tone: at most a few samples near zero
  }
  ASSERT_EQ(ctx->RecordStop(ctx), 1);
  std::string stat = Shell("sox -t raw -r 8000 -e signed -b 16 -c 1 '" + std::string(ctx->RecordFile) +
                         "' -n stat 2>&1");
  // The 5 s from start to stop are 40000 samples, which are the 80000 bytes checked below.
  EXPECT_NE(stat.find("Length (seconds):      5.000000"), std::string::npos) << stat;
  EXPECT_NE(stat.find("Maximum amplitude:     0.24"), std::string::npos) << stat;
  // Nothing more is written after the stop.
  ClockSleep(1000);
  std::ifstream file(ctx->RecordFile, std::ios::binary | std::ios::ate);
  // The file is still 80000 bytes a second after the stop.
  EXPECT_EQ(int64_t(file.tellg()), 80000);
}

// The recording goes only into the product's own regular file: a link or a
// second name of another file planted at the recording's name is neither
// followed nor emptied, and a FIFO there is refused at once (the dialog
// does not wait for a reader).
TEST(HostLine, ARecordingTakesNoPlantedLinkOrFifo) {
  HostTestContext host;
  DialogContext* ctx = host.ctx();
  const std::string record = host.folder() + "/record";
  mkdir(record.c_str(), 02770);
  const std::string target = host.folder() + "/service-only.txt";
  struct Case {
    const char* what;
    std::function<int(const std::string&)> plant;
  } cases[] = {
      {"a link to another file", [&](const std::string& p) { return symlink(target.c_str(), p.c_str()); }},
      {"a second name of another file", [&](const std::string& p) { return link(target.c_str(), p.c_str()); }},
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0660); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The target is rewritten in each case, so that the check below sees whether this case's plant
    // let the recording reach it.
    std::ofstream(target) << "private";
    const std::string name = "planted" + std::to_string(n++) + ".pcm";
    ASSERT_EQ(c.plant(record + "/" + name), 0);
    std::atomic<int> started{-1};
    // RecordStart runs on its own thread because opening a FIFO for writing can block until a
    // reader comes. The main thread polls for its result for up to 5 s.
    std::thread recorder([&] { started = ctx->RecordStart(ctx, ("/record/" + name).c_str(), 0); });
    const auto begin = std::chrono::steady_clock::now();
    while (started < 0 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(started.load(), 0) << "(-1: still waiting after 5 s)";
    int reader = -1;
    // Opening the read end without blocking lets a writer that is stuck on the FIFO go on, so the
    // join below cannot hang the test.
    if (started < 0) reader = open((record + "/" + name).c_str(), O_RDONLY | O_NONBLOCK);  // lets it go
    recorder.join();
    if (reader >= 0) close(reader);
    // RecordStop is needed only when a recording was started, which these cases expect never to
    // happen.
    if (started == 1) ctx->RecordStop(ctx);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "private");
  }
}

TEST(HostLine, TheCallersHangUpEndsTheRecording) {
  // The caller hangs up at 2500 ms.
  HostTestContext host(WithKeys({}, 2500));
  DialogContext* ctx = host.ctx();
  ASSERT_EQ(ctx->RecordStart(ctx, "/record/cut.pcm", 0), 1);
  while (!ctx->HangupFlag) ClockSleep(1000);
  // The loop sleeps in whole seconds, so it sees the flag at 3000. The file still holds only the
  // 2500 ms before the hang-up: 20000 samples, or 40000 bytes.
  EXPECT_EQ(Elapsed(host), 3000);
  ctx->RecordStop(ctx);
  std::ifstream file(ctx->RecordFile, std::ios::binary | std::ios::ate);
  EXPECT_EQ(int64_t(file.tellg()), 40000);  // 2.5 s
  // Once the caller has gone, a new recording is refused.
  EXPECT_EQ(ctx->RecordStart(ctx, "/record/late.pcm", 0), 0);
}

TEST(HostLine, SpeechFiles) {
  HostTestContext host;
  std::string dir = host.folder();
  ASSERT_EQ(system(("sox -n -r 8000 -b 16 -c 1 -e signed '" + dir + "/ok.wav' synth 0.5 sine 300 2>/dev/null").c_str()), 0);
  ASSERT_EQ(system(("sox -n -r 44100 -b 16 -c 1 -e signed '" + dir + "/cd.wav' synth 0.5 sine 300 2>/dev/null").c_str()), 0);
  ASSERT_EQ(system(("sox -n -r 8000 -b 16 -c 2 -e signed '" + dir + "/stereo.wav' synth 0.5 sine 300 2>/dev/null").c_str()), 0);
  { std::ofstream(dir + "/raw.pcm", std::ios::binary) << std::string(1001, '\x01'); }
  {
    // The data size field is 4 bytes little-endian, followed by a "data" tag with no "fmt " chunk,
    // so the loader has no format to check.
    const char riff[] = "RIFF\x04\0\0\0WAVEdata";  // a data chunk without a format chunk
    std::ofstream(dir + "/bad.wav", std::ios::binary) << std::string(riff, sizeof riff - 1);
  }
  // ok.wav gives 4000 samples: 0.5 s at 8 kHz mono. The 44.1 kHz and the stereo file are refused.
  // The 1001-byte raw file gives 500 samples, so the odd byte is dropped.
  struct Case {
    const char* file;
    int ok;
    size_t samples;
  } cases[] = {
      {"ok.wav", 1, 4000}, {"cd.wav", 0, 0},   {"stereo.wav", 0, 0},
      {"raw.pcm", 1, 500}, {"bad.wav", 0, 0},  {"missing.pcm", 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> samples;
    std::string error;
    EXPECT_EQ(HostSpeechLoad(dir + "/" + c.file, &samples, &error), c.ok) << c.file;
    if (c.ok) EXPECT_EQ(samples.size(), c.samples) << c.file;
    else EXPECT_FALSE(error.empty()) << c.file;
  }
}

TEST(HostLine, CallOutcomesFromTheScript) {
  HostCallSetup setup = HostTestContext::DefaultSetup();
  // As the expected cases trace, each outcome's last value is its set-up time in ms. A failed
  // outcome reports its code, and a true third value gives ConnectAbort -1.
  setup.line.calls = {{false, 0x3491, false, 5000}, {true, 0, false, 1000}};
  setup.line.connects = {{false, 0x34A2, false, 30000}, {false, 0x3490, true, 2000}, {true, 0, false, 500},
                         {true, 0, false, 25000}, {true, 0, false, 20000}};
  HostTestContext host(setup);
  DialogContext* ctx = host.ctx();
  struct Case {
    bool connect;
    int result;
    uint32_t reason;
    int32_t abort;
    int64_t at;
  } cases[] = {
      {false, 0, 0x3491, 0, 5000},
      {false, 1, 0, 0, 6000},
      {false, 1, 0, 0, 8000},     // no outcome left: connected after the default set-up
      // An outcome that comes after the set-up time-out of 20 s is never
      // reached: the line gives up at the time-out.
      {true, 0, 0x3490, 0, 28000},
      {true, 0, 0x3490, -1, 30000},
      {true, 1, 0, 0, 30500},
      {true, 0, 0x3490, 0, 50500},  // a party that would answer after 25 s
      {true, 1, 0, 0, 70500},       // one that answers at the time-out itself
      {true, 1, 0, 0, 72500},
  };
  for (const Case& c : cases) {
    if (c.connect) {
      EXPECT_EQ(ctx->ConnectTo(ctx, "0302222", 0, 20), c.result);
      if (!c.result) {
        EXPECT_EQ(ctx->ConnectResult, c.reason);
      }
      EXPECT_EQ(ctx->ConnectAbort, c.abort);
    } else {
      EXPECT_EQ(ctx->MakeCall(ctx, 0, "0301111", 0), c.result);
      EXPECT_EQ(ctx->CallResult, c.reason);
    }
    EXPECT_EQ(Elapsed(host), c.at);
  }
  const std::vector<std::string> transcript = host.Transcript();
  // The time-out at 50500 is logged exactly once.
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(),
                       "12:00:50.500 connect failed 0x3490: set-up timed out after 20 s"), 1);
  ctx->RejectCall(ctx);
  EXPECT_EQ(ctx->HangupFlag, 1);
}

// A call to no number is refused by the line at once, whatever the script
// holds for the next call; the scripted outcome stays for that call.
TEST(HostLine, ACallToAnEmptyNumberFails) {
  HostCallSetup setup = HostTestContext::DefaultSetup();
  setup.line.calls = {{true, 0, false, 1000}};
  setup.line.connects = {{true, 0, false, 1000}};
  HostTestContext host(setup);
  DialogContext* ctx = host.ctx();
  for (const char* number : {"", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(ctx->MakeCall(ctx, 0, number, 0), 0);
    EXPECT_EQ(ctx->CallResult, 0x349Cu);
    EXPECT_EQ(ctx->ConnectTo(ctx, number, 0, 20), 0);
    EXPECT_EQ(ctx->ConnectResult, 0x349Cu);
    EXPECT_EQ(ctx->ConnectAbort, 0);
  }
  EXPECT_EQ(Elapsed(host), 0);
  EXPECT_EQ(ctx->MakeCall(ctx, 0, "0301111", 0), 1);
  EXPECT_EQ(ctx->ConnectTo(ctx, "0302222", 0, 20), 1);
  EXPECT_EQ(Elapsed(host), 2000);
  ctx->RejectCall(ctx);
}

TEST(HostLine, ServicesOfLaterIssuesAnswerAsAHostWithoutThem) {
  HostTestContext host;
  DialogContext* ctx = host.ctx();
  // The mail calls build and free messages without error. Only null message pointers are refused
  // with 0.
  MailMessage* mail = ctx->MailCreate(nullptr, nullptr, "Betreff");
  ASSERT_NE(mail, nullptr);
  EXPECT_STREQ(mail->Subject, "Betreff");
  EXPECT_GT(ctx->MailAddPart(mail, 0, "multipart/mixed", nullptr, MAILPART_TEXT), 0);
  EXPECT_GT(ctx->MailAddPart(mail, 1, "application/pdf", "/nonexistent.pdf", MAILPART_FILE), 0);
  mail->Recipient = "a@example.org";
  ctx->MailSend(mail, 0, 0);
  ctx->MailFree(mail);
  MailMessage* bare = ctx->MailCreate(nullptr, nullptr, nullptr);
  ASSERT_NE(bare, nullptr);
  ctx->MailFree(bare);
  EXPECT_EQ(ctx->MailAddPart(nullptr, 0, "text/plain", "x", 0), 0);
  EXPECT_EQ(ctx->MailSend(nullptr, 0, 0), 0);
  int pages = 7;
  // Fax conversion is refused, and the page count is reset from 7 to 0, not left as it was.
  EXPECT_EQ(ctx->FaxConvertDocument("x", 1, "/fax.out/a", FAXDOC_PDF, &pages), 0);
  EXPECT_EQ(pages, 0);
  EXPECT_EQ(ctx->FaxConvertReceived(0, "/fax.in/a", FAXDOC_PDF | FAXDOC_TIF, nullptr), 0);
  EXPECT_EQ(ctx->FaxCreateReport(nullptr, nullptr, 0, "/fax.out/a.pdf"), 0);
  EXPECT_EQ(ctx->FaxPrintReceived(0, "lp", "Fax"), 0);
  // With no document, SendFax fails and sets CallResult to the fax procedure error.
  EXPECT_EQ(ctx->SendFax(ctx, "0303333", 0, nullptr), 0);  // nothing to send
  EXPECT_EQ(ctx->CallResult, uint32_t(REASON_FAX_PROCEDURE_ERROR));
  EXPECT_EQ(ctx->DirOpen(ctx), 1);  // the directory table of the database, empty here
  char out[8] = "keep";
  EXPECT_EQ(ctx->DirGetAttribute(ctx, "S-1-5-21-1", "mail", out, sizeof out), 0);
  // On a miss the output buffer is emptied, and a null buffer with size 0 is accepted.
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ctx->DirGetAttribute(ctx, "S-1-5-21-1", "mail", nullptr, 0), 0);
  char slots[kDirSidSlotSize];
  EXPECT_EQ(ctx->DirSearch(ctx, slots, 1, "mail", "a@example.org"), 0);
  void* packet = ctx->HostAlloc(kRequestPacketSize);
  ASSERT_NE(packet, nullptr);
  // Byte 1847 of a fresh packet is checked to be zero.
  EXPECT_EQ(static_cast<unsigned char*>(packet)[1847], 0);  // zeroed
  ctx->SubmitRequest("test", "txpage.kvd", static_cast<RequestPacket*>(packet));  // taken over and freed
  ctx->SubmitRequest("test", "txpage.kvd", nullptr);
  // The copy keeps a byte above 127 unchanged, and a null source gives an empty string rather than
  // a null pointer.
  char* copy = ctx->HostStrDup("M\xE4rz");
  EXPECT_STREQ(copy, "M\xE4rz");
  EXPECT_STREQ(ctx->HostStrDup(nullptr), "");
}

TEST(HostLine, DeclareVersion) {
  HostTestContext host;
  DialogContext* ctx = host.ctx();
  struct Case {
    int version, size, result;
  } cases[] = {{25, kDialogContextSize, 1}, {24, kDialogContextSize, 0},
               {25, kDialogContextSize - 4, 0}, {26, kDialogContextSize + 8, 0}};
  // Only version 25 with exactly kDialogContextSize is accepted. HostDialogDeclared still reports
  // whatever was declared, even when it was refused.
  for (const Case& c : cases) {
    EXPECT_EQ(ctx->DeclareVersion(ctx, c.version, c.size), c.result);
    int version = 0, size = 0;
    HostDialogDeclared(host.dialog(), &version, &size);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(size, c.size);
  }
}

}  // namespace

namespace {

// A real thread that a dialog waits for in virtual steps still gets to run.
TEST(HostLine, ARealThreadFinishesWhileADialogWaitsInSteps) {
  HostTestContext host;
  std::atomic<int> done{0};
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    done = 1;
  });
  int64_t start = HostDialogNowMs(host.dialog());
  while (!done && HostDialogNowMs(host.dialog()) - start < 5000) ClockSleep(10);  // up to 500 steps
  worker.join();
  EXPECT_EQ(done.load(), 1);
  EXPECT_LT(HostDialogNowMs(host.dialog()) - start, 5000);
}

}  // namespace

namespace {

// A dialog in real time (as `serve` runs them): pauses, waits and the
// recording follow the real clock, also after the plug-in has spent time on
// its own work between two host calls.
TEST(HostLine, ARealTimeDialogKeepsRealTime) {
  HostCallSetup setup = HostTestContext::DefaultSetup();
  setup.virtualTime = false;
  setup.startMs = 0;  // now
  HostTestContext host(setup);
  DialogContext* ctx = host.ctx();
  // This real sleep passes without any host call, yet it must count, like any other time, in what
  // follows.
  ClockRealSleep(200);  // the plug-in's own work before the first host call
  ASSERT_EQ(ctx->RecordStart(ctx, "/record/real.pcm", 0), 1);
  ctx->SilenceMs = 0;
  ClockSleep(300);
  // The recording began with no caller audio, so 300 ms of waiting yields at least 290 ms of
  // silence.
  EXPECT_GE(ctx->SilenceMs, 290);
  ClockRealSleep(200);
  ASSERT_EQ(ctx->RecordStop(ctx), 1);
  struct stat st {};
  ASSERT_EQ(stat(ctx->RecordFile, &st), 0);
  // 300 ms of ClockSleep and 200 ms of real sleep make 500 ms. At 8 kHz with 2 bytes per sample
  // that is 16 bytes per millisecond, so at least 7840 bytes are expected. The upper bound of
  // 80000 bytes is 5 s.
  EXPECT_GE(st.st_size, 490 * 16) << "8 kHz 16-bit for the 500 ms recorded";
  EXPECT_LT(st.st_size, 5000 * 16);

  // A wait of 300 ms takes 300 ms, counted from when it begins.
  ClockRealSleep(400);
  const uint32_t start = ClockRealTickCount();
  // The 400 ms spent before this call must not shorten the wait: with no key typed, GetDigit still
  // takes at least 290 real ms.
  EXPECT_EQ(ctx->GetDigit(ctx, 300), 0);
  EXPECT_GE(ClockRealTickCount() - start, 290u);
  // The dialog's clock reads the real time.
  EXPECT_LE(std::abs(HostDialogNowMs(host.dialog()) - ClockNowMs()), 50);
}

}  // namespace

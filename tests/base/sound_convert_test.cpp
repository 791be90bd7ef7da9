/*
 * Tests the sound converter: resampling, peak scaling, output lengths, WAV header reading and
 * writing, refusals and failed writes. SoundResample is checked against a point-by-point model.
 * Files are written to a scratch folder and converted with ConvertSoundFile. Its format numbers
 * carry the rate in kHz in the low byte, as the 11025 Hz case shows. Several tests use the sox,
 * soxi and mpg123 tools to build sources and check results.
 */
#include "soundconv.h"

#include <gtest/gtest.h>

#include <random>

#include "codec.h"
#include "sound_testutil.h"
#include "wav.h"

using namespace soundtest;

namespace {

// The interpolation written point by point, as plainly as it reads.
std::vector<int16_t> ResampleByPoints(const std::vector<int16_t>& s, int M, int L, size_t n) {
  // Splits each input interval into L points starting at the left sample, stepping by the
  // difference divided by L (truncated toward zero). Every run of M points is averaged into one
  // output, so the output rate is L/M of the input. It stops at n outputs, and an unfinished run
  // at the end is dropped.
  std::vector<int16_t> out;
  int acc = 0, points = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    int v = s[i];
    // Truncated step: for 1 to 255 a difference of 254 gives d = 0, so the points never climb
    // toward the next sample.
    int d = (s[i + 1] - s[i]) / L;
    for (int j = 0; j < L; ++j) {
      if (out.size() == n) return out;
      acc += v;
      if (++points == M) {
        out.push_back(int16_t(acc / M));
        acc = 0;
        points = 0;
      }
      v += d;
    }
  }
  return out;
}

// Each test gets its own scratch folder; PutPcm writes 16-bit samples there and returns the path.
class Convert : public ::testing::Test {
 protected:
  void SetUp() override { dir = ScratchDir(); }
  std::string Path(const std::string& name) { return dir + "/" + name; }
  std::string PutPcm(const std::string& name, const std::vector<int16_t>& s) {
    WriteFile(Path(name), Pcm16Bytes(s));
    return Path(name);
  }
  std::string dir;
};

// Period is counted in samples: a period of 20 at 8 kHz is 400 Hz.
std::vector<int16_t> Sine(size_t count, int amplitude, int period) {
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i) s[i] = int16_t(amplitude * sin(2 * M_PI * double(i) / period));
  return s;
}

}  // namespace

TEST(SoundResample, MatchesThePointByPointInterpolation) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<int16_t> noise(1001);
  for (auto& v : noise) v = int16_t(sample(rng));
  std::vector<int16_t> ramp(1001);
  // A ramp rising 65 per sample from -32768, to show how the truncated steps drift.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int16_t(-32768 + int(i) * 65);
  struct {
    int from, to;
  } rates[] = {{8, 16}, {16, 8}, {8, 11}, {11, 8}, {8, 44}, {44, 8}, {16, 22}, {22, 16},
               {3, 7},  {255, 1}, {1, 255}, {8, 48}};
  for (auto* src : {&noise, &ramp}) {
    for (auto& r : rates) {
      // One fewer than the scaled count: 1001 samples at 8 to 16 give n = 2001. The model makes
      // 1000 intervals of 16 points, or 2000 outputs, and the last position must repeat the last
      // value.
      size_t n = src->size() * size_t(r.to) / size_t(r.from) - 1;
      std::vector<int16_t> want = ResampleByPoints(*src, r.from, r.to, n);
      // Filled with 0x5555 so positions the resampler leaves unwritten show up.
      std::vector<int16_t> got(n, 0x5555);
      SoundResample(src->data(), src->size(), r.from, r.to, got.data(), n);
      ASSERT_LE(want.size(), n);
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << r.from << "->" << r.to << " at " << i;
      // Positions the interpolation does not reach repeat the last value.
      for (size_t i = want.size(); i < n; ++i)
        ASSERT_EQ(got[i], want.empty() ? src->back() : want.back()) << r.from << "->" << r.to;
    }
  }
}

TEST(SoundResample, EightToSixteenAveragesHalfIntervals) {
  const int16_t in[3] = {0, 1600, 0};
  int16_t out[5];
  // M = 8, L = 16: each input interval gives two outputs, each the mean of eight points.
  SoundResample(in, 3, 8, 16, out, 5);
  // Points of interval 0: 0, 100 ... 1500; of interval 1: 1600, 1500 ... 100.
  const int16_t want[5] = {350, 1150, 1250, 450, 450};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST_F(Convert, RawToALawWithAndWithoutHeader) {
  std::vector<int16_t> s = Sine(8000, 30000, 40);
  std::string src = PutPcm("msg.pcm", s);
  ASSERT_EQ(ConvertSoundFile(Path("msg.al").c_str(), 0x208, src.c_str(), 0x108), 1);
  auto raw = ReadFile(Path("msg.al"));
  // 8000 samples in, 7999 out: a conversion yields one sample fewer than the input, since the last
  // sample has no following one to interpolate toward.
  ASSERT_EQ(raw.size(), 7999u);
  for (size_t i = 0; i < raw.size(); ++i) ASSERT_EQ(raw[i], ALawEncode(s[i])) << i;

  // The upper-case .WAV name still gets the 44-byte header.
  ASSERT_EQ(ConvertSoundFile(Path("msg.WAV").c_str(), 0x208, src.c_str(), 0x108), 1);
  auto wav = ReadFile(Path("msg.WAV"));
  ASSERT_EQ(wav.size(), 44u + 7999u);
  EXPECT_EQ(Le16(wav, 20), 6);        // A-law
  EXPECT_EQ(Le16(wav, 22), 1);        // channels
  EXPECT_EQ(Le32(wav, 24), 8000u);    // rate
  EXPECT_EQ(Le32(wav, 28), 8000u);    // bytes a second
  EXPECT_EQ(Le16(wav, 32), 1);        // block align
  EXPECT_EQ(Le16(wav, 34), 8);        // bits
  EXPECT_EQ(Le32(wav, 40), 7999u);    // data size
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), wav.begin() + 44));
  // An outside reader (soxi) must agree on the length, encoding and rate.
  for (auto [opt, want] : {std::pair{"-s", "7999\n"}, {"-e", "A-law\n"}, {"-r", "8000\n"}})
    EXPECT_EQ(RunCommand(std::string("soxi ") + opt + " " + Path("msg.WAV")), want) << opt;
}

// Peaks below 28000 are raised to 28000 and larger ones are left alone. Each case also loses its
// last sample.
TEST_F(Convert, PeakScaling) {
  struct {
    const char* name;
    std::vector<int16_t> in, out;  // out: all samples but the last
  } cases[] = {
      {"peak 14000 doubled", {14000, -7000, 1, 0}, {28000, -14000, 2}},
      {"negative peak", {-14000, 7001, -3, 0}, {-28000, 14002, -6}},
      {"truncates toward zero", {3, 1, -1, -2}, {28000, 9333, -9333}},
      {"peak 27999 scaled", {27999, 27998, 0}, {28000, 27998}},
      {"peak 28000 kept", {28000, -5, 0}, {28000, -5}},
      {"peak 30000 kept", {1000, 30000, 0}, {1000, 30000}},
      {"-32768 not scaled", {100, -32768, 0}, {100, -32768}},
      {"silence kept", {0, 0, 0}, {0, 0}},
  };
  for (auto& c : cases) {
    std::string src = PutPcm("in.raw", c.in);
    ASSERT_EQ(ConvertSoundFile(Path("out.raw").c_str(), 0x108, src.c_str(), 0x108), 1) << c.name;
    EXPECT_EQ(Pcm16Samples(ReadFile(Path("out.raw"))), c.out) << c.name;
  }
}

TEST_F(Convert, OutputLengths) {
  struct {
    SoundFormat src, dst;
    size_t inBytes, outBytes;
  } cases[] = {
      {0x108, 0x110, 16000, 2 * 15999},  // up: one fewer than twice
      {0x110, 0x108, 32000, 2 * 7999},
      {0x108, 0x10B, 16000, 2 * 10999},
      {0x108, 0x208, 2, 0},              // one sample: nothing left to write
      {0x110, 0x108, 2, 0},              // one sample, lower rate: no output either
      {0x108, 0x108, 7, 2 * 2},          // a trailing odd byte is no sample
      {0x108, 0x508, 8, 4 * 3},
      {0x508, 0x108, 16, 2 * 3},
      {0x208, 0x308, 10, 9},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> in(c.inBytes, 0x11);
    WriteFile(Path("in.raw"), in);
    ASSERT_EQ(ConvertSoundFile(Path("out.raw").c_str(), c.dst, Path("in.raw").c_str(), c.src), 1)
        << std::hex << c.src << "->" << c.dst;
    EXPECT_EQ(ReadFile(Path("out.raw")).size(), c.outBytes) << std::hex << c.src << "->" << c.dst;
  }
}

TEST_F(Convert, WavSourceIsReadByItsHeader) {
  int st = 0;
  // An A-law file given as 0x108: its header holds. The codes hold the
  // loudest one, so nothing is scaled and the data comes back as it was.
  std::vector<uint8_t> codes(4000);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t(i * 37 % 256);
  // Per the test's note, this code is the loudest one, so no scaling happens and the codes come
  // back unchanged.
  codes[100] = 0xAA;
  WriteFile(Path("codes.al"), codes);
  RunCommand("sox -D -t raw -r 8000 -c 1 -e a-law " + Path("codes.al") + " " + Path("alaw.wav"),
             &st);
  ASSERT_EQ(st, 0);
  uint64_t off = 0, bytes = 0;
  // The header's own format wins over the 0x108 given with the file.
  ASSERT_EQ(ReadWavHeader(Path("alaw.wav").c_str(), &off, &bytes), 0x208);
  ASSERT_EQ(ConvertSoundFile(Path("a.raw").c_str(), 0x208, Path("alaw.wav").c_str(), 0x108), 1);
  auto out = ReadFile(Path("a.raw"));
  ASSERT_EQ(out.size(), codes.size() - 1);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), codes.begin()));

  // A LIST chunk behind the data is not sound.
  RunCommand("sox -D -n -r 16000 -c 1 -b 16 -e signed " + Path("pcm.wav") + " synth 0.5 sine 300",
             &st);
  ASSERT_EQ(st, 0);
  auto pcm = ReadFile(Path("pcm.wav"));
  std::vector<uint8_t> list = {'L', 'I', 'S', 'T', 6, 0, 0, 0, 'I', 'N', 'F', 'O', 'x', 'y'};
  pcm.insert(pcm.end(), list.begin(), list.end());
  // The RIFF size field at offset 4 is rewritten little-endian to cover the appended chunk, so the
  // file stays consistent.
  uint32_t riff = uint32_t(pcm.size() - 8);
  for (int i = 0; i < 4; ++i) pcm[4 + size_t(i)] = uint8_t(riff >> (8 * i));
  WriteFile(Path("list.wav"), pcm);
  ASSERT_EQ(ConvertSoundFile(Path("l.raw").c_str(), 0x108, Path("list.wav").c_str(), 0), 1);
  // 0.5 s at 16 kHz is 8000 samples, 4000 at 8 kHz, minus the final one; the LIST bytes add
  // nothing.
  EXPECT_EQ(ReadFile(Path("l.raw")).size(), 2u * (4000 - 1));

  // A stereo 11025 Hz file reads as rate byte 11 and comes out at 11000.
  RunCommand("sox -D -n -r 11025 -c 2 -b 16 -e signed " + Path("st.wav") + " synth 1 sine 300",
             &st);
  ASSERT_EQ(ConvertSoundFile(Path("st-out.wav").c_str(), 0x10B, Path("st.wav").c_str(), 0), 1);
  // 11025 frames at rate byte 11 stay at 11, minus one sample: 11024, mixed down to one channel.
  for (auto [opt, want] : {std::pair{"-r", "11000\n"}, {"-c", "1\n"}, {"-s", "11024\n"}})
    EXPECT_EQ(RunCommand(std::string("soxi ") + opt + " " + Path("st-out.wav")), want) << opt;
}

TEST_F(Convert, QueriesAndFailures) {
  // With null paths the call only asks whether the pair of formats can be converted: 0x608 has no
  // reader and 0x708 no writer.
  EXPECT_EQ(ConvertSoundFile(nullptr, 0x208, nullptr, 0x108), 1);
  EXPECT_EQ(ConvertSoundFile(nullptr, 0x208, nullptr, 0x608), 0);
  EXPECT_EQ(ConvertSoundFile(nullptr, 0x708, nullptr, 0x108), 0);
  EXPECT_EQ(ConvertSoundFile(nullptr, 0x610, nullptr, 0x108), 1);

  std::string good = PutPcm("good.raw", Sine(800, 20000, 20));
  WriteFile(Path("empty.raw"), {});
  WriteFile(Path("one-byte.raw"), {0x12});
  WriteFile(Path("not-riff.wav"), std::vector<uint8_t>(100, 0));
  struct {
    const char* name;
    std::string src;
    SoundFormat srcFormat, dstFormat;
    std::string dst;
  } cases[] = {
      {"missing source", Path("none.raw"), 0x108, 0x208, Path("o1.raw")},
      {"empty source", Path("empty.raw"), 0x108, 0x208, Path("o2.raw")},
      {"less than a sample", Path("one-byte.raw"), 0x108, 0x208, Path("o3.raw")},
      {"source rate 0", good, 0x100, 0x208, Path("o4.raw")},
      {"destination rate 0", good, 0x108, 0x200, Path("o5.raw")},
      {"no reader", good, 0x608, 0x208, Path("o6.raw")},
      {"no writer", good, 0x108, 0x708, Path("o7.raw")},
      {"raw source given as format 0", good, 0, 0x208, Path("o8.raw")},
      {"wav without RIFF header", Path("not-riff.wav"), 0x108, 0x208, Path("o9.raw")},
      {"folder missing", good, 0x108, 0x208, Path("no/such/dir/o.raw")},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ConvertSoundFile(c.dst.c_str(), c.dstFormat, c.src.c_str(), c.srcFormat), 0)
        << c.name;
    // Every failure leaves no destination file behind.
    EXPECT_FALSE(FileExists(c.dst)) << c.name;
  }
}

TEST_F(Convert, WriteErrorIsAFailure) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string src = PutPcm("in.raw", Sine(8000, 20000, 20));
  EXPECT_EQ(ConvertSoundFile("/dev/full", 0x208, src.c_str(), 0x108), 0);
  // A write error on a device is a failure, but the device itself is not removed.
  EXPECT_TRUE(FileExists("/dev/full"));
}

// A failed write of a regular file removes what was written of it.
TEST_F(Convert, FailedWriteOfARegularFileLeavesNoPartialFile) {
  std::string src = PutPcm("in.raw", Sine(8000, 20000, 20));
  for (const char* name : {"out.raw", "out.wav"}) {
    std::string dst = Path(name);
    // The size limit makes writes beyond 1 KiB fail partway through the output.
    EXPECT_EQ(WithFileSizeLimit(1024, [&] {
                return ConvertSoundFile(dst.c_str(), 0x208, src.c_str(), 0x108) == 0 ? 0 : 1;
              }),
              0)
        << name;
    EXPECT_FALSE(FileExists(dst)) << name;
  }
}

// 1 kHz up to 255 kHz would need gigabytes: refused, not attempted.
TEST_F(Convert, OversizedOutputIsRefused) {
  WriteFile(Path("big.raw"), std::vector<uint8_t>(9 << 20, 0x40));
  // 9 MiB at 0x101 is 4718592 samples; scaling by 255 would give about 1.2 billion samples, over 2
  // GB, so the call fails before writing.
  EXPECT_EQ(ConvertSoundFile(Path("big.out").c_str(), 0x1FF, Path("big.raw").c_str(), 0x101), 0);
  EXPECT_FALSE(FileExists(Path("big.out")));
}

TEST_F(Convert, VoiceMessageToMp3PlaysInMpg123) {
  // 16000 samples of 400 Hz at 8 kHz, converted up to 16 kHz MP3.
  std::string src = PutPcm("msg.pcm", Sine(16000, 12000, 20));  // 2 s at 8 kHz, 400 Hz
  for (const char* name : {"msg.mp3", "msg-mp3.wav"}) {
    ASSERT_EQ(ConvertSoundFile(Path(name).c_str(), 0x610, src.c_str(), 0x108), 1) << name;
  }
  int st = 0;
  std::string out = RunCommand("mpg123 -q -s " + Path("msg.mp3") + " 2>/dev/null", &st);
  ASSERT_EQ(st, 0);
  // 2 s at 16 kHz mono, give or take the encoder's padding.
  size_t samples = out.size() / 2;
  // 16000 samples at twice the rate gives 31999, plus up to two 1152-sample frames of encoder
  // padding.
  EXPECT_GE(samples, 31999u);
  EXPECT_LE(samples, 31999u + 2 * 1152u);
  EXPECT_EQ(RunCommand("soxi -r " + Path("msg.mp3")), "16000\n");
  EXPECT_EQ(RunCommand("soxi -c " + Path("msg.mp3")), "1\n");

  // The ".wav" name puts the 44-byte header, tag 0, before the same stream.
  auto mp3 = ReadFile(Path("msg.mp3"));
  auto wav = ReadFile(Path("msg-mp3.wav"));
  // The WAV form is the same MP3 bytes behind a 44-byte header with tag 0, 8 bits and a data size
  // equal to the stream length.
  ASSERT_EQ(wav.size(), mp3.size() + 44);
  EXPECT_EQ(Le16(wav, 20), 0);
  EXPECT_EQ(Le16(wav, 34), 8);
  EXPECT_EQ(Le32(wav, 24), 16000u);
  EXPECT_EQ(Le32(wav, 40), uint32_t(mp3.size()));
  EXPECT_TRUE(std::equal(mp3.begin(), mp3.end(), wav.begin() + 44));
}

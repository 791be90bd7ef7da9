/*
 * Tests EncodeMp3, which turns 16-bit samples of a SoundFormat into an MP3 buffer the caller
 * releases with free and reports its size through an out-parameter. ParseFrame walks the frame
 * headers of the result and Tone builds sine input per channel. The tests cover refusals, a bare
 * frame stream checked by decoding with the mpg123 tool, the missing-library path through
 * Mp3SetLibraryPath in a death-test child, and identical output from concurrent threads.
 */
#include "mp3.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "sound_testutil.h"

using namespace soundtest;

namespace {

// What ParseFrame takes from a header: the rate after the version shift, whether the channel mode
// is mono, and the frame length in bytes with padding.
struct Frame {
  int rate;      // Hz
  bool mono;
  size_t length; // bytes
};

// The header of the MPEG audio layer III frame at p, or false.
bool ParseFrame(const uint8_t* p, size_t avail, Frame* f) {
  if (avail < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  int version = (p[1] >> 3) & 3;  // 0 MPEG 2.5, 2 MPEG 2, 3 MPEG 1
  int layer = (p[1] >> 1) & 3;    // 1 layer III
  int bitIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3, pad = (p[2] >> 1) & 1;
  // Rejects the reserved version, every layer but III, and indexes without a table entry: bitIndex
  // 15 would run past the 15-entry tables and rateIndex 3 past rates.
  if (version == 1 || layer != 1 || bitIndex == 0 || bitIndex == 15 || rateIndex == 3)
    return false;
  static const int kbpsV1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int kbpsV2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const int rates[] = {44100, 48000, 32000};
  // MPEG 2 halves and MPEG 2.5 quarters the base rate, so index 0 gives 44100, 22050 or 11025 Hz.
  int rate = rates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  int kbps = version == 3 ? kbpsV1[bitIndex] : kbpsV2[bitIndex];
  f->rate = rate;
  f->mono = (p[3] >> 6) == 3;
  // For example MPEG 2 at 32 kbps and 16000 Hz gives 72 * 32000 / 16000 = 144 bytes, plus one when
  // the padding bit is set.
  f->length = size_t((version == 3 ? 144 : 72) * kbps * 1000 / rate + pad);
  return true;
}

std::vector<int16_t> Tone(size_t frames, int channels, double hz, int rate) {
  std::vector<int16_t> s(frames * size_t(channels));
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = int16_t(10000 * sin(2 * M_PI * hz * double(i / size_t(channels)) / rate));
  return s;
}

using Buffer = std::unique_ptr<uint8_t, decltype(&free)>;

}  // namespace

TEST(Mp3, RefusesWhatItCannotEncode) {
  std::vector<int16_t> pcm(1000, 0);
  struct {
    const char* name;
    const int16_t* pcm;
    SoundFormat format;
    uint32_t samples;
  } cases[] = {
      {"no buffer", nullptr, 0x110, 1000}, {"no samples", pcm.data(), 0x110, 0},
      {"A-law", pcm.data(), 0x208, 1000},  {"MP3", pcm.data(), 0x610, 1000},
      {"encoding 0", pcm.data(), 0x010, 1000},
  };
  for (auto& c : cases) {
    // Preset to 99 so the test sees EncodeMp3 set the size to 0 when it refuses.
    uint32_t bytes = 99;
    Buffer out(EncodeMp3(c.pcm, c.format, c.samples, &bytes), free);
    EXPECT_FALSE(out) << c.name;
    EXPECT_EQ(bytes, 0u) << c.name;
  }
}

// A bare stream of layer III frames from the first byte to the last, at the
// rate and channel count of the input, that mpg123 decodes back to about as
// many samples.
TEST(Mp3, BareFrameStreamAtTheInputRate) {
  struct {
    SoundFormat format;
    int rate;
    bool mono;
  } cases[] = {{0x110, 16000, true},  {0x108, 8000, true},   {0x10B, 11025, true},
               {0x116, 22050, true},  {0x12C, 44100, true},  {0x130, 48000, true},
               {0x510, 16000, false}, {0x52C, 44100, false}};
  std::string dir = ScratchDir();
  for (auto& c : cases) {
    int channels = c.mono ? 1 : 2;
    uint32_t frames = uint32_t(c.rate);  // one second
    std::vector<int16_t> pcm = Tone(frames, channels, 440, c.rate);
    uint32_t bytes = 0;
    Buffer out(EncodeMp3(pcm.data(), c.format, frames, &bytes), free);
    ASSERT_TRUE(out) << std::hex << c.format;
    std::vector<uint8_t> mp3(out.get(), out.get() + bytes);
    size_t at = 0, count = 0;
    Frame f;
    // Steps by each header's length; bytes that are not a valid header end the walk, and the check
    // after the loop demands that it end exactly at the last byte.
    while (at < mp3.size() && ParseFrame(mp3.data() + at, mp3.size() - at, &f)) {
      EXPECT_EQ(f.rate, c.rate) << std::hex << c.format << " frame " << count;
      EXPECT_EQ(f.mono, c.mono) << std::hex << c.format << " frame " << count;
      at += f.length;
      ++count;
    }
    EXPECT_EQ(at, mp3.size()) << std::hex << c.format << ": not frames from end to end";
    for (const char* tag : {"Xing", "Info", "ID3", "TAG"})
      EXPECT_EQ(std::search(mp3.begin(), mp3.end(), tag, tag + strlen(tag)), mp3.end())
          << std::hex << c.format << " holds " << tag;

    std::string path = dir + "/tone.mp3";
    WriteFile(path, mp3);
    int st = 0;
    std::string decoded = RunCommand("mpg123 -q -s " + path + " 2>/dev/null", &st);
    ASSERT_EQ(st, 0) << std::hex << c.format;
    // Two bytes per decoded sample; the decoder may return up to 3 * 1152 = 3456 more samples per
    // channel than were encoded, never fewer.
    size_t got = decoded.size() / 2 / size_t(channels);
    EXPECT_GE(got, frames) << std::hex << c.format;
    EXPECT_LE(got, frames + 3 * 1152) << std::hex << c.format;
  }
}

// Without the library, or with a library in its place that is not LAME,
// there is no encoder: the caller's "codec missing" path.
TEST(Mp3, MissingCodecGivesNone) {
  std::string dir = ScratchDir();
  int st = 0;
  // A copy of zlib under the LAME file name gives a library that loads but is not LAME.
  RunCommand("cp " KOVA_MULTIARCH_LIBDIR "/libz.so.1 " + dir + "/libmp3lame.so.0", &st);
  ASSERT_EQ(st, 0);
  // In threadsafe style the child re-runs the binary, so Mp3SetLibraryPath changes the path only
  // in that child, and _exit hands the outcome back as its exit code.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::string path : {dir + "/libmp3lame.so.0", dir + "/missing.so"}) {
    EXPECT_EXIT(
        {
          Mp3SetLibraryPath(path.c_str());
          std::vector<int16_t> pcm(16000, 100);
          uint32_t bytes = 7;
          uint8_t* out = EncodeMp3(pcm.data(), 0x110, 16000, &bytes);
          _exit(out == nullptr && bytes == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << path;
  }
}

// Call threads encode at the same time; each gets the stream it would get
// alone.
TEST(Mp3, ThreadsEncodeAtOnce) {
  std::vector<int16_t> pcm = Tone(8000, 1, 300, 16000);
  uint32_t aloneBytes = 0;
  Buffer alone(EncodeMp3(pcm.data(), 0x110, 8000, &aloneBytes), free);
  ASSERT_TRUE(alone);
  std::vector<std::vector<uint8_t>> got(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of got, which is not resized while they run; a failed
  // encode leaves it empty and fails the comparison.
  for (auto& g : got)
    threads.emplace_back([&pcm, &g] {
      uint32_t bytes = 0;
      Buffer out(EncodeMp3(pcm.data(), 0x110, 8000, &bytes), free);
      if (out) g.assign(out.get(), out.get() + bytes);
    });
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, std::vector<uint8_t>(alone.get(), alone.get() + aloneBytes));
}

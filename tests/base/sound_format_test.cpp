/*
 * Table-driven tests of the sample codecs. GetSampleReader and GetSampleWriter return a per-sample
 * function for a SoundFormat and report its byte size, SoundSampleCount turns bytes into samples,
 * and ConvertSamples feeds a source reader into a destination writer. As the cases show, a
 * format's high byte picks the encoding (1 16-bit PCM, 2 A-law, 3 mu-law, 4 bit-reversed A-law, 5
 * stereo 16-bit, 6 MP3) and its low byte holds the rate.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "codec.h"
#include "sound.h"

TEST(SoundFormat, ReadersAndWritersByEncoding) {
  struct {
    SoundFormat format;
    bool reader, writer;
    int size;  // sample size of the writer (and of the reader when it exists)
  } cases[] = {
      {0x108, true, true, 2},  {0x208, true, true, 1},   {0x308, true, true, 1},
      {0x408, true, true, 1},  {0x508, true, true, 4},   {0x610, false, true, 2},
      {0x010, false, false, 0}, {0x708, false, false, 0}, {0xFF08, false, false, 0},
      {0x100, true, true, 2},  // the rate byte is not looked at
  };
  for (auto& c : cases) {
    // Both start at -1 so the test sees each getter write the size, 0 when nothing is found; the
    // reader size is checked only where a reader exists, since 0x610 has a writer but none.
    int rs = -1, ws = -1;
    EXPECT_EQ(GetSampleReader(c.format, &rs) != nullptr, c.reader) << std::hex << c.format;
    EXPECT_EQ(GetSampleWriter(c.format, &ws) != nullptr, c.writer) << std::hex << c.format;
    EXPECT_EQ(ws, c.size) << std::hex << c.format;
    if (c.reader) {
      EXPECT_EQ(rs, c.size) << std::hex << c.format;
    }
    EXPECT_EQ(GetSampleReader(c.format, nullptr) != nullptr, c.reader);
  }
}

TEST(SoundFormat, SampleValues) {
  struct {
    SoundFormat format;
    std::vector<uint8_t> bytes;
    int16_t value;
  } reads[] = {
      {0x108, {0x34, 0x12}, 0x1234},
      {0x108, {0x00, 0x80}, -32768},
      {0x208, {0xD5}, 8},
      {0x308, {0x00}, -32124},
      {0x408, {0xAB}, 8},                       // 0xD5 with its bits reversed
      {0x508, {3, 0, 0xFC, 0xFF}, -1},          // left 3, right -4: floor of -0.5
      {0x508, {0xFF, 0x7F, 0xFF, 0x7F}, 32767},
      {0x508, {0x00, 0x80, 0x00, 0x80}, -32768},
  };
  // The stereo reader takes two little-endian channels and returns the floor of their mean.
  for (auto& r : reads) {
    SampleReader reader = GetSampleReader(r.format, nullptr);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader(r.bytes.data()), r.value) << std::hex << r.format;
  }
  struct {
    SoundFormat format;
    int16_t value;
    std::vector<uint8_t> bytes;
  } writes[] = {
      {0x108, -2, {0xFE, 0xFF}},
      {0x208, 0, {0xD5}},
      {0x308, -32768, {0x02}},
      {0x408, 0, {0xAB}},
      {0x508, 0x1234, {0x34, 0x12, 0x34, 0x12}},
      {0x610, -32768, {0x00, 0x80}},
  };
  for (auto& w : writes) {
    SampleWriter writer = GetSampleWriter(w.format, nullptr);
    ASSERT_TRUE(writer);
    // Prefilled with 0xEE so a writer that writes past its sample size shows in the byte after it.
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    writer(out, w.value);
    EXPECT_EQ(std::vector<uint8_t>(out, out + w.bytes.size()), w.bytes) << std::hex << w.format;
    if (w.bytes.size() < 4) {
      EXPECT_EQ(out[w.bytes.size()], 0xEE);
    }
  }
}

TEST(SoundFormat, SampleCount) {
  struct {
    SoundFormat format;
    uint32_t bytes, samples;
  } cases[] = {{0x108, 16001, 8000}, {0x508, 16003, 4000}, {0x208, 16001, 16001},
               {0x408, 7, 7},        {0x610, 10, 10},      {0x0708, 5, 5}};
  // Whole samples only: 16001 bytes of 2-byte PCM give 8000 and 16003 bytes of 4-byte stereo give
  // 4000, while 1-byte encodings, MP3 and encoding 7 give the byte count itself.
  for (auto& c : cases) EXPECT_EQ(SoundSampleCount(c.format, c.bytes), c.samples);
}

TEST(SoundFormat, ConvertSamples) {
  const int16_t pcm[4] = {0, -1, 32767, -32768};
  struct {
    SoundFormat dst, src;
    int count;
    bool buffers;
    int result;
  } cases[] = {
      {0x210, 0x108, 4, true, 0},   // rates differ
      {0x208, 0x108, 0, true, 1},   // nothing to do
      {0x208, 0x608, 4, true, 0},   // no MP3 reader
      {0x708, 0x108, 4, true, 0},   // no writer
      {0x208, 0x108, 4, false, 1},  // only asks
      {0x608, 0x108, 4, false, 1},
  };
  // The source needs a reader and the destination a writer; the question-only case with
  // destination 0x608 passes because encoding 6 has a writer.
  for (auto& c : cases) {
    uint8_t out[16];
    EXPECT_EQ(ConvertSamples(c.buffers ? out : nullptr, c.dst, c.buffers ? pcm : nullptr, c.src,
                             c.count),
              c.result)
        << std::hex << c.dst << " " << c.src;
  }
  uint8_t alaw[4] = {};
  ASSERT_EQ(ConvertSamples(alaw, 0x208, pcm, 0x108, 4), 1);
  EXPECT_EQ(std::vector<uint8_t>(alaw, alaw + 4), (std::vector<uint8_t>{0xD5, 0x55, 0xAA, 0x2A}));
  uint8_t stereo[16] = {};
  // Each A-law byte is decoded once and written to both channels, so 0xD5 gives 8 on the left and
  // the right.
  ASSERT_EQ(ConvertSamples(stereo, 0x508, alaw, 0x208, 4), 1);
  const int16_t want[4] = {8, -8, 32256, -32256};
  for (int i = 0; i < 4; ++i) {
    int16_t l, r;
    memcpy(&l, stereo + 4 * i, 2);
    memcpy(&r, stereo + 4 * i + 2, 2);
    EXPECT_EQ(l, want[i]);
    EXPECT_EQ(r, want[i]);
  }
  uint8_t rev[4] = {}, mu[4] = {};
  ASSERT_EQ(ConvertSamples(rev, 0x408, alaw, 0x208, 4), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rev[i], BitReverse8(alaw[i]));
  // The expected bytes are the mu-law codes of the A-law-decoded values in want, not of pcm,
  // because every step passes through the decoded 16-bit value.
  ASSERT_EQ(ConvertSamples(mu, 0x308, rev, 0x408, 4), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(mu[i], MuLawEncode(want[i]));
}

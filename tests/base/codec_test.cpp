/*
 * Checks the A-law and mu-law coders and their bit reversal. It compares them against fixed
 * reference codes, round-trips all 65536 samples, and matches them byte for byte with Python's
 * audioop and sox run as external commands. It also checks that the shared tables from
 * CodecTablesGet agree with the per-sample functions, even when several threads build them at
 * once.
 */
#include "codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "sound_testutil.h"

using namespace soundtest;

TEST(Codec, ReferencePoints) {
  struct {
    int16_t sample;
    uint8_t alaw, mulaw;
  } enc[] = {
      {0, 0xD5, 0xFF},      {-1, 0x55, 0x7E},     {32767, 0xAA, 0x80},  {-32768, 0x2A, 0x02},
      {8, 0xD5, 0xFE},      {16, 0xD4, 0xFD},     {-30584, 0x28, 0x02}, {-30585, 0x28, 0x02},
      {30584, 0xA8, 0x82},
  };
  for (auto& c : enc) {
    EXPECT_EQ(ALawEncode(c.sample), c.alaw) << c.sample;
    EXPECT_EQ(MuLawEncode(c.sample), c.mulaw) << c.sample;
  }
  struct {
    uint8_t code;
    int16_t value;
  } alaw[] = {{0xD5, 8}, {0x55, -8}, {0xAA, 32256}, {0x2A, -32256}, {0xD4, 24}},
    mulaw[] = {{0xFF, 0}, {0x7F, 0}, {0x80, 32124}, {0x00, -32124}, {0x02, -30076}, {0xFE, 8}};
  for (auto& c : alaw) EXPECT_EQ(ALawDecode(c.code), c.value) << int(c.code);
  for (auto& c : mulaw) EXPECT_EQ(MuLawDecode(c.code), c.value) << int(c.code);
}

TEST(Codec, BitReverse) {
  struct {
    uint8_t in, out;
  } cases[] = {{0x00, 0x00}, {0x01, 0x80}, {0x80, 0x01}, {0xD5, 0xAB}, {0x0F, 0xF0},
               {0x12, 0x48}, {0xFF, 0xFF}};
  for (auto& c : cases) EXPECT_EQ(BitReverse8(c.in), c.out) << int(c.in);
  // Reversing twice must give every byte back, so the reversal is its own inverse.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(BitReverse8(BitReverse8(uint8_t(b))), b);
}

// Every sample comes back within the quantisation step of its segment, and
// the sign survives.
TEST(Codec, EverySampleRoundTripsWithinItsStep) {
  for (int i = -32768; i <= 32767; ++i) {
    int16_t s = int16_t(i);
    int a = ALawDecode(ALawEncode(s));
    int mag = i < 0 ? -i : i;
    // The step doubles with each bit above bit 8 of the magnitude. For 1000, the top bit is 9, so
    // the step is 16 << 1 = 32 and the allowed error is 32/2 + 8 = 24; below 512 the step stays
    // 16.
    int step = mag < 512 ? 16 : 16 << (31 - __builtin_clz(unsigned(mag)) - 8);
    ASSERT_LE(std::abs(a - i), step / 2 + 8) << "A-law " << i;
    ASSERT_EQ(a < 0, i < 0) << "A-law sign " << i;
    int u = MuLawDecode(MuLawEncode(s));
    // Past -30584 the encoder stops at its loudest written negative code, so all those samples
    // decode to the same value.
    if (i < -30584) {
      ASSERT_EQ(u, -30076) << "mu-law " << i;  // the codes 0x00 and 0x01 are never written
    } else {
      ASSERT_EQ(u < 0, i < 0) << "mu-law sign " << i;
      ASSERT_LE(std::abs(u - i), 1024) << "mu-law " << i;
    }
  }
}

TEST(Codec, MuLawNeverGivesTheTwoLoudestNegativeCodes) {
  for (int i = -32768; i <= 32767; ++i) {
    uint8_t c = MuLawEncode(int16_t(i));
    ASSERT_NE(c, 0x00) << i;
    ASSERT_NE(c, 0x01) << i;
  }
  EXPECT_EQ(MuLawDecode(MuLawEncode(-32768)), -30076);
}

// Whole-table comparison with independent G.711 coders: Python's audioop
// for the encoders (sox rounds before it encodes, G.711 truncates) and sox
// for the decoders. A-law is identical; mu-law is identical but for the
// codes 0x00 and 0x01, which this system writes as 0x02.
TEST(Codec, TablesMatchIndependentCoders) {
  std::string dir = ScratchDir();
  std::vector<int16_t> all;
  for (int i = -32768; i <= 32767; ++i) all.push_back(int16_t(i));
  // The samples are written in ascending order, so output byte i of each encoder belongs to sample
  // -32768 + i.
  WriteFile(dir + "/all.raw", Pcm16Bytes(all));
  std::vector<uint8_t> codes;
  for (int c = 0; c < 256; ++c) codes.push_back(uint8_t(c));
  WriteFile(dir + "/codes.raw", codes);
  int st = 0;
  RunCommand("python3 -W ignore -c \"import audioop,sys; d=open(sys.argv[1],'rb').read(); "
             "open(sys.argv[2],'wb').write(audioop.lin2alaw(d,2)); "
             "open(sys.argv[3],'wb').write(audioop.lin2ulaw(d,2))\" " +
                 dir + "/all.raw " + dir + "/enc-a-law.raw " + dir + "/enc-u-law.raw",
             &st);
  ASSERT_EQ(st, 0);
  // sox decodes each of the 256 codes to one 16-bit sample; -D turns off dithering so the decoded
  // values are exact.
  for (const char* e : {"a-law", "u-law"}) {
    RunCommand(std::string("sox -D -t raw -r 8000 -c 1 -e ") + e + " -b 8 " + dir +
                   "/codes.raw -t raw -e signed -b 16 " + dir + "/dec-" + e + ".raw",
               &st);
    ASSERT_EQ(st, 0);
  }
  const CodecTables& t = CodecTablesGet();
  auto alawEnc = ReadFile(dir + "/enc-a-law.raw");
  auto mulawEnc = ReadFile(dir + "/enc-u-law.raw");
  auto alawDec = Pcm16Samples(ReadFile(dir + "/dec-a-law.raw"));
  auto mulawDec = Pcm16Samples(ReadFile(dir + "/dec-u-law.raw"));
  ASSERT_EQ(alawEnc.size(), 65536u);
  ASSERT_EQ(mulawEnc.size(), 65536u);
  ASSERT_EQ(alawDec.size(), 256u);
  ASSERT_EQ(mulawDec.size(), 256u);
  for (size_t i = 0; i < 65536; ++i) {
    int16_t s = all[i];
    // The tables are indexed by the sample's bits read as unsigned, so 0 is index 0 and -1 is
    // index 65535.
    uint16_t index = uint16_t(s);
    ASSERT_EQ(ALawEncode(s), alawEnc[i]) << s;
    ASSERT_EQ(t.alawEncode[index], alawEnc[i]) << s;
    ASSERT_EQ(t.alawRevEncode[index], BitReverse8(alawEnc[i])) << s;
    // audioop may give 0x00 or 0x01 for the loudest negative samples; those are raised to 0x02
    // before comparing.
    uint8_t want = mulawEnc[i] < 0x02 ? 0x02 : mulawEnc[i];
    ASSERT_EQ(MuLawEncode(s), want) << s;
    ASSERT_EQ(t.mulawEncode[index], want) << s;
  }
  for (size_t c = 0; c < 256; ++c) {
    ASSERT_EQ(ALawDecode(uint8_t(c)), alawDec[c]) << c;
    ASSERT_EQ(t.alawDecode[c], alawDec[c]) << c;
    // The bit-reversed decode table is indexed by the reversed code and must give the same sample
    // as the plain code.
    ASSERT_EQ(t.alawRevDecode[BitReverse8(uint8_t(c))], alawDec[c]) << c;
    ASSERT_EQ(MuLawDecode(uint8_t(c)), mulawDec[c]) << c;
    ASSERT_EQ(t.mulawDecode[c], mulawDec[c]) << c;
  }
}

TEST(Codec, BitReversedTablesAtSilence) {
  const CodecTables& t = CodecTablesGet();
  // Sample 0 encodes to 0xD5 in A-law, and BitReverse8(0xD5) is 0xAB, so both reversed tables meet
  // at that code, which decodes to 8.
  EXPECT_EQ(t.alawRevEncode[0], 0xAB);
  EXPECT_EQ(t.alawRevDecode[0xAB], 8);
}

// Threads that race to build the tables all see complete tables.
TEST(Codec, TablesBuiltOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // Each thread counts its mismatches in its own slot, so the threads never write a shared
  // counter.
  std::vector<int> bad(8, 0);
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([k, &bad] {
      const CodecTables& t = CodecTablesGet();
      for (int i = 0; i < 65536; ++i)
        if (t.alawEncode[i] != ALawEncode(int16_t(uint16_t(i))) ||
            t.mulawEncode[i] != MuLawEncode(int16_t(uint16_t(i))))
          ++bad[size_t(k)];
    });
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

/*
 * Tests the WAV header reader and writer. ReadWavHeader, given a file name, and WavParseHeader,
 * given a memory image, return a SoundFormat code with the data offset and byte count, or 0 when
 * they refuse the header. WavMakeHeader writes a fixed header of WAV_HEADER_SIZE bytes. Test
 * images come either from sox, run through RunCommand, or from Chunk and Assemble, which build
 * RIFF chunks by hand to put LIST, junk, odd-sized and broken chunks around the data. Written
 * headers are checked field by field at their fixed offsets and read back both by ReadWavHeader
 * and by soxi.
 */
#include "wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sound_testutil.h"

using namespace soundtest;

namespace {

// Writes the four-byte id, the size as given in little-endian order, then the body. Size and body
// may disagree and no pad byte is added, so tests can build faulty chunks.
std::vector<uint8_t> Chunk(const char* id, uint32_t size, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> c(id, id + 4);
  for (int i = 0; i < 4; ++i) c.push_back(uint8_t(size >> (8 * i)));
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

// A PCM file image put together from its chunks: RIFF header, the fmt chunk
// made by sox, then the given chunks.
std::vector<uint8_t> Assemble(const std::vector<uint8_t>& fmtChunk,
                              const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> body(fmtChunk);
  for (auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
  // The RIFF size counts "WAVE" and every chunk after it: a 24-byte fmt chunk and a data chunk of
  // 8 + 16000 bytes give 4 + 24 + 8 + 16000 = 16036.
  std::vector<uint8_t> file = Chunk("RIFF", uint32_t(body.size() + 4), {'W', 'A', 'V', 'E'});
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

class WavFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir = ScratchDir(); }
  // A one-second file made by sox with the given options.
  std::string Sox(const std::string& name, const std::string& opts) {
    std::string path = dir + "/" + name;
    int st = 0;
    // This makes one second of tone; at 8000 Hz, one channel and 16 bits that is the 16000 data
    // bytes the cases expect.
    RunCommand("sox -D -n " + opts + " " + path + " synth 1 sine 440 vol 0.5", &st);
    EXPECT_EQ(st, 0) << name;
    return path;
  }
  std::string Put(const std::string& name, const std::vector<uint8_t>& data) {
    std::string path = dir + "/" + name;
    WriteFile(path, data);
    return path;
  }
  std::string dir;
};

}  // namespace

TEST_F(WavFiles, FormatsWrittenBySox) {
  struct {
    const char* name;
    const char* opts;
    SoundFormat format;
    uint64_t offset, bytes;
  } cases[] = {
      {"pcm8k.wav", "-r 8000 -c 1 -b 16 -e signed", 0x108, 44, 16000},
      {"alaw.wav", "-r 8000 -c 1 -e a-law", 0x208, 58, 8000},   // 18-byte fmt and a fact chunk
      {"ulaw.wav", "-r 8000 -c 1 -e u-law", 0x308, 58, 8000},
      {"stereo.wav", "-r 8000 -c 2 -b 16 -e signed", 0x508, 44, 32000},
      {"r11025.wav", "-r 11025 -c 1 -b 16 -e signed", 0x10B, 44, 22050},
      {"r22050.wav", "-r 22050 -c 1 -b 16 -e signed", 0x116, 44, 44100},
      {"r44100.wav", "-r 44100 -c 1 -b 16 -e signed", 0x12C, 44, 88200},
      {"r48000.wav", "-r 48000 -c 1 -b 16 -e signed", 0x130, 44, 96000},
      {"float.wav", "-r 8000 -c 1 -b 32 -e floating-point", 0, 0, 0},
      {"u8.wav", "-r 8000 -c 1 -b 8 -e unsigned", 0, 0, 0},
      {"alaw-stereo.wav", "-r 8000 -c 2 -e a-law", 0, 0, 0},
      {"pcm24.wav", "-r 8000 -c 1 -b 24 -e signed", 0, 0, 0},       // extensible tag
      {"pcm16-4ch.wav", "-r 8000 -c 4 -b 16 -e signed", 0, 0, 0},   // extensible, PCM inside
  };
  // For one second, the data bytes are rate times channels times bytes per sample: stereo 16-bit
  // at 8000 Hz gives 32000, and mono 16-bit at 11025 Hz gives 22050.
  for (auto& c : cases) {
    std::string path = Sox(c.name, c.opts);
    uint64_t offset = 0, bytes = 0;
    EXPECT_EQ(ReadWavHeader(path.c_str(), &offset, &bytes), c.format) << c.name;
    auto image = ReadFile(path);
    uint64_t offset2 = 0, bytes2 = 0;
    EXPECT_EQ(WavParseHeader(image.data(), image.size(), &offset2, &bytes2), c.format) << c.name;
    if (!c.format) continue;
    // Offset 58 for the a-law files adds up as 12 for RIFF, 26 for fmt, 12 for fact and 8 for the
    // data chunk header.
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
    EXPECT_EQ(offset2, offset) << c.name;
    EXPECT_EQ(bytes2, bytes) << c.name;
  }
}

// Files that differ from what sox writes in the chunks around the data.
TEST_F(WavFiles, ChunkWalk) {
  auto sox = ReadFile(Sox("base.wav", "-r 8000 -c 1 -b 16 -e signed"));
  // Byte 12 starts the 24-byte fmt chunk and byte 44 the samples, as the first test showed for
  // these options.
  std::vector<uint8_t> fmt(sox.begin() + 12, sox.begin() + 36);
  std::vector<uint8_t> pcm(sox.begin() + 44, sox.end());
  // The LIST body is 14 bytes: its type and one INAM subchunk with a 2-byte value. Placed before
  // data, it moves the offset to 12 + 24 + 8 + 14 + 8 = 66.
  std::vector<uint8_t> info = {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 2, 0, 0, 0, 'x', 0};
  // The chunk is declared as 3 bytes, so the reader must round up to 4 to find the data at 56.
  std::vector<uint8_t> odd = {1, 2, 3, 0};  // 3 bytes and the pad byte
  std::vector<uint8_t> fmt18(fmt);
  // Byte 4 of the chunk is its size field; the two added bytes make the body match 18, moving the
  // data to 46.
  fmt18[4] = 18;
  fmt18.push_back(0);
  fmt18.push_back(0);
  std::vector<uint8_t> tail = {9, 9, 9, 9};
  struct {
    const char* name;
    std::vector<uint8_t> image;
    SoundFormat format;
    uint64_t offset, bytes;
  } cases[] = {
      {"list-before-data", Assemble(fmt, {Chunk("LIST", 14, info), Chunk("data", 16000, pcm)}),
       0x108, 66, 16000},
      {"list-after-data", Assemble(fmt, {Chunk("data", 16000, pcm), Chunk("LIST", 14, info)}),
       0x108, 44, 16000},
      {"odd-chunk-padded", Assemble(fmt, {Chunk("junk", 3, odd), Chunk("data", 16000, pcm)}),
       0x108, 56, 16000},
      {"fmt-18", Assemble(fmt18, {Chunk("data", 16000, pcm)}), 0x108, 46, 16000},
      {"data-size-0", Assemble(fmt, {Chunk("data", 0, pcm)}), 0x108, 44, 16000},
      {"data-size-too-big", Assemble(fmt, {Chunk("data", 0xFFFFFFFF, pcm)}), 0x108, 44, 16000},
      {"data-shorter-than-size", Assemble(fmt, {Chunk("data", 20000, pcm)}), 0x108, 44, 16000},
      {"data-before-trailing-bytes", Assemble(fmt, {Chunk("data", 100, pcm), tail}), 0x108, 44,
       100},
      {"huge-chunk", Assemble(fmt, {Chunk("junk", 0xFFFFFFF0, {}), Chunk("data", 16000, pcm)}), 0,
       0, 0},
      {"chunk-2^31", Assemble(fmt, {Chunk("junk", 0x80000000, {}), Chunk("data", 16000, pcm)}), 0,
       0, 0},
      {"no-data-chunk", Assemble(fmt, {Chunk("LIST", 14, info)}), 0, 0, 0},
      {"chunk-header-cut", Assemble(fmt, {{'d', 'a', 't'}}), 0, 0, 0},
  };
  // When the declared data size is 0, larger than the file, or past its end, the count is what
  // actually follows the header, while a smaller size is kept, as in the 100-byte case. A junk
  // chunk claiming more than the file holds gets the file refused.
  for (auto& c : cases) {
    std::string path = Put(std::string(c.name) + ".wav", c.image);
    uint64_t offset = 0, bytes = 0;
    EXPECT_EQ(ReadWavHeader(path.c_str(), &offset, &bytes), c.format) << c.name;
    if (!c.format) continue;
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
}

TEST_F(WavFiles, RefusedHeaders) {
  auto good = ReadFile(Sox("good.wav", "-r 8000 -c 1 -b 16 -e signed"));
  ASSERT_EQ(good.size(), 16044u);
  // Copies the good image and overwrites n bytes at the given offset.
  auto patch = [&](size_t at, const char* bytes, size_t n) {
    auto img = good;
    std::copy(bytes, bytes + n, img.begin() + std::ptrdiff_t(at));
    return img;
  };
  struct {
    const char* name;
    std::vector<uint8_t> image;
  } cases[] = {
      {"empty", {}},
      {"35-bytes", std::vector<uint8_t>(good.begin(), good.begin() + 35)},
      {"not-riff", patch(0, "RIFX", 4)},
      {"not-wave", patch(8, "AVI ", 4)},
      {"fmt-not-first", patch(12, "LIST", 4)},
      {"fmt-15-bytes", patch(16, "\x0F\0\0\0", 4)},
      {"24-bit-tag-1", patch(34, "\x18\0", 2)},
      {"tag-3", patch(20, "\x03\0", 2)},
      {"tag-fffe", patch(20, "\xFE\xFF", 2)},
      {"a-law-16-bit", patch(20, "\x06\0", 2)},
  };
  // 35 bytes is one short of a RIFF header plus a full 16-byte fmt chunk. The patches put a wrong
  // id, chunk order or fmt size, or a wrong tag and bit depth, at their header offsets.
  for (auto& c : cases) {
    std::string path = Put(std::string(c.name) + ".wav", c.image);
    uint64_t offset = 12345;
    EXPECT_EQ(ReadWavHeader(path.c_str(), &offset), 0) << c.name;
    EXPECT_EQ(WavParseHeader(c.image.data(), c.image.size(), nullptr), 0) << c.name;
  }
  // A missing file, a folder and a null name all give 0, with no offset pointer needed.
  EXPECT_EQ(ReadWavHeader((dir + "/missing.wav").c_str(), nullptr), 0);
  EXPECT_EQ(ReadWavHeader(dir.c_str(), nullptr), 0);  // a folder
  EXPECT_EQ(ReadWavHeader(nullptr, nullptr), 0);
}

// The header this system writes, as soxi and our own reader see it.
TEST_F(WavFiles, WrittenHeaderReadBack) {
  struct {
    SoundFormat format;
    uint32_t dataBytes;
    const char* soxiRate;
    const char* soxiChannels;
    const char* soxiBits;
    const char* soxiEncoding;
    uint16_t tag, channels, blockAlign, bits;
    uint32_t byteRate;
  } cases[] = {
      {0x108, 16000, "8000", "1", "16", "Signed Integer PCM", 1, 1, 2, 16, 16000},
      {0x208, 7999, "8000", "1", "8", "A-law", 6, 1, 1, 8, 8000},
      {0x308, 8000, "8000", "1", "8", "u-law", 7, 1, 1, 8, 8000},
      {0x508, 32000, "8000", "2", "16", "Signed Integer PCM", 1, 2, 4, 16, 32000},
      {0x10B, 22000, "11000", "1", "16", "Signed Integer PCM", 1, 1, 2, 16, 22000},
      {0x216, 22000, "22000", "1", "8", "A-law", 6, 1, 1, 8, 22000},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> img(WAV_HEADER_SIZE + c.dataBytes, 0xD5);
    WavMakeHeader(img.data(), c.format, c.dataBytes);
    // The RIFF size is the data size plus the 36 header bytes after the size field.
    EXPECT_EQ(Le32(img, 4), c.dataBytes + 36);
    EXPECT_EQ(Le32(img, 16), 16u);
    EXPECT_EQ(Le16(img, 20), c.tag);
    EXPECT_EQ(Le16(img, 22), c.channels);
    EXPECT_EQ(Le32(img, 28), c.byteRate);
    EXPECT_EQ(Le16(img, 32), c.blockAlign);
    EXPECT_EQ(Le16(img, 34), c.bits);
    EXPECT_EQ(Le32(img, 40), c.dataBytes);
    char name[32];
    snprintf(name, sizeof name, "out%04x.wav", c.format);
    std::string path = Put(name, img);
    uint64_t offset = 0, bytes = 0;
    EXPECT_EQ(ReadWavHeader(path.c_str(), &offset, &bytes), c.format);
    EXPECT_EQ(offset, WAV_HEADER_SIZE);
    // 7999 a-law bytes read back as 7999, so no pad byte is counted.
    EXPECT_EQ(bytes, c.dataBytes);
    std::string got = RunCommand("soxi -r " + path) + RunCommand("soxi -c " + path) +
                      RunCommand("soxi -b " + path) + RunCommand("soxi -e " + path);
    // soxi reads 11000 Hz, not 11025, from the 0x10B header.
    EXPECT_EQ(got, std::string(c.soxiRate) + "\n" + c.soxiChannels + "\n" + c.soxiBits + "\n" +
                       c.soxiEncoding + "\n")
        << name;
  }
  // Bit-reversed A-law and MP3 data carry tag 0, one channel, 8 bits.
  for (SoundFormat f : {SoundFormat(0x408), SoundFormat(0x610)}) {
    std::vector<uint8_t> img(WAV_HEADER_SIZE);
    WavMakeHeader(img.data(), f, 1234);
    EXPECT_EQ(Le16(img, 20), 0);
    EXPECT_EQ(Le16(img, 22), 1);
    // With one channel of 8-bit samples, the byte rate equals the sample rate.
    EXPECT_EQ(Le32(img, 24), uint32_t(SoundFormatRate(f)) * 1000);
    EXPECT_EQ(Le32(img, 28), uint32_t(SoundFormatRate(f)) * 1000);
    EXPECT_EQ(Le16(img, 32), 1);
    EXPECT_EQ(Le16(img, 34), 8);
    EXPECT_EQ(Le32(img, 40), 1234u);
  }
}

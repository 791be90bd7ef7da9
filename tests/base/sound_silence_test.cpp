#include "silence.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "sound_testutil.h"

using namespace soundtest;

namespace {

class Silence : public ::testing::Test {
 protected:
  void SetUp() override { dir = ScratchDir(); }
  std::string Path(const std::string& name) { return dir + "/" + name; }
  // Files in the scratch folder, to see that no temporary file is left.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    struct stat st;
    while (dirent* e = d ? readdir(d) : nullptr)
      if (stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir;
};

// 10 s of silence at 8 kHz with the given samples set.
std::vector<int16_t> TenSeconds(std::initializer_list<std::pair<size_t, int16_t>> set) {
  std::vector<int16_t> s(80000, 0);
  for (auto [index, value] : set) s[index] = value;
  return s;
}

}  // namespace

TEST_F(Silence, TrimKeepsHalfASecondAroundTheSound) {
  // Sound from 3.0 s (offset 48000) to 4.0 s (offset 64000).
  std::vector<int16_t> s = TenSeconds({{24000, 5000}, {28000, -3000}, {32000, 4000}});
  auto original = Pcm16Bytes(s);
  WriteFile(Path("rec.pcm"), original);
  chmod(Path("rec.pcm").c_str(), 0640);
  ASSERT_EQ(TrimSilence(Path("rec.pcm").c_str(), 0x108, -1), 1);
  auto kept = ReadFile(Path("rec.pcm"));
  EXPECT_EQ(kept, std::vector<uint8_t>(original.begin() + 40000, original.begin() + 72000));
  struct stat st;
  ASSERT_EQ(stat(Path("rec.pcm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"rec.pcm"});
}

// A sample u (unsigned) is sound when T < u < 0xFFFF - T: one step further
// out on the negative side.
TEST_F(Silence, ThresholdIsAsymmetric) {
  struct {
    int threshold;
    int16_t sample;
    size_t keptBytes;
  } cases[] = {
      {200, 201, 16000},  {200, 200, 7998},   {200, -201, 7998}, {200, -202, 16000},
      {0, 1, 16000},      {0, -1, 7998},      {0, -2, 16000},
      {-1, 1501, 16000},  {-1, 1500, 7998},   {-1, -1502, 16000}, {-1, -1501, 7998},
      {32767, 32767, 7998}, {32767, -32768, 7998},
  };
  for (auto& c : cases) {
    WriteFile(Path("t.pcm"), Pcm16Bytes(TenSeconds({{24000, c.sample}})));
    ASSERT_EQ(TrimSilence(Path("t.pcm").c_str(), 0x108, c.threshold), 1)
        << c.threshold << " " << c.sample;
    EXPECT_EQ(ReadFile(Path("t.pcm")).size(), c.keptBytes) << c.threshold << " " << c.sample;
  }
}

TEST_F(Silence, TrimEdges) {
  struct {
    const char* name;
    SoundFormat format;
    std::vector<uint8_t> data;
    size_t start, length;  // of the original that is kept
  } cases[] = {
      // Sound at the very start and the very end: every sample stays (a
      // recording of exactly 2 s stays 2 s long).
      {"sound at both ends", 0x108, Pcm16Bytes(std::vector<int16_t>(3000, 9000)), 0, 6000},
      {"sound in the final sample only", 0x108, [] {
         std::vector<int16_t> s(8000, 0);
         s.back() = 9000;
         return Pcm16Bytes(s);
       }(), 7998, 8002},
      {"a-law sound at both ends", 0x208, std::vector<uint8_t>(16000, 0xAA), 0, 16000},
      // An odd byte at the end is no sample, and only whole samples are kept.
      {"odd size", 0x108, [] {
         auto b = Pcm16Bytes(std::vector<int16_t>(8000, -9000));
         b.push_back(0x7F);
         return b;
       }(), 0, 16000},
      // No sound: the first half second, in whole samples.
      {"all quiet pcm", 0x108, Pcm16Bytes(std::vector<int16_t>(20000, 5)), 0, 7998},
      {"all quiet a-law", 0x208, std::vector<uint8_t>(20000, 0xD5), 0, 3999},
      {"all quiet stereo", 0x508, std::vector<uint8_t>(80000, 0), 0, 15996},
      // A-law is judged by its decoded values: 0xAA is 32256.
      {"a-law", 0x208, [] {
         std::vector<uint8_t> b(40000, 0xD5);
         b[20000] = 0xAA;
         return b;
       }(), 16000, 8000},
      {"shorter than a sample", 0x108, {0x55}, 0, 0},
  };
  for (auto& c : cases) {
    WriteFile(Path("e.raw"), c.data);
    ASSERT_EQ(TrimSilence(Path("e.raw").c_str(), c.format, 200), 1) << c.name;
    EXPECT_EQ(ReadFile(Path("e.raw")),
              std::vector<uint8_t>(c.data.begin() + std::ptrdiff_t(c.start),
                                   c.data.begin() + std::ptrdiff_t(c.start + c.length)))
        << c.name;
  }
}

TEST_F(Silence, TrimRefusalsLeaveTheFile) {
  auto data = Pcm16Bytes(TenSeconds({{24000, 5000}}));
  WriteFile(Path("r.pcm"), data);
  struct {
    const char* name;
    const char* path;
    SoundFormat format;
    int threshold;
  } cases[] = {
      {"threshold -2", "r.pcm", 0x108, -2},
      {"threshold 40000 is negative in 16 bits", "r.pcm", 0x108, 40000},
      {"MP3 has no reader", "r.pcm", 0x610, 200},
      {"unknown encoding", "r.pcm", 0x908, 200},
      {"missing file", "none.pcm", 0x108, 200},
  };
  for (auto& c : cases) {
    EXPECT_EQ(TrimSilence(Path(c.path).c_str(), c.format, c.threshold), 0) << c.name;
    EXPECT_EQ(ReadFile(Path("r.pcm")), data) << c.name;
  }
  EXPECT_EQ(TrimSilence(nullptr, 0x108, 200), 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"r.pcm"});

  WriteFile(Path("empty.pcm"), {});
  EXPECT_EQ(TrimSilence(Path("empty.pcm").c_str(), 0x108, 200), 1);
  EXPECT_TRUE(ReadFile(Path("empty.pcm")).empty());
}

// A recording of 2 GiB or more is refused before anything is read into
// memory (a sparse file, so the test costs no disk space).
TEST_F(Silence, TrimRefusesFilesOfTwoGibibytesOrMore) {
  for (off_t size : {off_t(1) << 31, (off_t(1) << 32) + 16000}) {
    std::string path = Path("huge.pcm");
    std::ofstream(path).close();
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    EXPECT_EQ(TrimSilence(path.c_str(), 0x108, 200), 0) << size;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_EQ(Names(), std::vector<std::string>{"huge.pcm"});
    unlink(path.c_str());
  }
}

// A write that fails on a regular file (here: past the file size limit)
// leaves no partial output behind: the silence file is removed, and a trim
// leaves the recording as it was and no temporary file.
TEST_F(Silence, FailedWritesOfRegularFilesLeaveNothingHalfWritten) {
  auto data = Pcm16Bytes(std::vector<int16_t>(40000, 3000));  // sound throughout
  WriteFile(Path("rec.pcm"), data);
  int rc = WithFileSizeLimit(4096, [&] {
    int bad = 0;
    if (WriteSilenceFile(Path("silence.raw").c_str(), 0x208, 1000) != 0) bad |= 1;
    if (FileExists(Path("silence.raw"))) bad |= 2;
    if (TrimSilence(Path("rec.pcm").c_str(), 0x108, 200) != 0) bad |= 4;
    return bad;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(Path("rec.pcm")), data);
  EXPECT_EQ(Names(), std::vector<std::string>{"rec.pcm"});
  // The limit is what made them fail.
  EXPECT_EQ(WithFileSizeLimit(1 << 20, [&] {
              return WriteSilenceFile(Path("silence.raw").c_str(), 0x208, 1000) == 1 &&
                     TrimSilence(Path("rec.pcm").c_str(), 0x108, 200) == 1;
            }),
            1);
}

TEST(SilenceClip, Limits) {
  struct {
    int value;
    int16_t threshold;
  } cases[] = {{0, 1500},     {-5, 1500},     {1, 1},         {1500, 1500},
               {200, 200},    {32767, 32767}, {32768, 32767}, {40000, 32767}};
  for (auto& c : cases) EXPECT_EQ(SilenceClipLimit(c.value), c.threshold) << c.value;
}

// The threshold comes from the profile in the product folder, once per
// process: each case runs in a child process of its own. The children
// inherit what this process has read, so the test passes only in a process
// that has read no profile before it (as CTest runs it).
TEST(SilenceClip, FromTheProfile) {
  std::string dir = ScratchDir();
  std::string product = dir + "/common/KOVATEL";
  mkdir(product.c_str(), 0775);
  std::string profile = product + "/kova.kvp";
  struct {
    const char* text;  // the profile, or null for none
    int16_t threshold;
  } cases[] = {
      {nullptr, 1500},
      {"[main]\r\n", 1500},
      {"[main]\r\nsilence_clip_value=\r\n", 1500},
      {"[main]\r\nsilence_clip_value=0\r\n", 1500},
      {"[main]\r\nsilence_clip_value=-7\r\n", 1500},
      {"[main]\r\nsilence_clip_value=loud\r\n", 1500},
      {"[main]\r\nsilence_clip_value=1\r\n", 1},
      {"[main]\r\nsilence_clip_value=200\r\n", 200},
      {"[main]\r\nsilence_clip_value=32767\r\n", 32767},
      {"[main]\r\nsilence_clip_value=40000\r\n", 32767},
  };
  for (auto& c : cases) {
    unlink(profile.c_str());
    if (c.text) WriteFile(profile, std::vector<uint8_t>(c.text, c.text + strlen(c.text)));
    pid_t pid = fork();
    if (pid == 0) {
      int16_t first = SilenceClipValue();
      // Kept for the life of the process, whatever the file says later.
      const char* later = "[main]\r\nsilence_clip_value=333\r\n";
      std::ofstream(profile, std::ios::trunc) << later;
      _exit(first == c.threshold && SilenceClipValue() == c.threshold ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (c.text ? c.text : "no profile");
  }
}

TEST(TrailingSilence, CarriesAcrossBlocks) {
  ScratchDir();  // the profile threshold is read
  std::vector<int16_t> endsQuiet(1600, 0), allQuiet(1600, 0), endsLoud(1600, 0);
  endsQuiet[799] = 3000;  // then 800 quiet samples: 100 ms
  endsLoud[1599] = -3000;
  struct {
    const char* name;
    int carry;
    const std::vector<int16_t>* block;
    int threshold;
    SoundFormat format;
    int ms;
  } cases[] = {
      {"quiet tail", 0, &endsQuiet, 200, 0x108, 100},
      {"sound resets the carry", 500, &endsQuiet, 200, 0x108, 100},
      {"all quiet adds", 100, &allQuiet, 200, 0x108, 300},
      {"all quiet at 16 kHz", 100, &allQuiet, 200, 0x110, 200},
      {"ends loud", 700, &endsLoud, 200, 0x108, 0},
      {"profile threshold", 0, &endsQuiet, -1, 0x108, 100},
      {"threshold above the sound", 0, &endsQuiet, 3000, 0x108, 200},
      {"threshold -2", 42, &endsQuiet, -2, 0x108, 42},
      {"no reader", 42, &endsQuiet, 200, 0x610, 42},
      {"rate 0", 42, &endsQuiet, 200, 0x100, 42},
  };
  for (auto& c : cases)
    EXPECT_EQ(TrailingSilenceMs(c.carry, c.block->data(), int(c.block->size()), c.threshold,
                                c.format),
              c.ms)
        << c.name;
  EXPECT_EQ(TrailingSilenceMs(7, nullptr, 100, 200, 0x108), 7);
  EXPECT_EQ(TrailingSilenceMs(7, allQuiet.data(), 0, 200, 0x108), 7);
  // A-law silence decodes to 8.
  std::vector<uint8_t> alaw(80, 0xD5);
  EXPECT_EQ(TrailingSilenceMs(0, alaw.data(), 80, 200, 0x208), 10);
}

// Passes only in a process of its own (as CTest runs it): it reads the log
// file that this process's first line set up in its scratch folder.
TEST(MeanLevel, Values) {
  std::string dir = ScratchDir();
  std::vector<int16_t> mixed = {1, -1, 3, -3, -32768, 32767};
  std::vector<uint8_t> alaw = {0xD5, 0x55, 0xAA};
  EXPECT_EQ(MeanSampleLevel(mixed.data(), 4, 0x108), 2u);
  EXPECT_EQ(MeanSampleLevel(mixed.data() + 4, 1, 0x108), 32768u);
  EXPECT_EQ(MeanSampleLevel(mixed.data(), 6, 0x108), (8u + 32768 + 32767) / 6);
  EXPECT_EQ(MeanSampleLevel(alaw.data(), 2, 0x208), 8u);
  EXPECT_EQ(MeanSampleLevel(alaw.data(), 3, 0x208), (8u + 8 + 32256) / 3);
  EXPECT_EQ(MeanSampleLevel(nullptr, 4, 0x108), 0u);
  EXPECT_EQ(MeanSampleLevel(mixed.data(), 0, 0x108), 0u);
  EXPECT_EQ(MeanSampleLevel(mixed.data(), -1, 0x108), 0u);
  EXPECT_EQ(MeanSampleLevel(mixed.data(), 4, 0x610), 0u);
  // Each mean is also a log line of its own: a bare number.
  auto log = ReadFile(dir + "/common/KOVATEL/log/test_base.log");
  std::string text(log.begin(), log.end());
  std::vector<std::string> means;
  for (size_t at = 0; (at = text.find("] ", at)) != std::string::npos; at += 2)
    means.push_back(text.substr(at + 2, text.find("\r\n", at) - at - 2));
  EXPECT_EQ(means, (std::vector<std::string>{"2", "32768", "10923", "8", "10757"}));
}

// Ten minutes of full-scale sound: the sum outgrows 32 bits.
TEST(MeanLevel, LongLoudRecording) {
  ScratchDir();
  std::vector<int16_t> loud(8000 * 600);
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 32767 : -32768;
  EXPECT_EQ(MeanSampleLevel(loud.data(), int(loud.size()), 0x108), 32767u);
}

TEST_F(Silence, SilenceFiles) {
  struct {
    SoundFormat format;
    int ms;
    int result;
    size_t bytes;
    uint8_t fill;
  } cases[] = {
      {0x208, 1000, 1, 8192, 0xD5}, {0x108, 1000, 1, 16384, 0x00}, {0x508, 1, 1, 2048, 0x00},
      {0x308, 64, 1, 512, 0xFF},    {0x408, 65, 1, 1024, 0xAB},    {0x110, 32, 1, 1024, 0x00},
      {0x208, 0, 1, 0, 0},          {0x208, -5, 1, 0, 0},          {0x610, 100, 0, 0, 0},
      {0x008, 100, 0, 0, 0},
  };
  for (auto& c : cases) {
    std::string path = Path("silence.raw");
    WriteFile(path, std::vector<uint8_t>(100000, 0x33));  // replaced, never appended to
    EXPECT_EQ(WriteSilenceFile(path.c_str(), c.format, c.ms), c.result) << std::hex << c.format;
    auto data = ReadFile(path);
    EXPECT_EQ(data, std::vector<uint8_t>(c.bytes, c.fill)) << std::hex << c.format << " " << c.ms;
  }
  EXPECT_EQ(WriteSilenceFile(Path("no/such/dir/s.raw").c_str(), 0x208, 10), 0);
  EXPECT_EQ(WriteSilenceFile(nullptr, 0x208, 10), 0);
  if (FileExists("/dev/full")) {
    EXPECT_EQ(WriteSilenceFile("/dev/full", 0x208, 10000), 0);
    EXPECT_TRUE(FileExists("/dev/full"));
  }
}

/*
 * Tests the Blowfish block cipher and the byte scrambler built on it against the nettle library
 * and known cipher vectors, then checks the system scramble key and start value. The scrambler
 * encrypts a 64-bit register for each byte, XORs the data byte with the low byte of the right
 * half, and shifts the plain byte into the register. So a run of equal bytes stays equal, and the
 * first changed byte alters every key byte after it. The fixture's profile supplies the key and
 * start value, and bad settings fall back to built-in ones.
 */
#include "scramble.h"

#include <gtest/gtest.h>
#include <nettle/blowfish.h>

#include <cstring>
#include <random>
#include <vector>

#include "base_fixture.h"
#include "profile.h"

namespace {

// Reads two hex digits per byte and stops at the terminating NUL; a trailing odd digit is ignored,
// so "ABC" yields one byte.
std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2)
    out.push_back(uint8_t(std::stoul(std::string(text + i, 2), nullptr, 16)));
  return out;
}

// Big-endian: bytes 01 02 03 04 give 0x01020304, the word order Blowfish blocks use.
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The byte stream built on nettle's block cipher, as the reference.
void NettleStream(const std::vector<uint8_t>& key, uint32_t l, uint32_t r, uint8_t* data,
                  size_t len, bool unscramble) {
  blowfish_ctx ctx;
  blowfish_set_key(&ctx, key.size(), key.data());
  for (size_t i = 0; i < len; i++) {
    // Fresh key byte for each data byte: one full block encryption of the current register.
    uint8_t block[8] = {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l),
                        uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)};
    blowfish_encrypt(&ctx, 8, block, block);
    l = Be32(block);
    r = Be32(block + 4);
    uint8_t in = data[i];
    // Only the low byte of the encrypted right half is used; the other seven bytes only feed later
    // rounds.
    data[i] = uint8_t(in ^ (r & 0xFF));
    // The register is fed the plain byte in both directions: the input when scrambling, the XOR
    // result when unscrambling.
    uint8_t plain = unscramble ? data[i] : in;
    // Shifts the 64-bit register left by eight bits across both halves, dropping the top byte of
    // l.
    l = (l << 8) | (r >> 24);
    r = (r << 8) | plain;
  }
}

}  // namespace

// Each vector is an 8-byte key, plain block and cipher block in hex; the block is split into two
// big-endian halves.
TEST(Blowfish, PublishedTestVectors) {
  struct Vector {
    const char *key, *plain, *cipher;
  } vectors[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
  };
  for (const Vector& v : vectors) {
    std::vector<uint8_t> key = Hex(v.key), plain = Hex(v.plain), cipher = Hex(v.cipher);
    BlowfishContext ctx;
    BlowfishInit(&ctx, key.data(), key.size());
    uint32_t l = Be32(plain.data()), r = Be32(plain.data() + 4);
    BlowfishEncryptBlock(&ctx, &l, &r);
    EXPECT_EQ(l, Be32(cipher.data())) << v.key;
    EXPECT_EQ(r, Be32(cipher.data() + 4)) << v.key;
    // and nettle agrees
    blowfish_ctx nctx;
    blowfish_set_key(&nctx, key.size(), key.data());
    uint8_t out[8];
    blowfish_encrypt(&nctx, 8, out, plain.data());
    EXPECT_EQ(memcmp(out, cipher.data(), 8), 0) << v.key;
  }
}

TEST(Blowfish, BlocksAndStreamAgreeWithNettleForManyKeys) {
  std::mt19937 rng(1234);
  // Key lengths from one byte up to 56 bytes, which is Blowfish's largest key.
  for (size_t keyLen : {1u, 5u, 8u, 16u, 33u, 56u}) {
    std::vector<uint8_t> key(keyLen);
    for (auto& b : key) b = uint8_t(rng());
    BlowfishContext ctx;
    BlowfishInit(&ctx, key.data(), key.size());
    blowfish_ctx nctx;
    blowfish_set_key(&nctx, key.size(), key.data());
    for (int i = 0; i < 20; i++) {
      uint8_t block[8];
      for (auto& b : block) b = uint8_t(rng());
      uint32_t l = Be32(block), r = Be32(block + 4);
      BlowfishEncryptBlock(&ctx, &l, &r);
      blowfish_encrypt(&nctx, 8, block, block);
      EXPECT_EQ(l, Be32(block));
      EXPECT_EQ(r, Be32(block + 4));
    }
    // Lengths of one byte and of several blocks.
    for (size_t len : {1u, 32u, 68u, 200u}) {
      std::vector<uint8_t> data(len);
      for (auto& b : data) b = uint8_t(rng());
      uint32_t sl = rng(), sr = rng();
      std::vector<uint8_t> ours = data, theirs = data;
      // The last argument chooses the direction: 0 scrambles, 1 unscrambles the same bytes back in
      // place.
      BlowfishCryptFrom(key.data(), key.size(), sl, sr, ours.data(), len, 0);
      NettleStream(key, sl, sr, theirs.data(), len, false);
      EXPECT_EQ(ours, theirs) << keyLen << "/" << len;
      // Unscrambling with the same key and start values must restore the original data.
      BlowfishCryptFrom(key.data(), key.size(), sl, sr, ours.data(), len, 1);
      EXPECT_EQ(ours, data);
    }
  }
}

using Scramble = BaseTest;

TEST_F(Scramble, RoundTripsUnderTheSystemKey) {
  uint8_t key[SCRAMBLE_KEY_SIZE];
  ScrambleKey(key);
  for (size_t len : {1u, 32u, 68u}) {
    std::vector<uint8_t> data(len);
    for (size_t i = 0; i < len; i++) data[i] = uint8_t(i * 7 + 1);
    std::vector<uint8_t> work = data;
    BlowfishCrypt(key, sizeof key, work.data(), len, 0);
    // Input bytes are i*7+1, none zero, so an unchanged output would mean nothing was applied.
    EXPECT_NE(work, data);
    BlowfishCrypt(key, sizeof key, work.data(), len, 1);
    EXPECT_EQ(work, data) << len;
  }
}

TEST_F(Scramble, ACommonStartStaysCommonAndAChangeSpreads) {
  uint8_t key[SCRAMBLE_KEY_SIZE];
  ScrambleKey(key);
  uint8_t a[32], b[32];
  for (int i = 0; i < 32; i++) a[i] = b[i] = uint8_t('a' + i % 26);
  // Flips one bit of byte 10 only.
  b[10] ^= 1;
  BlowfishCrypt(key, sizeof key, a, sizeof a, 0);
  BlowfishCrypt(key, sizeof key, b, sizeof b, 0);
  // The key stream depends only on earlier plain bytes, so the first ten bytes match.
  EXPECT_EQ(memcmp(a, b, 10), 0);
  EXPECT_NE(a[10], b[10]);  // the same key byte on different plain bytes
  // from there on the registers differ: the key bytes become unrelated
  int differing = 0;
  for (int i = 11; i < 32; i++) differing += a[i] != b[i];
  // At least 15 of the 21 later bytes must differ; equal bytes by chance should be rare.
  EXPECT_GE(differing, 15);
}

TEST_F(Scramble, KeyAndStartValueComeFromTheProfile) {
  uint8_t builtIn[SCRAMBLE_KEY_SIZE];
  ScrambleKey(builtIn);
  uint32_t bl, br;
  // With the settings unset, the built-in key and start value are used.
  ScrambleStartValue(&bl, &br);
  // reading them wrote the settings back empty
  std::string profile = ReadText(ProfileFileName());
  // Reading an unset setting records it as an empty entry in the profile.
  EXPECT_NE(profile.find("scramble_key=\r\n"), std::string::npos) << profile;
  EXPECT_NE(profile.find("scramble_start=\r\n"), std::string::npos);

  // 32 hex digits, mixed case, for a 16-byte key.
  ProfileSetString("main", "scramble_key", "000102030405060708090a0b0c0d0e0F");
  ProfileSetString("main", "scramble_start", "0123456789abcdef");
  uint8_t key[SCRAMBLE_KEY_SIZE];
  ScrambleKey(key);
  for (int i = 0; i < 16; i++) EXPECT_EQ(key[i], i);
  uint32_t l, r;
  ScrambleStartValue(&l, &r);
  // The 16 start digits split into two big-endian words: the first eight give l = 0x01234567, the
  // last eight r = 0x89abcdef.
  EXPECT_EQ(l, 0x01234567u);
  EXPECT_EQ(r, 0x89abcdefu);

  // a malformed setting falls back to the built-in value, with a message
  ProfileSetString("main", "scramble_key", "0001020304");
  ScrambleKey(key);
  EXPECT_EQ(memcmp(key, builtIn, sizeof key), 0);
  EXPECT_NE(ReadText(LogPath()).find("error: config: main.scramble_key is not 32 hexadecimal digits"),
            std::string::npos);
}

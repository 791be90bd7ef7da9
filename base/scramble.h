// Scrambled storage of short secrets: the Blowfish block cipher (64-bit
// blocks, 16 rounds) run as a byte stream that feeds each plain byte back
// into its register, under the system's scrambling key and start value.
//
// The key and the start value are the profile settings main.scramble_key
// (32 hexadecimal digits) and main.scramble_start (16 hexadecimal digits:
// left half, then right half); empty settings mean the built-in values. A
// value scrambled under one key and start value reads back only under the
// same.
#pragma once
#include <cstddef>
#include <cstdint>

struct BlowfishContext {
  uint32_t P[18];
  uint32_t S[4][256];
};

constexpr size_t SCRAMBLE_KEY_SIZE = 16;

// Builds a context from a key of at least one byte (the key schedule).
void BlowfishInit(BlowfishContext* ctx, const uint8_t* key, size_t keyLen);
// Encrypts one block, given as its left and right halves, in place.
void BlowfishEncryptBlock(const BlowfishContext* ctx, uint32_t* left, uint32_t* right);
// The round function.
uint32_t BlowfishF(const BlowfishContext* ctx, uint32_t x);
// Scrambles (unscramble 0) or unscrambles (unscramble != 0) len bytes in
// place as one stream, starting from the system's start value.
void BlowfishCrypt(const uint8_t* key, size_t keyLen, void* data, size_t len, int unscramble);
// The same stream from a given start value.
void BlowfishCryptFrom(const uint8_t* key, size_t keyLen, uint32_t startLeft, uint32_t startRight,
                       void* data, size_t len, int unscramble);
// The system's scrambling key.
void ScrambleKey(uint8_t key[SCRAMBLE_KEY_SIZE]);
// The system's start value.
void ScrambleStartValue(uint32_t* left, uint32_t* right);

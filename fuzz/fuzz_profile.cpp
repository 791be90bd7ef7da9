// The profile text as an administrator (or anyone who can write the file)
// leaves it: every typed reader on the keys the text holds and on missing
// ones, the secret reader, a write of one key and a section's clean-up. A
// read never changes a value the file holds, a secret reads back the same
// after it was scrambled, and a written key reads back as written while every
// other key keeps its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "fuzz_support.h"
#include "inifile.h"
#include "profile.h"

namespace {

using Key = std::pair<std::string, std::string>;

std::string g_path;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The section and key names the text shows (at most 24), in file order.
std::vector<Key> KeysOf(const std::string& text) {
  std::vector<Key> keys;
  std::string section = "main";
  size_t at = 0;
  while (at < text.size() && keys.size() < 24) {
    size_t nl = text.find('\n', at);
    std::string line = Trim(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      section = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    // Names with a NUL or a carriage return cannot be asked for.
    if (key.empty() || key.find_first_of(std::string("\0\r", 2)) != std::string::npos ||
        section.find_first_of(std::string("\0\r", 2)) != std::string::npos)
      continue;
    keys.emplace_back(section, key);
  }
  return keys;
}

bool Read(const Key& k, std::string* value) { return IniRead(g_path, k.first.c_str(), k.second.c_str(), value) == 1; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::RunFolder();
  g_path = ProfileFileName();
  const char* common = getenv("KOVA_COMMON_APPDATA");
  if (!fuzz::Below(g_path, common) && !fuzz::Below(g_path, fuzz::RunFolder())) {
    fprintf(stderr, "fuzz: the profile %s lies outside the run's folders\n", g_path.c_str());
    exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!FileWriteAll(g_path.c_str(), data, size)) abort();
  std::vector<Key> keys = KeysOf(text);

  std::vector<std::pair<bool, std::string>> before;
  for (const Key& k : keys) {
    std::string v;
    bool found = Read(k, &v);
    before.emplace_back(found, v);
  }

  // Every typed reader on every key, the missing ones among them written
  // back empty.
  keys.emplace_back("main", "fuzz_missing");
  for (const Key& k : keys) {
    const char* s = k.first.c_str();
    const char* key = k.second.c_str();
    char small[8], large[300];
    ProfileGetString(s, key, small, sizeof small);
    ProfileGetString(s, key, large, sizeof large);
    if (strlen(small) >= sizeof small || strncmp(small, large, strlen(small)) != 0) abort();
    ProfileGetPath(s, key, large, sizeof large);
    if (strlen(large) >= sizeof large) abort();
    ProfileGetPath(s, key, small, sizeof small);
    ProfileGetBool(s, key);
    ProfileGetInt(s, key);
    ProfileGetInt64(s, key);
    uint8_t block[8];
    ProfileGetStruct(s, key, block, sizeof block);
  }
  keys.pop_back();
  for (size_t i = 0; i < before.size(); ++i) {
    std::string v;
    // A key the readers could not find is written back empty; one they
    // found keeps its value.
    if (before[i].first && (!Read(keys[i], &v) || v != before[i].second)) abort();
  }

  // A secret reads back the same once it has been scrambled in the file.
  if (!keys.empty()) {
    const Key& k = keys[data[0] % keys.size()];
    char first[64], second[64];
    ProfileGetSecret(k.first.c_str(), k.second.c_str(), first, sizeof first);
    ProfileGetSecret(k.first.c_str(), k.second.c_str(), second, sizeof second);
    if (strcmp(first, second) != 0) abort();
  }

  // One key written; it reads back, the others keep their values.
  if (!keys.empty()) {
    const Key& w = keys[data[size - 1] % keys.size()];
    std::vector<std::pair<bool, std::string>> now;
    for (const Key& k : keys) {
      std::string v;
      bool found = Read(k, &v);
      now.emplace_back(found, v);
    }
    const std::string value = "fuzz " + std::to_string(size);
    if (IniWrite(g_path, w.first.c_str(), w.second.c_str(), value.c_str()) != 1) abort();
    std::string v;
    if (!Read(w, &v) || v != value) abort();
    for (size_t i = 0; i < keys.size(); ++i) {
      if (strcasecmp(keys[i].first.c_str(), w.first.c_str()) == 0 &&
          strcasecmp(keys[i].second.c_str(), w.second.c_str()) == 0)
        continue;
      std::string other;
      bool found = Read(keys[i], &other);
      if (found != now[i].first || other != now[i].second) abort();
    }
    ProfileRemoveEmptyKeys(w.first.c_str());
    if (!Read(w, &v) || v != value) abort();
  }
  return 0;
}

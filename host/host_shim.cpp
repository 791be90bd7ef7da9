/*
 * Serves profile values, the product folder and "/record/" paths for the host from a process-wide
 * map. Values come from the profile file in the product folder, read once under the mutex on the
 * first lookup, and from ShimProfileSet. Keys are "section.key" in lowercase, so lookups ignore
 * case. A value set before the first lookup is kept when the file is read later.
 */
#include "host_shim.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <strings.h>

namespace {
std::mutex g_lock;
std::map<std::string, std::string> g_values;
bool g_loaded = false;

std::string Key(const std::string& section, const std::string& key) {
  std::string k = section + "." + key;
  // Lowercasing both parts makes "TTS","Pcm_Record" and "tts","pcm_record" the same key.
  for (char& c : k) c = char(tolower(static_cast<unsigned char>(c)));
  return k;
}
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

std::string ProductFolder() {
  const char* common = std::getenv("KOVA_COMMON_APPDATA");
  // An unset or empty variable falls back to /var/lib, and a slash is added when missing.
  std::string folder = common && *common ? common : "/var/lib";
  if (folder.back() != '/') folder += '/';
  return folder + "KOVATEL/";
}

// Reads kova.kvp of the product folder once (values set later win).
void Load() {
  if (g_loaded) return;
  g_loaded = true;
  std::ifstream in(ProductFolder() + "kova.kvp");
  // Lines before any header belong to section "main".
  std::string line, section = "main";
  while (std::getline(in, line)) {
    line = Trim(line);
    // The size check keeps "[]" from being a header.
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      section = Trim(line.substr(1, line.size() - 2));
      continue;
    }
    size_t eq = line.find('=');
    // Lines without "=" and lines starting with ";" are skipped.
    if (eq == std::string::npos || line[0] == ';') continue;
    std::string k = Key(section, Trim(line.substr(0, eq)));
    // Only the first value of a key counts, and a value already set by ShimProfileSet is not
    // replaced.
    if (!g_values.count(k)) g_values[k] = Trim(line.substr(eq + 1));
  }
}
}  // namespace

std::string ShimProductFolder() { return ProductFolder(); }

std::string ShimProfileGet(const std::string& section, const std::string& key,
                           const std::string& def) {
  std::lock_guard<std::mutex> guard(g_lock);
  Load();
  auto it = g_values.find(Key(section, key));
  // An empty stored value also yields def.
  return it == g_values.end() || it->second.empty() ? def : it->second;
}

void ShimProfileSet(const std::string& section, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_values[Key(section, key)] = value;
}

std::string ShimResolveRecordPath(const std::string& vpath) {
  static const char kPrefix[] = "/record/";
  // The prefix compares without case, so "/RECORD/a" is accepted.
  if (strncasecmp(vpath.c_str(), kPrefix, sizeof kPrefix - 1) != 0) return "";
  std::string rest = vpath.substr(sizeof kPrefix - 1);
  // Any ".." part is refused: "/record/a/b.pcm" maps to the folder plus "a/b.pcm", while
  // "/record/../x" gives "".
  if (rest.empty() || rest == ".." || rest.find("../") != std::string::npos ||
      rest.find("/..") != std::string::npos)
    return "";
  std::string folder = ShimProfileGet("tts", "pcm_record", ShimProductFolder() + "record/");
  if (folder.back() != '/') folder += '/';
  return folder + rest;
}

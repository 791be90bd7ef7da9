#include "host_shim.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <strings.h>

namespace {
std::mutex g_lock;
std::map<std::string, std::string> g_values;

std::string Key(const std::string& section, const std::string& key) {
  std::string k = section + "." + key;
  for (char& c : k) c = char(tolower(static_cast<unsigned char>(c)));
  return k;
}
}  // namespace

std::string ShimProductFolder() {
  const char* common = std::getenv("KOVA_COMMON_APPDATA");
  std::string folder = common && *common ? common : "/var/lib";
  if (folder.back() != '/') folder += '/';
  return folder + "KOVATEL/";
}

std::string ShimProfileGet(const std::string& section, const std::string& key,
                           const std::string& def) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_values.find(Key(section, key));
  return it == g_values.end() || it->second.empty() ? def : it->second;
}

void ShimProfileSet(const std::string& section, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_values[Key(section, key)] = value;
}

std::string ShimResolveRecordPath(const std::string& vpath) {
  static const char kPrefix[] = "/record/";
  if (strncasecmp(vpath.c_str(), kPrefix, sizeof kPrefix - 1) != 0) return "";
  std::string rest = vpath.substr(sizeof kPrefix - 1);
  if (rest.empty() || rest == ".." || rest.find("../") != std::string::npos ||
      rest.find("/..") != std::string::npos)
    return "";
  std::string folder = ShimProfileGet("tts", "pcm_record", ShimProductFolder() + "record/");
  if (folder.back() != '/') folder += '/';
  return folder + rest;
}

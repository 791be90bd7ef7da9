// Helpers shared by the fuzz targets: the run's own folders and inputs cut
// into parts.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The folder a target may write below: TMPDIR, which scripts/fuzz.sh points
// into build-fuzz/run together with the product and user folders. A target
// started without them would write into the real product folder, so it
// stops at once.
inline const std::string& RunFolder() {
  static const std::string folder = [] {
    const char* common = getenv("KOVA_COMMON_APPDATA");
    const char* user = getenv("XDG_DATA_HOME");
    const char* tmp = getenv("TMPDIR");
    if (!common || !*common || !user || !*user || !tmp || !*tmp) {
      fprintf(stderr, "fuzz: set KOVA_COMMON_APPDATA, XDG_DATA_HOME and TMPDIR (scripts/fuzz.sh does)\n");
      exit(2);
    }
    return std::string(tmp);
  }();
  return folder;
}

// True when path lies below folder (or is it).
inline bool Below(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// The input cut at each occurrence of separator (which no part holds).
inline std::vector<std::string> Split(const uint8_t* data, size_t size, std::string_view separator) {
  std::vector<std::string> parts;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    size_t at = rest.find(separator);
    if (at == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + separator.size());
  }
  parts.emplace_back(rest);
  return parts;
}

}  // namespace fuzz

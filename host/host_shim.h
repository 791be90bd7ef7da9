// TEMPORARY: the few base services the host needs (product folder, profile
// values, "/record/" paths) until the base library provides them; replaced by
// the base calls once they land.
#pragma once
#include <string>

// The product folder: $KOVA_COMMON_APPDATA/KOVATEL/ (default /var/lib), with
// a trailing "/".
std::string ShimProductFolder();
// A profile value (section.key): set by ShimProfileSet, else from kova.kvp
// in the product folder; def when unset or empty.
std::string ShimProfileGet(const std::string& section, const std::string& key,
                           const std::string& def);
// Sets a profile value for this process.
void ShimProfileSet(const std::string& section, const std::string& key, const std::string& value);
// The real path of a virtual path below "/record/"; empty when vpath has
// another prefix or a ".." part.
std::string ShimResolveRecordPath(const std::string& vpath);

// TEMPORARY stand-in for the profile reader (see pending_deps.h): values come
// from the environment as KOVA_TEST_PROFILE_<section>_<key> ("." as "_").
#include "pending_deps.h"

#include <cstdio>
#include <cstdlib>
#include <string>

char* ProfileGetString(const char* section, const char* key, char* buf, int size) {
  std::string name = std::string("KOVA_TEST_PROFILE_") + section + "_" + key;
  for (char& c : name) c = c == '.' ? '_' : c;
  const char* v = getenv(name.c_str());
  snprintf(buf, static_cast<size_t>(size), "%s", v ? v : "");
  return buf;
}

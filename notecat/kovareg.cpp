// kovareg: prints a key of the registry stand-in with its values and
// subkeys, as the system's registry tool does, so that registrations can be
// looked at from the shell.
//
//   kovareg HKLM|HKCU|HKCR [key]
#include "registry_store.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool RootOf(const char* name, HKEY* root) {
  struct {
    const char* name;
    HKEY root;
  } roots[] = {{"HKLM", HKEY_LOCAL_MACHINE}, {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
               {"HKCU", HKEY_CURRENT_USER},  {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
               {"HKCR", HKEY_CLASSES_ROOT},  {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}};
  for (const auto& r : roots) {
    if (strcasecmp(name, r.name) == 0) {
      *root = r.root;
      return true;
    }
  }
  return false;
}

const char* TypeName(uint32_t type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: return "REG_NONE";
  }
}

std::string Show(uint32_t type, const std::vector<unsigned char>& data) {
  std::string out;
  if (type == REG_DWORD && data.size() == 4) {
    uint32_t v;
    memcpy(&v, data.data(), 4);
    char buf[32];
    snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    for (unsigned char c : data) out += c ? char(c) : (type == REG_MULTI_SZ ? '|' : '\0');
    while (!out.empty() && (out.back() == '\0' || out.back() == '|')) out.pop_back();
    return out;
  }
  for (unsigned char c : data) {
    char buf[4];
    snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  HKEY root;
  if (argc < 2 || argc > 3 || !RootOf(argv[1], &root)) {
    fprintf(stderr, "usage: kovareg HKLM|HKCU|HKCR [key]\n");
    return 2;
  }
  const char* key = argc == 3 ? argv[2] : "";
  uint32_t e = RegStoreOpenKey(root, key);
  if (e) {
    fprintf(stderr, "kovareg: %s\\%s: error %u\n", argv[1], key, e);
    return 1;
  }
  printf("%s%s%s\n", argv[1], *key ? "\\" : "", key);
  for (uint32_t i = 0;; ++i) {
    std::string name;
    uint32_t type = 0, size = 0;
    if (RegStoreEnumValue(root, key, i, &name, &type) != 0) break;
    if (RegStoreQueryValue(root, key, name.c_str(), &type, nullptr, &size) != 0) continue;
    std::vector<unsigned char> data(size);
    if (RegStoreQueryValue(root, key, name.c_str(), &type, data.data(), &size) != 0) continue;
    data.resize(size);
    printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(), TypeName(type),
           Show(type, data).c_str());
  }
  for (uint32_t i = 0;; ++i) {
    std::string name;
    if (RegStoreEnumKey(root, key, i, &name) != 0) break;
    printf("%s%s%s\\%s\n", argv[1], *key ? "\\" : "", key, name.c_str());
  }
  return 0;
}

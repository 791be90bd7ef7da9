// Registry settings: the general layer and the settings under the system's
// key, over a store of the test's own.
#include "registry.h"

#include "lasterror.h"
#include "systhread.h"

#include <gtest/gtest.h>

#include "base_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testkit::ProductScratchDir("registry");
  }

  static std::string Raw(HKEY root, const char* key, const char* name, uint32_t* type = nullptr) {
    char buf[512];
    uint32_t size = sizeof buf;
    if (RegStoreQueryValue(root, key, name, type, buf, &size) != 0) return "<missing>";
    return std::string(buf, size);
  }

  fs::path dir_;
};

TEST_F(Registry, WriteMakesTheKeyPathAndReadZeroesTheRest) {
  EXPECT_EQ(RegistryWrite(HKEY_LOCAL_MACHINE, "SOFTWARE\\New\\Deep", "sub\\value", "hello", -1, REG_SZ), 1);
  EXPECT_EQ(GetLastError(), 0u);
  uint32_t type = 0;
  EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, "SOFTWARE\\New\\Deep\\sub", "value", &type), std::string("hello", 6));
  EXPECT_EQ(type, REG_SZ);

  unsigned char buf[16];
  memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(RegistryRead(HKEY_LOCAL_MACHINE, "SOFTWARE\\New\\Deep", "SUB\\Value", buf, sizeof buf, &type), 1);
  EXPECT_EQ(memcmp(buf, "hello", 6), 0);
  for (size_t i = 6; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0) << i;

  // A missing key leaves the buffer alone; a missing value or too small a
  // buffer zeroes it.
  struct Case {
    const char* base;
    const char* name;
    uint32_t size;
    uint32_t error;
    unsigned char fill;
  } cases[] = {
      {"SOFTWARE\\Missing", "x", 16, 2, 0xAA},
      {"SOFTWARE\\New\\Deep", "sub\\other", 16, 2, 0},
      {"SOFTWARE\\New\\Deep", "sub\\value", 5, 234, 0},
  };
  for (const auto& c : cases) {
    memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(RegistryRead(HKEY_LOCAL_MACHINE, c.base, c.name, buf, c.size, nullptr), 0) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    for (uint32_t i = 0; i < c.size; ++i) EXPECT_EQ(buf[i], c.fill) << c.name << " byte " << i;
  }

  // Missing arguments, and a negative size for a kind that is no text.
  uint32_t v = 1;
  struct Bad {
    const char* base;
    const char* name;
    int size;
    uint32_t type;
  } bad[] = {{nullptr, "x", 4, REG_DWORD}, {"K", nullptr, 4, REG_DWORD}, {"K", "x", -1, REG_DWORD}};
  for (const auto& b : bad) {
    SetLastError(0);
    EXPECT_EQ(RegistryWrite(HKEY_CURRENT_USER, b.base, b.name, &v, b.size, b.type), 0);
    EXPECT_EQ(GetLastError(), 87u);
  }
  EXPECT_EQ(RegistryRead(HKEY_CURRENT_USER, nullptr, "x", buf, 4, nullptr), 0);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(RegistryDeleteValue(HKEY_CURRENT_USER, "K", nullptr), 0);
  EXPECT_EQ(GetLastError(), 87u);
  // An address longer than 259 characters is refused, not cut.
  EXPECT_EQ(RegistryWrite(HKEY_CURRENT_USER, std::string(250, 'k').c_str(), "0123456789", &v, 4, REG_DWORD), 0);
  EXPECT_EQ(GetLastError(), 87u);
}

TEST_F(Registry, UserValuesHideMachineValuesUntilDeleted) {
  ASSERT_EQ(RegistrySetString(0, "Server", "machine"), 1);
  ASSERT_EQ(RegistrySetString(1, "Server", "user"), 1);
  char buf[32];
  ASSERT_EQ(RegistryGetString("server", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "user");
  ASSERT_EQ(RegistrySetString(1, "Server", nullptr), 1);
  ASSERT_EQ(RegistryGetString("Server", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "machine");
  EXPECT_EQ(RegistrySetString(1, "Server", nullptr), 0);  // nothing left to delete
  EXPECT_EQ(GetLastError(), 2u);
  ASSERT_EQ(RegistrySetString(0, "Server", nullptr), 1);
  EXPECT_EQ(RegistryGetString("Server", buf, sizeof buf), 0);

  // Numbers: user over machine, 0 when neither has one.
  EXPECT_EQ(RegistryGetDword("Port"), 0u);
  ASSERT_EQ(RegistrySetDword(0, "Port", 5060), 1);
  EXPECT_EQ(RegistryGetDword("Port"), 5060u);
  ASSERT_EQ(RegistrySetDword(1, "Port", 0xFFFFFFFF), 1);
  EXPECT_EQ(RegistryGetDword("PORT"), 0xFFFFFFFFu);

  // Binary values keep their bytes; the text getter gives them raw.
  const unsigned char data[] = {0, 1, 0, 2};
  ASSERT_EQ(RegistrySetBinary(0, "Blob", data, sizeof data), 1);
  unsigned char got[8];
  ASSERT_EQ(RegistryGetBinary("Blob", got, sizeof got), 1);
  EXPECT_EQ(memcmp(got, "\0\1\0\2\0\0\0\0", 8), 0);
  ASSERT_EQ(RegistrySetBinary(0, "Blob", nullptr, 0), 1);
  EXPECT_EQ(RegistryGetBinary("Blob", got, sizeof got), 0);
}

TEST_F(Registry, MultiStrings) {
  const char list[] = "first\0second\0";
  ASSERT_EQ(RegistrySetMultiString(0, "List", list, sizeof list), 1);
  char buf[32];
  ASSERT_EQ(RegistryGetMultiString("List", buf, sizeof buf), 1);
  EXPECT_EQ(memcmp(buf, list, sizeof list), 0);
  // A list without its final zero and no room for it.
  ASSERT_EQ(RegistrySetMultiString(0, "Cut", "ab\0cd", 5), 1);
  for (uint32_t size : {5u, 6u}) {
    EXPECT_EQ(RegistryGetMultiString("Cut", buf, size), 0) << size;
    EXPECT_EQ(GetLastError(), 234u);
  }
  ASSERT_EQ(RegistryGetMultiString("Cut", buf, 7), 1);
  EXPECT_EQ(memcmp(buf, "ab\0cd\0\0", 7), 0);

  // A REG_SZ value reads as a list of one, when the second zero fits.
  ASSERT_EQ(RegistrySetString(1, "One", "abc"), 1);
  memset(buf, 'x', sizeof buf);
  ASSERT_EQ(RegistryGetMultiString("One", buf, 5), 1);
  EXPECT_EQ(memcmp(buf, "abc\0\0", 5), 0);
  EXPECT_EQ(RegistryGetMultiString("One", buf, 4), 0);
  EXPECT_EQ(GetLastError(), 234u);
  ASSERT_EQ(RegistrySetMultiString(1, "One", nullptr, 0), 1);
  EXPECT_EQ(RegistryGetMultiString("One", buf, sizeof buf), 0);
}

TEST_F(Registry, PathsBelowTheProgramFolderAreStoredRelative) {
  char dir[260];
  ASSERT_EQ(ModuleDir(nullptr, dir, sizeof dir), 1);
  std::string inside = std::string(dir) + "sub/file.txt";
  ASSERT_EQ(RegistrySetPath(0, "Inside", inside.c_str()), 1);
  EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, REGISTRY_BASE_KEY, "Inside"), std::string("sub/file.txt") + '\0');
  char buf[260];
  ASSERT_EQ(RegistryGetPath("Inside", buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), inside);
  // The folder is compared with case: in another spelling it is another
  // folder, kept whole, and reads back as itself.
  std::string upper = dir;
  for (auto& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(RegistrySetPath(0, "Upper", (upper + "x.kvp").c_str()), 1);
  EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, REGISTRY_BASE_KEY, "Upper"), upper + "x.kvp" + '\0');
  ASSERT_EQ(RegistryGetPath("Upper", buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), upper + "x.kvp");

  struct Case {
    const char* stored;
    std::string full;
  } cases[] = {
      {"/srv/kova/./spool/../fax", "/srv/kova/fax"},
      {"/", "/"},
      {"rel/../other/x.kvp", std::string(dir) + "other/x.kvp"},
      {"/var/spool/", "/var/spool/"},
      {"sub\\file.txt", std::string(dir) + "sub/file.txt"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(RegistrySetPath(1, "P", c.stored), 1) << c.stored;
    memset(buf, 0, sizeof buf);
    ASSERT_EQ(RegistryGetPath("P", buf, sizeof buf), 1) << c.stored;
    EXPECT_EQ(std::string(buf), c.full) << c.stored;
  }
  // Too small a buffer and a missing value leave buf untouched.
  strcpy(buf, "untouched");
  EXPECT_EQ(RegistryGetPath("P", buf, 5), 0);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(RegistryGetPath("Nothing", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "untouched");
  // A path of 260 characters would be cut: refused. 259 are kept.
  std::string longPath = "/" + std::string(259, 'p');
  EXPECT_EQ(RegistrySetPath(1, "Long", longPath.c_str()), 0);
  EXPECT_EQ(GetLastError(), 206u);
  longPath.pop_back();
  EXPECT_EQ(RegistrySetPath(1, "Long", longPath.c_str()), 1);
}

TEST_F(Registry, SecretsAreScrambledAndReadBack) {
  const std::string longest(63, 's');
  for (const std::string& secret : {std::string("pa55word"), std::string(""), longest}) {
    ASSERT_EQ(RegistrySetSecret(0, "Secret", secret.c_str()), 1);
    uint32_t type = 0;
    std::string stored = Raw(HKEY_LOCAL_MACHINE, REGISTRY_BASE_KEY, "Secret", &type);
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_EQ(stored.size(), 68u);
    EXPECT_EQ(stored.find(secret.empty() ? "\x01\x02\x03" : secret.c_str()), std::string::npos);
    char out[80];
    ASSERT_EQ(RegistryGetSecret("Secret", out, sizeof out), 1);
    EXPECT_EQ(std::string(out), secret);
  }
  // Two writes of one text differ (random check word and filler).
  ASSERT_EQ(RegistrySetSecret(1, "Twice", "same"), 1);
  std::string first = Raw(HKEY_CURRENT_USER, REGISTRY_BASE_KEY, "Twice");
  ASSERT_EQ(RegistrySetSecret(1, "Twice", "same"), 1);
  EXPECT_NE(Raw(HKEY_CURRENT_USER, REGISTRY_BASE_KEY, "Twice"), first);

  // A longer secret would be cut: refused, the old one stays.
  EXPECT_EQ(RegistrySetSecret(1, "Twice", std::string(64, 'x').c_str()), 0);
  char out[80];
  ASSERT_EQ(RegistryGetSecret("Twice", out, sizeof out), 1);
  EXPECT_STREQ(out, "same");
  // Read into a small buffer: cut to its size.
  ASSERT_EQ(RegistryGetSecret("Twice", out, 3), 1);
  EXPECT_STREQ(out, "sa");

  // A plain text value is taken as it is; a damaged block, another kind or a
  // missing value gives "" and 0.
  ASSERT_EQ(RegistrySetString(0, "Plain", "clear"), 1);
  ASSERT_EQ(RegistryGetSecret("Plain", out, sizeof out), 1);
  EXPECT_STREQ(out, "clear");
  std::string damaged = first;
  damaged[2] ^= 0x40;
  ASSERT_EQ(RegistrySetBinary(0, "Damaged", damaged.data(), uint32_t(damaged.size())), 1);
  ASSERT_EQ(RegistrySetDword(0, "Number", 7), 1);
  for (const char* name : {"Damaged", "Number", "Missing"}) {
    strcpy(out, "old");
    EXPECT_EQ(RegistryGetSecret(name, out, sizeof out), 0) << name;
    EXPECT_STREQ(out, "") << name;
  }
}

TEST_F(Registry, TreesAndSubkeys) {
  for (const char* k : {"Lines\\2", "Lines\\10", "Lines\\1\\deep\\deeper", "Lines\\1\\other"}) {
    ASSERT_EQ(RegistryWrite(HKEY_LOCAL_MACHINE, REGISTRY_BASE_KEY, (std::string(k) + "\\v").c_str(), "x", -1, REG_SZ), 1);
  }
  char name[8];
  const char* expected[] = {"1", "10", "2"};
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(RegistryEnumSubkey("Lines", i, name, sizeof name), 1) << i;
    EXPECT_STREQ(name, expected[i]);
  }
  EXPECT_EQ(RegistryEnumSubkey("Lines", 3, name, sizeof name), 0);
  EXPECT_EQ(GetLastError(), 259u);
  ASSERT_EQ(RegistryEnumSubkey(nullptr, 0, name, sizeof name), 1);
  EXPECT_STREQ(name, "Lines");
  EXPECT_EQ(RegistryEnumSubkey("", 1, name, sizeof name), 0);
  EXPECT_EQ(RegistryEnumSubkey("Lines", 0, name, 0), 0);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(RegistryEnumSubkey("Lines", 0, nullptr, 8), 0);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(RegistryEnumSubkey("Lines", 1, name, 2), 0);  // "10" needs three bytes
  EXPECT_EQ(GetLastError(), 234u);
  // The user root's key, when it has one, is the one enumerated.
  ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, (std::string(REGISTRY_BASE_KEY) + "\\Lines\\mine").c_str()), 1);
  ASSERT_EQ(RegistryEnumSubkey("Lines", 0, name, sizeof name), 1);
  EXPECT_STREQ(name, "mine");
  EXPECT_EQ(RegistryEnumSubkey("Lines", 1, name, sizeof name), 0);

  std::string lines = std::string(REGISTRY_BASE_KEY) + "\\Lines";
  EXPECT_EQ(RegistryDeleteTree(HKEY_LOCAL_MACHINE, lines.c_str()), 1);
  EXPECT_EQ(RegStoreOpenKey(HKEY_LOCAL_MACHINE, lines.c_str()), 2u);
  EXPECT_EQ(RegStoreOpenKey(HKEY_LOCAL_MACHINE, REGISTRY_BASE_KEY), 0u);
  EXPECT_EQ(RegistryDeleteTree(HKEY_LOCAL_MACHINE, lines.c_str()), 0);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, (lines + "\\mine").c_str()), 0u);

  // A subkey naming no key would empty the whole root: refused, nothing gone.
  for (const char* none : {static_cast<const char*>(nullptr), "", "\\", "\\\\"}) {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      SetLastError(0);
      EXPECT_EQ(RegistryDeleteTree(root, none), 0) << (none ? none : "NULL");
      EXPECT_EQ(GetLastError(), 87u);
    }
  }
  EXPECT_EQ(RegStoreOpenKey(HKEY_LOCAL_MACHINE, REGISTRY_BASE_KEY), 0u);
  EXPECT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, (lines + "\\mine").c_str()), 0u);
}

TEST_F(Registry, FileTypesAndVersionAreRegisteredOnce) {
  EXPECT_EQ(RegisterFileTypes(), 1u);
  uint32_t type = 0;
  char dir[260], file[260];
  ASSERT_EQ(ModuleDir(nullptr, dir, sizeof dir), 1);
  ASSERT_EQ(ModuleFileName(nullptr, file, sizeof file), 1);
  std::string icon = std::string(dir) + file + ",0" + '\0';
  struct Case {
    const char* key;
    std::string value;
  } cases[] = {
      {".kva", "KOVA.Adapter"}, {"KOVA.Adapter", "KOVA Adapter"}, {"KOVA.Adapter\\DefaultIcon", ""},
      {".kvd", "KOVA.Dialog"},  {"KOVA.Dialog", "KOVA Dialog"},   {"KOVA.Dialog\\DefaultIcon", ""},
      {".kvp", "KOVA.Profil"},  {"KOVA.Profil", "KOVA Profil"},   {"KOVA.Profil\\DefaultIcon", ""},
  };
  for (const auto& c : cases) {
    std::string expected = c.value.empty() ? icon : c.value + '\0';
    EXPECT_EQ(Raw(HKEY_CLASSES_ROOT, c.key, "", &type), expected) << c.key;
  }
  EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, REGISTRY_BASE_KEY, ""), std::string("KOVA Dialogmanager") + '\0');
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, REGISTRY_BASE_KEY, ""), std::string("KOVA Client") + '\0');
  EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager\\Environment", "KOVAPATH"),
            std::string(dir) + '\0');
  uint32_t version = 0x30018;
  EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, REGISTRY_BASE_KEY, "Version", &type), std::string(reinterpret_cast<char*>(&version), 4));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(RegisterFileTypes(), 0x30018u);
}

TEST_F(Registry, WithoutMachineRightsOnlyTheUserHalfIsWritten) {
  // Root ignores file modes, so the common product folder is made a plain file.
  { FILE* f = fopen((dir_ / "common/KOVATEL").c_str(), "w"); fclose(f); }
  EXPECT_EQ(RegisterFileTypes(), 0u);
  EXPECT_EQ(Raw(HKEY_CURRENT_USER, REGISTRY_BASE_KEY, ""), std::string("KOVA Client") + '\0');
  SetLastError(0);
  RegistryInitKeys();  // the user half is tried last and succeeds
  EXPECT_EQ(GetLastError(), 0u);
  RegistryInitClientKey();
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(RegistrySetString(0, "x", "y"), 0);
  EXPECT_NE(GetLastError(), 0u);
}

}  // namespace

// The registry stand-in: the store under both roots, its names without case,
// ordered enumeration, sizes and kinds, and processes sharing a store.
#include "registry_store.h"

#include <gtest/gtest.h>

#include "base_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test gets its own product scratch folder from testkit::ProductScratchDir; the first test
// shows that both store files resolve to paths under this folder.
class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testkit::ProductScratchDir("registry_store");
  }

  // Returns exactly the `size` bytes the query reports, so a terminating zero that was stored
  // stays in the string. Any nonzero result from the query becomes "<missing>".
  static std::string Text(HKEY root, const char* key, const char* name) {
    char buf[256] = {};
    uint32_t size = sizeof buf, type = 0;
    if (RegStoreQueryValue(root, key, name, &type, buf, &size) != 0) return "<missing>";
    return std::string(buf, size);
  }
  static uint32_t PutText(HKEY root, const char* key, const char* name, const std::string& v) {
    uint32_t e = RegStoreCreateKey(root, key, nullptr);
    return e ? e : RegStoreSetValue(root, key, name, REG_SZ, v.data(), uint32_t(v.size()));
  }

  fs::path dir_;
};

TEST_F(RegistryStore, RootsLiveInTheirProductFolders) {
  EXPECT_EQ(RegStoreFile(HKEY_LOCAL_MACHINE), (dir_ / "common/KOVATEL/registry-machine.db").string());
  EXPECT_EQ(RegStoreFile(HKEY_CURRENT_USER), (dir_ / "user/KOVATEL/registry-user.db").string());
  // A root value that names neither store maps to an empty path.
  EXPECT_EQ(RegStoreFile(0x12345678u), "");

  // A read of a store that was never written finds nothing and creates nothing.
  EXPECT_EQ(RegStoreOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE"), 2u);
  // Returning 2 is not enough on its own: the read must also not have made the product folder as a
  // side effect.
  EXPECT_FALSE(fs::exists(dir_ / "common/KOVATEL"));

  // With umask 022 group write would be cleared, yet the machine store is expected to have
  // group_write below. That bit can therefore only come from the store code setting modes itself.
  // Restoring the old mask afterwards keeps other tests independent of it.
  const mode_t mask = umask(022);  // the usual one
  ASSERT_EQ(PutText(HKEY_CURRENT_USER, "A\\B", "v", "user"), 0u);
  ASSERT_EQ(PutText(HKEY_LOCAL_MACHINE, "A\\B", "v", "machine"), 0u);
  umask(mask);
  EXPECT_EQ(Text(HKEY_CURRENT_USER, "A\\B", "v"), "user");
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "A\\B", "v"), "machine");
  // The machine store is the product's group's alone (its folder too), the
  // user store is private.
  EXPECT_EQ(fs::status(dir_ / "common/KOVATEL/registry-machine.db").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
  // The set-gid bit on the folder makes files created in it take the folder's group.
  EXPECT_EQ(fs::status(dir_ / "common/KOVATEL").permissions(),
            fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid);
  EXPECT_EQ(fs::status(dir_ / "user/KOVATEL/registry-user.db").permissions() &
                (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  // The classes root is a part of the machine store.
  ASSERT_EQ(PutText(HKEY_CLASSES_ROOT, ".kvd", "", "KOVA.Dialog"), 0u);
  // A value written under HKEY_CLASSES_ROOT is read back under SOFTWARE\Classes of the machine
  // root, so both roots share one store file.
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.kvd", ""), "KOVA.Dialog");
}

TEST_F(RegistryStore, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  ASSERT_EQ(PutText(HKEY_LOCAL_MACHINE, "Software\\Orlian", "Name", "1"), 0u);
  ASSERT_EQ(PutText(HKEY_LOCAL_MACHINE, "SOFTWARE\\orlian", "NAME", "2"), 0u);
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "software\\ORLIAN", "name"), "2");
  std::string name;
  // A null subkey enumerates the root itself. Its only child keeps the spelling "Software" from
  // the first write, and index 1 already reports the end (259).
  ASSERT_EQ(RegStoreEnumKey(HKEY_LOCAL_MACHINE, nullptr, 0, &name), 0u);
  EXPECT_EQ(name, "Software");
  EXPECT_EQ(RegStoreEnumKey(HKEY_LOCAL_MACHINE, nullptr, 1, &name), 259u);
  // Doubled and trailing separators name the same key.
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\Orlian\\", "name"), "2");
}

TEST_F(RegistryStore, SubkeysEnumerateInNameOrderWithoutCase) {
  // "K\\alpha\\inner" lands under the existing "Alpha", so K has four children, not five.
  for (const char* k : {"K\\delta", "K\\Alpha", "K\\charlie", "K\\Bravo", "K\\alpha\\inner"})
    ASSERT_EQ(RegStoreCreateKey(HKEY_CURRENT_USER, k, nullptr), 0u) << k;
  // This order ignores case: a plain byte comparison would put "Alpha" and "Bravo" before
  // "charlie" and "delta" for a different reason, but "alpha" would sort last.
  const char* expected[] = {"Alpha", "Bravo", "charlie", "delta"};
  std::string name;
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(RegStoreEnumKey(HKEY_CURRENT_USER, "K", i, &name), 0u) << i;
    EXPECT_EQ(name, expected[i]);
  }
  EXPECT_EQ(RegStoreEnumKey(HKEY_CURRENT_USER, "K", 4, &name), 259u);
  // A key that exists but has no subkeys gives 259 at index 0, not the 2 that a missing key gives.
  EXPECT_EQ(RegStoreEnumKey(HKEY_CURRENT_USER, "K\\Bravo", 0, &name), 259u);
  EXPECT_EQ(RegStoreEnumKey(HKEY_CURRENT_USER, "Missing", 0, &name), 2u);
}

TEST_F(RegistryStore, ValuesKeepKindAndBytes) {
  ASSERT_EQ(RegStoreCreateKey(HKEY_LOCAL_MACHINE, "V", nullptr), 0u);
  const uint32_t dword = 0x30018;
  const unsigned char binary[] = {0, 1, 2, 0, 255};
  // sizeof counts the literal's own closing zero as well, so the list is 9 bytes: "one", zero,
  // "two", zero, zero.
  const char multi[] = "one\0two\0";
  struct Case {
    const char* name;
    uint32_t type;
    const void* data;
    uint32_t size;
  } cases[] = {
      {"dword", REG_DWORD, &dword, 4},
      {"binary", REG_BINARY, binary, sizeof binary},
      {"multi", REG_MULTI_SZ, multi, sizeof multi},
      {"empty", REG_SZ, nullptr, 0},
      {"", REG_SZ, "default", 8},
  };
  for (const auto& c : cases) ASSERT_EQ(RegStoreSetValue(HKEY_LOCAL_MACHINE, "V", c.name, c.type, c.data, c.size), 0u);
  for (const auto& c : cases) {
    unsigned char buf[32];
    memset(buf, 0xAA, sizeof buf);
    uint32_t size = sizeof buf, type = 99;
    ASSERT_EQ(RegStoreQueryValue(HKEY_LOCAL_MACHINE, "V", c.name, &type, buf, &size), 0u) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    ASSERT_EQ(size, c.size) << c.name;
    // The "empty" case has null data and size 0, so memcmp compares zero bytes against "".
    EXPECT_EQ(memcmp(buf, c.data ? c.data : "", c.size), 0) << c.name;
    EXPECT_EQ(buf[c.size], 0xAA) << c.name << ": bytes behind the value are left alone";
  }
  // Too small a buffer: 234 with the needed size, the buffer untouched.
  char small[4] = {'x', 'x', 'x', 'x'};
  uint32_t size = sizeof small;
  // "binary" is 5 bytes and the buffer holds 4. The query reports the needed 5 through size and
  // leaves every byte of the buffer alone. A null type pointer is accepted.
  EXPECT_EQ(RegStoreQueryValue(HKEY_LOCAL_MACHINE, "V", "binary", nullptr, small, &size), 234u);
  EXPECT_EQ(size, sizeof binary);
  EXPECT_EQ(small[0], 'x');
  // A null buffer asks for size and kind only.
  uint32_t type = 0;
  size = 0;
  EXPECT_EQ(RegStoreQueryValue(HKEY_LOCAL_MACHINE, "V", "multi", &type, nullptr, &size), 0u);
  EXPECT_EQ(size, sizeof multi);
  EXPECT_EQ(type, REG_MULTI_SZ);
  // Setting a value of a missing key fails; the key is not made on the way.
  EXPECT_EQ(RegStoreSetValue(HKEY_LOCAL_MACHINE, "Nope", "x", REG_DWORD, &dword, 4), 2u);
  EXPECT_EQ(RegStoreOpenKey(HKEY_LOCAL_MACHINE, "Nope"), 2u);

  // Values enumerate in name order, the default value first.
  std::string name;
  // Name order puts the default value "" first, then binary, dword, empty and multi.
  const char* names[] = {"", "binary", "dword", "empty", "multi"};
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(RegStoreEnumValue(HKEY_LOCAL_MACHINE, "V", i, &name, &type), 0u) << i;
    EXPECT_EQ(name, names[i]);
  }
  // The last value enumerated was "multi", so the type output follows the entry at each index
  // rather than staying fixed.
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(RegStoreEnumValue(HKEY_LOCAL_MACHINE, "V", 5, &name, &type), 259u);
  EXPECT_EQ(RegStoreEnumValue(HKEY_LOCAL_MACHINE, "Nope", 0, &name, &type), 2u);

  // The value name matches without case, and a second delete of the same value reports 2.
  EXPECT_EQ(RegStoreDeleteValue(HKEY_LOCAL_MACHINE, "V", "DWORD"), 0u);
  EXPECT_EQ(RegStoreDeleteValue(HKEY_LOCAL_MACHINE, "V", "dword"), 2u);
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "V", "dword"), "<missing>");
}

TEST_F(RegistryStore, KeysWithSubkeysAreNotDeleted) {
  ASSERT_EQ(PutText(HKEY_CURRENT_USER, "T\\child", "v", "x"), 0u);
  // Both T, which has a subkey, and the root itself (null subkey) are refused with 5 while T\child
  // exists.
  EXPECT_EQ(RegStoreDeleteKey(HKEY_CURRENT_USER, "T"), 5u);
  EXPECT_EQ(RegStoreDeleteKey(HKEY_CURRENT_USER, nullptr), 5u);
  EXPECT_EQ(RegStoreDeleteKey(HKEY_CURRENT_USER, "T\\CHILD"), 0u);
  EXPECT_EQ(RegStoreOpenKey(HKEY_CURRENT_USER, "T\\child"), 2u);
  EXPECT_EQ(RegStoreDeleteKey(HKEY_CURRENT_USER, "T"), 0u);
  EXPECT_EQ(RegStoreDeleteKey(HKEY_CURRENT_USER, "T"), 2u);
  // A key made again starts without the values of its predecessor.
  ASSERT_EQ(RegStoreCreateKey(HKEY_CURRENT_USER, "T\\child", nullptr), 0u);
  EXPECT_EQ(Text(HKEY_CURRENT_USER, "T\\child", "v"), "<missing>");
}

TEST_F(RegistryStore, KeyWithValuesIsMadeWholeOrNotAtAll) {
  const uint32_t seven = 7;
  RegStoreValue values[] = {{"a", REG_SZ, "x", 2}, {"b", REG_DWORD, &seven, 4}};
  bool created = false;
  ASSERT_EQ(RegStoreCreateKeyWithValues(HKEY_LOCAL_MACHINE, "R\\S", values, 2, &created), 0u);
  EXPECT_TRUE(created);
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "R\\S", "a"), std::string("x\0", 2));
  // An existing key is left as it is.
  RegStoreValue other[] = {{"a", REG_SZ, "y", 2}};
  ASSERT_EQ(RegStoreCreateKeyWithValues(HKEY_LOCAL_MACHINE, "r\\s", other, 1, &created), 0u);
  EXPECT_FALSE(created);
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "R\\S", "a"), std::string("x\0", 2));
  // A value that can't be written leaves no key behind.
  RegStoreValue broken[] = {{"a", REG_SZ, "y", 2}, {"b", REG_BINARY, nullptr, 4}};
  EXPECT_EQ(RegStoreCreateKeyWithValues(HKEY_LOCAL_MACHINE, "R\\T", broken, 2, &created), 87u);
  EXPECT_EQ(RegStoreOpenKey(HKEY_LOCAL_MACHINE, "R\\T"), 2u);
}

TEST_F(RegistryStore, AStoreThatCannotBeWrittenReportsFailure) {
  // Root ignores file modes, so the product folder is made a plain file.
  fs::create_directories(dir_ / "common");
  { FILE* f = fopen((dir_ / "common/KOVATEL").c_str(), "w"); fclose(f); }
  // Starting from true shows that a failed create clears the flag.
  bool created = true;
  EXPECT_NE(RegStoreCreateKey(HKEY_LOCAL_MACHINE, "A", &created), 0u);
  EXPECT_FALSE(created);
  EXPECT_EQ(RegStoreOpenKey(HKEY_LOCAL_MACHINE, "A"), 2u);
  // A corrupt store file is no store.
  fs::remove(dir_ / "common/KOVATEL");
  fs::create_directories(dir_ / "common/KOVATEL");
  { FILE* f = fopen((dir_ / "common/KOVATEL/registry-machine.db").c_str(), "w"); fputs("not a database, not at all; just text that is long enough to be looked at", f); fclose(f); }
  EXPECT_NE(RegStoreCreateKey(HKEY_LOCAL_MACHINE, "A", nullptr), 0u);
  EXPECT_NE(RegStoreOpenKey(HKEY_LOCAL_MACHINE, "A"), 0u);
}

// Four forked children write at once into their own subkeys and into the shared key. Each child's
// exit status is its count of failed calls.
TEST_F(RegistryStore, ProcessesWritingAtOnceLoseNothing) {
  constexpr int kProcesses = 4, kValues = 25;
  pid_t kids[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    kids[p] = fork();
    ASSERT_GE(kids[p], 0);
    if (kids[p] == 0) {
      int bad = 0;
      for (int i = 0; i < kValues; ++i) {
        std::string key = "Shared\\P" + std::to_string(p);
        uint32_t v = uint32_t(p * 1000 + i);
        if (RegStoreCreateKey(HKEY_LOCAL_MACHINE, key.c_str(), nullptr) != 0 ||
            RegStoreSetValue(HKEY_LOCAL_MACHINE, key.c_str(), ("v" + std::to_string(i)).c_str(),
                             REG_DWORD, &v, 4) != 0 ||
            RegStoreSetValue(HKEY_LOCAL_MACHINE, "Shared", ("p" + std::to_string(p) + "_" + std::to_string(i)).c_str(),
                             REG_DWORD, &v, 4) != 0)
          ++bad;
      }
      // _exit ends the forked copy of the test process without running its exit handlers or static
      // destructors.
      _exit(bad);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kValues; ++i) {
      uint32_t v = 0, size = 4;
      std::string key = "Shared\\P" + std::to_string(p);
      ASSERT_EQ(RegStoreQueryValue(HKEY_LOCAL_MACHINE, key.c_str(), ("v" + std::to_string(i)).c_str(), nullptr, &v, &size), 0u);
      EXPECT_EQ(v, uint32_t(p * 1000 + i));
      // Only the presence of each shared value is checked here; its number was already compared
      // through the subkey.
      ASSERT_EQ(RegStoreQueryValue(HKEY_LOCAL_MACHINE, "Shared", ("p" + std::to_string(p) + "_" + std::to_string(i)).c_str(), nullptr, &v, &size), 0u);
    }
  }
  std::string name;
  EXPECT_EQ(RegStoreEnumKey(HKEY_LOCAL_MACHINE, "Shared", kProcesses, &name), 259u);
}

}  // namespace

// notecat as a process meets it: loaded as a library, it registers the event
// source and carries the message table.
#include "notecat.h"
#include "registry_store.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "run_command.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Loads a fresh copy of the notecat library into the test process and checks two things: what
// loading it and calling InitEventSource write under kSourceKey in the machine registry store, and
// what NotecatMessageText returns for each message id and language. SetUp points the stores at a
// scratch folder and copies the library there. Each test then calls Load, which opens that copy
// and resolves both exported functions through dlsym. Tests that want to see InitEventSource on
// its own either create the key before Load or delete it afterwards. Registry values are read back
// as raw bytes through Value.
const char kSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KOVATEL";

class Notecat : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testkit::ScratchDir("notecat");
    // The machine store lives under this folder: the last test turns KOVATEL/registry-machine.db
    // inside it into a folder to make writes fail.
    setenv("KOVA_COMMON_APPDATA", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "user").c_str(), 1);
    // A copy of the test's own: the library stays in the process once
    // loaded (it holds a unique symbol), and registers the source only when
    // it is loaded, so each test loads a file that no earlier test did.
    fs::create_directories(dir_ / "lib");
    library_ = (dir_ / "lib/libnotecat.so").string();
    // KOVA_BIN_DIR comes from the build, so the copy is always of the library that was just built.
    fs::copy_file(KOVA_BIN_DIR "/libnotecat.so", library_);
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }

  void Load() {
    // RTLD_NOW resolves every symbol while opening, so a library with an unresolved symbol fails
    // here with dlerror's text rather than later in a test.
    handle_ = dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    // InitEventSource takes a message-file path and returns 1 if the source is registered
    // afterwards or was already registered, and 0 if the store cannot be written.
    init_ = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "InitEventSource"));
    text_ = reinterpret_cast<const char16_t* (*)(uint32_t, uint32_t)>(dlsym(handle_, "NotecatMessageText"));
    ASSERT_NE(init_, nullptr);
    ASSERT_NE(text_, nullptr);
  }

  // Returns the value's bytes exactly as stored, NUL terminator included, with the length the
  // store reports back through size; any nonzero status gives "<missing>", which no real value in
  // these tests equals.
  static std::string Value(const char* name, uint32_t* type) {
    char buf[512];
    uint32_t size = sizeof buf;
    if (RegStoreQueryValue(HKEY_LOCAL_MACHINE, kSourceKey, name, type, buf, &size) != 0) return "<missing>";
    return std::string(buf, size);
  }
  // Packs v into its four bytes in host order, for comparison with the raw REG_DWORD data that
  // Value returns.
  static std::string Dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

  fs::path dir_;
  std::string library_;
  void* handle_ = nullptr;
  int (*init_)(const char*) = nullptr;
  const char16_t* (*text_)(uint32_t, uint32_t) = nullptr;
};

std::u16string U16(const char* s) { return std::u16string(s, s + strlen(s)); }

TEST_F(Notecat, MessageTableHoldsEveryTextInBothLanguages) {
  Load();
  // Severity 0 success, 1 informational, 2 warning, 3 error; facility 2 for events.
  struct Case {
    uint32_t severity, facility, code, id;
    const char* english;
    const char* german;
  } cases[] = {
      {0, 0, 1, 1, "Server", "Server"},
      {0, 0, 2, 2, "Watch", "Watch"},
      {0, 0, 3, 3, "Client", "Client"},
      {0, 0, 4, 4, "Generic", "Allgemein"},
      {1, 2, 1000, 0x400203E8, "The KOVAWatch service was started.", "Der Dienst KOVAWatch wurde gestartet."},
      {1, 2, 1001, 0x400203E9, "The KOVAWatch service was stopped.", "Der Dienst KOVAWatch wurde beendet."},
      {1, 2, 1002, 0x400203EA, "The KOVA server was started:%1", "Der KOVA-Server wurde gestartet:%1"},
      {1, 2, 1003, 0x400203EB, "The KOVA server was stopped.", "Der KOVA-Server wurde beendet."},
      {1, 2, 1004, 0x400203EC, "The KOVA server was stopped for restart.",
       "Der KOVA-Server wurde beendet um neu gestartet zu werden."},
      {3, 2, 1010, 0xC00203F2, "Creation of a process in the context of another user has failed: %1",
       "Der Start eines Prozesses im Kontext eines anderen Benutzers ist fehlgeschlagen: %1"},
      {2, 2, 1011, 0x800203F3, "A login with the given user data has failed: %1",
       "Eine Anmeldung mit den angegebenen Benutzerdaten ist gescheitert: %1"},
      {3, 2, 1013, 0xC00203F5, "Error writing logfile:%1", "Fehler beim Schreiben der Logdatei:%1"},
  };
  for (const auto& c : cases) {
    // The id packs severity into bits 30 and up, facility into bits 16 and up, and the code below
    // them. For example, 1 × 0x40000000 + 2 × 0x10000 + 1000 (0x3E8) = 0x400203E8.
    EXPECT_EQ(c.id, c.severity * (1ull << 30) + c.facility * (1u << 16) + c.code) << c.code;
    // 0x0409 selects the English text and 0x0407 the German, as the expected strings in the cases
    // show.
    const char16_t* en = text_(c.id, 0x0409);
    const char16_t* de = text_(c.id, 0x0407);
    ASSERT_NE(en, nullptr) << c.code;
    ASSERT_NE(de, nullptr) << c.code;
    // Every text in the table ends in "\r\n", so each expected string gets one appended.
    EXPECT_TRUE(std::u16string(en) == U16(c.english) + u"\r\n") << c.english;
    EXPECT_TRUE(std::u16string(de) == U16(c.german) + u"\r\n") << c.german;
  }
  // Messages that are not in the table, and other languages.
  for (uint32_t id : {0u, 5u, 0x400203EDu, 0xC00203F4u, 0x000203E8u, 0x400003E8u})
    EXPECT_EQ(text_(id, 0x0409), nullptr) << std::hex << id;
  // A language that is not in the table gives nullptr, and so does a language argument with bits
  // set above its low 16, even though those low bits would select English.
  EXPECT_EQ(text_(1, 0x040C), nullptr);
  EXPECT_EQ(text_(1, 0x10409), nullptr);
}

TEST_F(Notecat, LoadingRegistersTheSourceWithTheLibrarysPath) {
  Load();
  char real[PATH_MAX];
  ASSERT_NE(realpath(library_.c_str(), real), nullptr);
  // The stored path is the resolved real path of the loaded copy, followed by its terminating NUL.
  std::string file = std::string(real) + '\0';
  uint32_t type = 0;
  EXPECT_EQ(Value("EventMessageFile", &type), file);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(Value("TypesSupported", &type), Dword(7));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(Value("CategoryMessageFile", &type), file);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  // Four categories, one for each of the ids 1 to 4 checked in the message table test.
  EXPECT_EQ(Value("CategoryCount", &type), Dword(4));
  EXPECT_EQ(type, REG_DWORD);
  std::string name;
  // Enumerating subkey 0 gives status 259 rather than a name.
  EXPECT_EQ(RegStoreEnumKey(HKEY_LOCAL_MACHINE, kSourceKey, 0, &name), 259u);
  // The registry tool shows the registration.
  int status = -1;
  const std::string out =
      testkit::RunCommand(std::string(KOVA_BIN_DIR "/kovareg HKLM ") + testkit::ShellQuote(kSourceKey), &status);
  EXPECT_EQ(status, 0);
  // kovareg lists the values in name order and shows the paths without their NUL.
  EXPECT_EQ(out, std::string("HKLM\\") + kSourceKey + "\n" +
                     "    CategoryCount    REG_DWORD    0x4\n"
                     "    CategoryMessageFile    REG_EXPAND_SZ    " + real + "\n" +
                     "    EventMessageFile    REG_EXPAND_SZ    " + real + "\n" +
                     "    TypesSupported    REG_DWORD    0x7\n");
  // Asking again finds the registration and changes nothing.
  EXPECT_EQ(init_("/elsewhere/notecat.so"), 1);
  EXPECT_EQ(Value("EventMessageFile", &type), file);
}

// The key exists with a single value before the library loads: registration treats the existing
// key as done, so it neither overwrites that value nor adds the missing ones.
TEST_F(Notecat, AnExistingRegistrationIsNeverChanged) {
  const char other[] = "/opt/other/messages.so";
  ASSERT_EQ(RegStoreCreateKey(HKEY_LOCAL_MACHINE, kSourceKey, nullptr), 0u);
  ASSERT_EQ(RegStoreSetValue(HKEY_LOCAL_MACHINE, kSourceKey, "EventMessageFile", REG_EXPAND_SZ, other, sizeof other), 0u);
  Load();
  uint32_t type = 0;
  EXPECT_EQ(init_("/new/notecat.so"), 1);
  EXPECT_EQ(Value("EventMessageFile", &type), std::string(other, sizeof other));
  EXPECT_EQ(Value("TypesSupported", &type), "<missing>");
}

TEST_F(Notecat, RegistrationWithAnExplicitMessageFile) {
  // The library registers itself at load; a store without the key afterwards
  // shows InitEventSource on its own.
  Load();
  // Removes the key written at load, so the following call has to create it again.
  ASSERT_EQ(RegStoreDeleteKey(HKEY_LOCAL_MACHINE, kSourceKey), 0u);
  EXPECT_EQ(init_("/srv/kova/notecat.so"), 1);
  uint32_t type = 0;
  // An explicit path is stored as given, unlike the load-time one, which is first resolved to a
  // real path.
  EXPECT_EQ(Value("EventMessageFile", &type), std::string("/srv/kova/notecat.so") + '\0');
  EXPECT_EQ(Value("CategoryMessageFile", &type), std::string("/srv/kova/notecat.so") + '\0');
}

TEST_F(Notecat, AStoreThatCannotBeWrittenFailsButTheLibraryLoads) {
  // Root ignores file modes, so the machine store's file is made a folder.
  fs::create_directories(dir_ / "KOVATEL/registry-machine.db");
  Load();
  EXPECT_EQ(init_("/srv/kova/notecat.so"), 0);
  // A nonzero status means the key was not created.
  EXPECT_NE(RegStoreOpenKey(HKEY_LOCAL_MACHINE, kSourceKey), 0u);
  // The library's own copy of the log writes into the process's log.
  std::ifstream in(dir_ / "KOVATEL/log/test_notecat.log");
  std::string log(std::istreambuf_iterator<char>(in), {});
  const std::string line = "] notecat.dll: could not create registry key (Error 5)\r\n";
  size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  // Searching again from just past the first hit requires a second, separate line.
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "once at load, once for the call:\n" << log;
}

}  // namespace

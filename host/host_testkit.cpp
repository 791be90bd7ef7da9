/*
 * Builds a test host: a scratch folder, the process profile location, a record folder, a SQLite
 * database with the schema, and a dialog bound to the constructing thread. The destructor unbinds
 * and frees them, and Exec, Rows and Transcript read through the database and the dialog.
 */
#include "host_testkit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "clock.h"
#include "host_db.h"
#include "host_setup.h"
#include "profile.h"

namespace {
// The counter keeps folder names of several contexts in one process apart.
std::atomic<int> g_counter{0};

std::string ScratchRoot() {
  for (const char* name : {"KOVA_TEST_TMP", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "/tmp";
}
}  // namespace

// Fields not set here keep the defaults of HostCallSetup.
HostCallSetup HostTestContext::DefaultSetup() {
  HostCallSetup setup;
  setup.dialogName = "KOVATEL Test";
  setup.calledNumber = "200";
  setup.callerNumber = "0301234567";
  setup.startMs = int64_t(1767614400) * 1000;  // 2026-01-05 12:00:00 UTC, a Monday
  return setup;
}

HostTestContext::HostTestContext(const HostCallSetup& setup, const std::string& folder) {
  folder_ = folder;
  if (folder_.empty()) {
    std::string root = ScratchRoot();
    mkdir(root.c_str(), 0775);
    folder_ = root + "/kvhost-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++);
  }
  // mkdir results are ignored, so an existing folder is used as it is.
  mkdir(folder_.c_str(), 0775);
  // The profile and the log of the process go below the first context's folder.
  if (!std::getenv("KOVA_COMMON_APPDATA")) setenv("KOVA_COMMON_APPDATA", (folder_ + "/common").c_str(), 1);
  HostSetupProductFolder();
  std::string record = folder_ + "/record/";
  mkdir(record.c_str(), 0775);
  ProfileSetString("tts", "pcm_record", record.c_str());
  std::string file = folder_ + "/kova.db";
  db_ = HostDbOpen(HostDbSqliteConnection(file));
  // A database without the schema counts as absent, so ok() turns false, yet the dialog is still
  // created without it.
  if (db_ && !HostDbApplySchema(db_)) {
    HostDbClose(db_);
    db_ = nullptr;
  }
  dialog_ = HostDialogCreate(setup, db_);
  HostDialogBind(dialog_);
}

HostTestContext::~HostTestContext() {
  // The binding is cleared only if this dialog is still the current one, so another context bound
  // later stays bound.
  if (HostDialogCurrent() == dialog_) HostDialogBind(nullptr);
  HostDialogDestroy(dialog_);
  HostDbClose(db_);
}

int HostTestContext::Exec(const std::string& sql) const { return db_ ? HostDbExec(db_, sql.c_str()) : 0; }

std::vector<std::string> HostTestContext::Rows(const std::string& sql) const {
  std::vector<std::string> rows;
  int h = db_ ? HostDbQuery(db_, sql.c_str()) : -1;
  if (h < 0) return rows;
  while (HostDbFetch(h)) {
    std::string row;
    // Columns are read until HostDbColumnName has none; a row with 1 and NULL becomes "1|NULL".
    for (int i = 0;; ++i) {
      if (!HostDbColumnName(h, i)) break;
      const char* v = HostDbGetColumn(h, i);
      if (i) row += '|';
      row += v ? v : "NULL";
    }
    rows.push_back(row);
  }
  HostDbCloseHandle(h);
  return rows;
}

std::vector<std::string> HostTestContext::Transcript() const { return HostDialogTranscript(dialog_); }

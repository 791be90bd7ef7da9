// HostTestContext: a DialogContext with every host function, bound to a
// fresh database made from host/schema.sql, for tests of code that talks to
// the host (database records, prompts, recording ...).
//
//   HostTestContext host;                 // folder below $KOVA_TEST_TMP
//   ASSERT_TRUE(host.ok());
//   host.Exec("INSERT INTO prompts VALUES('p_bye','Tschuess')");
//   PlayPrompt(host.ctx(), "p_bye", 0);
//   EXPECT_EQ(host.Transcript().back(), "12:00:00.000 play text \"Tschuess\" 480 ms");
//
// The constructing thread is bound to the context's dialog: its clock reads
// the dialog's virtual time (start 2026-01-05 12:00:00 UTC unless setup says
// otherwise) and its pauses advance it at once, playing the scripted line
// (setup.line: keys, speech, hang-up). The folder holds the database
// (kova.db) and record/, the "/record/" folder of the dialog (written to the
// profile's tts.pcm_record). When KOVA_COMMON_APPDATA is unset, the first
// context sets it to common/ in its folder, so that the process's profile
// and log land there.
#pragma once
#include <string>
#include <vector>

#include "host_dialog.h"

struct HostDb;

class HostTestContext {
 public:
  // folder: where the database and record/ go; empty = a new folder
  // "kvhost-<pid>-<n>" below $KOVA_TEST_TMP (else $TMPDIR, else /tmp).
  explicit HostTestContext(const HostCallSetup& setup = DefaultSetup(), const std::string& folder = "");
  ~HostTestContext();
  HostTestContext(const HostTestContext&) = delete;
  HostTestContext& operator=(const HostTestContext&) = delete;

  // True when the database opened and holds the schema.
  bool ok() const { return db_ != nullptr; }
  DialogContext* ctx() const { return HostDialogContext(dialog_); }
  HostDialog* dialog() const { return dialog_; }
  HostDb* db() const { return db_; }
  const std::string& folder() const { return folder_; }
  // Runs one statement on the database: 1 on success, 0 on failure.
  int Exec(const std::string& sql) const;
  // The rows of a query, each row's columns joined by "|" (NULL as "NULL").
  std::vector<std::string> Rows(const std::string& sql) const;
  // The transcript so far ("hh:mm:ss.mmm event").
  std::vector<std::string> Transcript() const;

  // The default call: inbound, 2026-01-05 12:00:00 UTC, no keys, no hang-up.
  static HostCallSetup DefaultSetup();

 private:
  std::string folder_;
  HostDb* db_ = nullptr;
  HostDialog* dialog_ = nullptr;
};

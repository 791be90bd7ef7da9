// The mix of calls of the load test and the load benchmark: voice messages
// left, mailbox logins by PIN and received faxes, in turn, every one from a
// caller number of its own to a mailbox or fax number of its own, all
// starting in the same second of virtual time (so that names made from the
// time meet). Scenario texts as kvhost reads them, the rows each call
// needs, and the setting-up of a host on the process's product folder.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "host_db.h"
#include "host_dialog.h"
#include "host_plugin.h"
#include "host_scenario.h"
#include "host_setup.h"

namespace load {

enum class Kind { kMessage, kLogin, kFax };

// One call of the mix: who calls whom, and what of it must be found.
struct Call {
  int index = 0;
  Kind kind = Kind::kMessage;
  std::string caller;   // "0301" and four digits
  std::string number;   // the mailbox (message, login) or the fax number
  std::string pin;      // login: the mailbox's PIN
  std::string email;    // the contact's mail address
  std::string contact;  // its contactid
  HostCallSetup setup;
};

inline std::string Digits(int value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", width, value);
  return text;
}

// The station id the fax machine of a fax call gives.
inline std::string FaxStation(const Call& c) { return "+49 30 " + c.caller.substr(4); }

// The scenario text of a call; a fax call sends the document (a TIFF, PDF
// or SFF file), none (no [faxin] section) when document is empty.
inline std::string ScenarioText(const Call& c, const std::string& document) {
  std::string text = "[call]\nstart = 2026-03-02 14:05:00\ntimezone = Europe/Berlin\ninbound = 1\n";
  text += "caller = " + c.caller + "\n";
  switch (c.kind) {
    case Kind::kMessage:
      text += "plugin = answer.kvd\nname = KOVATEL Voicemail\ncalled = " + c.number +
              "\n[line]\nat 15 speech tone 5\nat 60 hangup\n";
      break;
    case Kind::kLogin:
      // An unknown caller types the PIN, hears the mailbox's one message
      // and hangs up in the main menu.
      text += "plugin = answer.kvd\nname = KOVATEL Voicemail\ncalled = 100\n[line]\nat 5 keys " + c.pin +
              "#\nat 70 hangup\n";
      break;
    case Kind::kFax:
      text += "plugin = rxpage.kvd\nname = KOVATEL Faxempfang\nkind = 3\ncalled = " + c.number + "\n";
      if (!document.empty())
        text += "[faxin]\ndocument = " + document + "\nstation = " + FaxStation(c) + "\nresult = 0x3490\n";
      text += "[line]\nat 40 hangup\n";
      break;
  }
  return text;
}

// The rows that give a call its contact, its mailbox and (login) one
// message waiting there.
inline std::vector<std::string> SetupSql(const Call& c) {
  const std::string n = Digits(c.index, 3), user = "u" + n;
  const std::string phoneInt = c.kind == Kind::kFax ? "6" + n : c.number;
  const std::string phoneFax = c.kind == Kind::kFax ? c.number : "";
  std::vector<std::string> sql;
  sql.push_back("INSERT INTO contact (userid, contactid, gender, firstname1, lastname1, phone_int, phone_fax, email, "
                "used) VALUES ('" + user + "', '" + c.contact + "', 'Frau', 'Anna', 'Nummer" + n + "', '" +
                phoneInt + "', '" + phoneFax + "', '" + c.email + "', 'yes')");
  if (c.kind != Kind::kFax)
    sql.push_back("INSERT INTO answer VALUES ('" + c.number + "', '" + c.pin + "', '', '', '', '')");
  if (c.kind == Kind::kLogin)
    sql.push_back("INSERT INTO logfile VALUES ('" + user + "', '965a7" + n + "', '02.03.2026 09:00:00', '0309999', '" +
                  c.number + "', 'Anna Nummer" + n + "', '" + c.contact +
                  "', 'Anrufbeantworter', 'waiting_" + c.number + "', '', 'mp3')");
  return sql;
}

// The calls of the mix, numbered from first; setup parsed from the scenario
// text. The fax calls send faxDocument (absolute), read once. Empty (with
// *error) when a scenario does not parse.
inline std::vector<Call> MakeCalls(int first, int count, const std::string& faxDocument, std::string* error) {
  std::vector<Call> calls(static_cast<size_t>(count));
  const HostFaxIn* fax = nullptr;
  for (int k = 0; k < count; ++k) {
    Call& c = calls[size_t(k)];
    c.index = first + k;
    const std::string n = Digits(c.index, 3);
    c.kind = Kind(c.index % 3);
    c.caller = "0301" + Digits(1000 + c.index, 4);
    c.number = "5" + n;
    c.pin = c.kind == Kind::kLogin ? "7" + n + "9" : "";
    c.email = "box" + n + "@example.com";
    c.contact = "c" + n;
    HostScenario sc;
    const bool faxRead = c.kind == Kind::kFax && fax;
    if (!HostScenarioParse(ScenarioText(c, faxRead ? "" : faxDocument), "/", KOVA_BIN_DIR, &sc, error)) return {};
    c.setup = sc.setup;
    if (faxRead) {
      c.setup.faxIn = *fax;
      c.setup.faxIn.station = FaxStation(c);
    } else if (c.kind == Kind::kFax) {
      fax = &c.setup.faxIn;
    }
  }
  return calls;
}

// A host on the process's product folder: its folders, database (with
// every prompt spoken as "P <label>") and the two plug-ins of the mix.
struct Host {
  std::string product;  // with its trailing "/"
  HostDb* db = nullptr;
  HostPlugin* answer = nullptr;
  HostPlugin* rxpage = nullptr;

  // 1 when all is there.
  int Open() {
    product = HostSetupProductFolder();
    if (product.empty() || !HostSetupFolders() || !(db = HostSetupDatabase())) return 0;
    if (!HostDbExec(db, "UPDATE prompts SET text = 'P ' || label")) return 0;
    answer = HostPluginLoad(std::string(KOVA_BIN_DIR) + "/answer.kvd");
    rxpage = HostPluginLoad(std::string(KOVA_BIN_DIR) + "/rxpage.kvd");
    return answer && rxpage ? 1 : 0;
  }
  ~Host() {
    HostPluginUnload(answer);
    HostPluginUnload(rxpage);
    if (db) HostDbClose(db);
  }
  // Writes the rows of the calls; 1 when all went in.
  int Prepare(const std::vector<Call>& calls) const {
    for (const Call& c : calls)
      for (const std::string& sql : SetupSql(c))
        if (!HostDbExec(db, sql.c_str())) return 0;
    return 1;
  }
  // Offers the calls all at once, each on threads of its own.
  std::vector<HostCallReport> Offer(const std::vector<Call>& calls) const {
    std::vector<HostPlugin*> plugins;
    std::vector<HostCallSetup> setups;
    for (const Call& c : calls) {
      plugins.push_back(c.kind == Kind::kFax ? rxpage : answer);
      setups.push_back(c.setup);
    }
    return HostOfferCalls(plugins, setups, db);
  }
};

}  // namespace load

// A small host for the voice runtime tests: a DialogContext whose database
// answers fixed statements with fixed rows, and whose player and database
// writes are recorded in order.
#pragma once
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_interface.h"

namespace fakehost {

using Row = std::map<std::string, std::optional<std::string>>;

// One fake database and player. Statements are matched by their exact text, and every query, write
// and played item is appended to a vector, so tests can compare whole sequences.
struct Host {
  std::map<std::string, std::vector<Row>> results;  // statement -> rows
  // A statement listed here makes FakeQuery return -1 before any handle is made.
  std::set<std::string> failingQueries;             // statements that give -1
  std::set<std::string> refusedItems;               // items PlayText refuses
  std::vector<std::string> items;                   // everything played, in order
  std::vector<std::string> queries;                 // every statement asked
  std::vector<std::string> execs;                   // every statement executed
  // Every FakeExec returns this. A test sets it to 0 to make each write fail.
  int execResult = 1;
  // The rows of one query, copied at query time. current is -1 until the first fetch, and
  // FakeClose clears open.
  struct Open {
    std::vector<Row> rows;
    int current = -1;
    bool open = true;
  };
  // The handle number is the index. Entries are never removed, so closed handles stay counted out
  // and leaks show in OpenHandles.
  std::vector<Open> handles;
  DialogContext ctx{};

  void AddPrompt(const std::string& label, std::optional<std::string> text) {
    // The key must match the statement PlayPrompt builds character for character, so a label with
    // a quote has to be passed already doubled (for example "it''s").
    results["SELECT * FROM prompts WHERE label = '" + label + "'"] = {Row{{"text", text}}};
  }
  void AddSoundslike(const std::string& token, const std::vector<std::string>& trans) {
    std::vector<Row> rows;
    for (const auto& t : trans) rows.push_back(Row{{"trans", t}});
    results["SELECT trans FROM soundslike WHERE token = '" + token + "' ORDER BY rank"] = rows;
  }
  // Tests expect 0 after each call, which shows that the code under test closed every handle it
  // opened.
  int OpenHandles() const {
    int n = 0;
    for (const auto& h : handles) n += h.open;
    return n;
  }
};

// The fake functions reach their host only through this global, not through the DialogContext.
// Each Install rebinds it, so only the last installed host records anything.
inline Host* g_host = nullptr;

inline int FakeQuery(DialogContext*, const char* sql) {
  g_host->queries.push_back(sql);
  if (g_host->failingQueries.count(sql)) return -1;
  Host::Open h;
  // An unknown statement still succeeds with no rows, so its first fetch returns 0, like a query
  // that matched nothing.
  if (auto it = g_host->results.find(sql); it != g_host->results.end()) h.rows = it->second;
  g_host->handles.push_back(h);
  // The first query gives handle 0.
  return static_cast<int>(g_host->handles.size()) - 1;
}
inline int FakeExec(DialogContext*, const char* sql) {
  g_host->execs.push_back(sql);
  return g_host->execResult;
}
inline int FakeClose(int handle) {
  g_host->handles.at(handle).open = false;
  return 0;
}
inline int FakeFetch(int handle) {
  auto& h = g_host->handles.at(handle);
  // With two rows, current goes -1→0 and 0→1 (each returning 1); the third fetch returns 0 and
  // leaves current at 1.
  if (h.current + 1 >= static_cast<int>(h.rows.size())) return 0;
  ++h.current;
  return 1;
}
// Returns null before the first fetch, for an absent column and for a NULL column. Otherwise it
// returns a pointer into the handle's row copy.
inline const char* FakeGetField(int handle, const char* column) {
  auto& h = g_host->handles.at(handle);
  if (h.current < 0) return nullptr;
  auto& row = h.rows[h.current];
  auto it = row.find(column);
  if (it == row.end() || !it->second) return nullptr;
  return it->second->c_str();
}
// A refused item returns 0 and is not recorded, so items holds only what was actually played.
inline int FakePlayText(DialogContext*, const char* item) {
  if (g_host->refusedItems.count(item)) return 0;
  g_host->items.push_back(item);
  return 1;
}
inline int FakeNothing(DialogContext*) { return 0; }

// Installs a fresh host; its context is Host::ctx.
inline Host& Install(Host& host) {
  g_host = &host;
  DialogContext& c = host.ctx;
  // Zeroing first leaves every callback that is not set below null.
  std::memset(&c, 0, sizeof c);
  std::strcpy(c.DialogName, "test");
  c.ODBCQuery = FakeQuery;
  c.ODBCExec = FakeExec;
  c.ODBCClose = FakeClose;
  c.ODBCFetch = FakeFetch;
  c.ODBCGetField = FakeGetField;
  // String reads and field reads share one implementation.
  c.ODBCGetString = FakeGetField;
  c.PlayText = FakePlayText;
  c.WaitPlayEnd = FakeNothing;
  c.ClearDigits = FakeNothing;
  return host;
}

}  // namespace fakehost

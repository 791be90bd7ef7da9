// A scripted stand-in for the host's database functions: SELECTs are
// answered by exact statement text, every statement is recorded, and open
// handles are counted so that a test sees a query left open or a -1 closed.
#pragma once
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host_interface.h"

struct FakeDb {
  using Row = std::vector<std::pair<std::string, std::optional<std::string>>>;
  std::map<std::string, std::vector<Row>> answers;  // SELECT text -> rows
  std::set<std::string> failing;                    // statements that fail
  std::vector<std::string> statements;              // every query and exec, in order
  std::vector<std::string> fetches;                 // "fetch" per ODBCFetch call
  // Applied to every statement before it is recorded and matched (a test
  // puts a fixed text in place of a time that moves); none by default.
  std::string (*normalize)(const std::string&) = nullptr;
  int open = 0;
  bool closedInvalid = false;
  DialogContext ctx{};

  struct Open {
    std::vector<Row> rows;
    int current = -1;
  };
  std::map<int, Open> handles;
  int nextHandle = 1;

  static FakeDb*& Current() {
    static FakeDb* db = nullptr;
    return db;
  }

  FakeDb() {
    Current() = this;
    ctx.ODBCQuery = [](DialogContext*, const char* text) -> int {
      FakeDb& db = *Current();
      const std::string sql = db.normalize ? db.normalize(text) : text;
      db.statements.push_back(sql);
      if (db.failing.count(sql)) return -1;
      const int h = db.nextHandle++;
      auto it = db.answers.find(sql);
      db.handles[h] = Open{it == db.answers.end() ? std::vector<Row>{} : it->second, -1};
      ++db.open;
      return h;
    };
    ctx.ODBCExec = [](DialogContext*, const char* text) -> int {
      FakeDb& db = *Current();
      const std::string sql = db.normalize ? db.normalize(text) : text;
      db.statements.push_back(sql);
      return db.failing.count(sql) ? 0 : 1;
    };
    ctx.ODBCClose = [](int h) -> int {
      FakeDb& db = *Current();
      if (!db.handles.erase(h)) {
        db.closedInvalid = true;
        return 0;
      }
      --db.open;
      return 1;
    };
    ctx.ODBCFetch = [](int h) -> int {
      FakeDb& db = *Current();
      db.fetches.push_back("fetch");
      Open& o = db.handles.at(h);
      return ++o.current < static_cast<int>(o.rows.size()) ? 1 : 0;
    };
    ctx.ODBCGetField = [](int h, const char* column) -> const char* {
      Open& o = Current()->handles.at(h);
      if (o.current < 0 || o.current >= static_cast<int>(o.rows.size())) return nullptr;
      for (auto& [name, value] : o.rows[o.current])
        if (strcasecmp(name.c_str(), column) == 0) return value ? value->c_str() : nullptr;
      return nullptr;
    };
    ctx.ODBCGetString = ctx.ODBCGetField;
    ctx.ODBCGetInt = [](int h, const char* column) -> int {
      const char* v = Current()->ctx.ODBCGetField(h, column);
      return v ? atoi(v) : 0;
    };
  }
  ~FakeDb() { Current() = nullptr; }
  FakeDb(const FakeDb&) = delete;
  FakeDb& operator=(const FakeDb&) = delete;
};

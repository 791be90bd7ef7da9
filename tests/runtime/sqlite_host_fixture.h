// A small host for the dialog runtime's tests: a real DialogContext whose
// database functions run on an in-memory SQLite database (each query read
// whole when opened, columns found without regard to case, NULL as NULL), and
// whose directory and mail functions are recorded. Every statement is kept so
// that tests can see what ran.
#pragma once
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_interface.h"

namespace fixture {

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  int current = -1;
};

struct MailRecord {
  std::string sender, recipient, subject;
  struct Part {
    int id, parent;
    std::string type;
    std::optional<std::string> data;
    int kind;
  };
  std::vector<Part> parts;
  std::vector<std::string> sentTo;  // MailMessage.Recipient at each send
  bool freed = false;
  MailMessage msg{};
};

struct DirObject {
  std::string sid;
  std::map<std::string, std::string> attributes;
  bool sidReadable = true;  // false: DirSearch finds it, DirGetAttribute does not
};

// Points the product folder, the user folder and the temp folder (where the
// profile and the log are found) into a scratch folder of this process, so
// that no test writes outside it. Runs once per process.
inline void ScratchEnvironment() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* base = getenv("KOVA_TEST_TMP");
  std::string root = std::string(base && *base ? base : "/tmp") + "/runtime-" + std::to_string(getpid());
  mkdir(root.c_str(), 0775);
  for (const char* sub : {"/common", "/user", "/tmp"}) mkdir((root + sub).c_str(), 0775);
  setenv("KOVA_COMMON_APPDATA", (root + "/common").c_str(), 1);
  setenv("XDG_DATA_HOME", (root + "/user").c_str(), 1);
  setenv("TMPDIR", (root + "/tmp").c_str(), 1);
}

class SqliteHost {
 public:
  SqliteHost() {
    ScratchEnvironment();
    sqlite3_open(":memory:", &db_);
    memset(&ctx_, 0, sizeof ctx_);
    ctx_.HostSlot0 = this;  // marks the fixture's contexts
    Current() = this;
    ctx_.ODBCQuery = [](DialogContext*, const char* sql) { return Current()->Query(sql); };
    ctx_.ODBCExec = [](DialogContext*, const char* sql) { return Current()->Exec(sql); };
    ctx_.ODBCClose = [](int h) { return Current()->Close(h); };
    ctx_.ODBCGetField = [](int h, const char* c) { return Current()->Field(h, c); };
    ctx_.ODBCGetString = [](int h, const char* c) { return Current()->Field(h, c); };
    ctx_.ODBCGetInt = [](int h, const char* c) {
      const char* v = Current()->Field(h, c);
      return v ? atoi(v) : 0;
    };
    ctx_.ODBCFetch = [](int h) { return Current()->Fetch(h); };
    ctx_.DirGetAttribute = [](DialogContext*, const char* sid, const char* attr, char* out,
                              int size) { return Current()->DirGet(sid, attr, out, size); };
    ctx_.DirSearch = [](DialogContext*, char* slots, int most, const char* attr,
                        const char* value) { return Current()->DirFind(slots, most, attr, value); };
    ctx_.DirOpen = [](DialogContext*) { return 1; };
    ctx_.MailCreate = [](const char* s, const char* r, const char* subj) {
      return Current()->NewMail(s, r, subj);
    };
    ctx_.MailAddPart = [](MailMessage* m, int parent, const char* type, const char* data,
                          int kind) { return Current()->AddPart(m, parent, type, data, kind); };
    ctx_.MailSend = [](MailMessage* m, int, int) {
      MailRecord* r = Current()->RecordOf(m);
      r->sentTo.push_back(m->Recipient ? m->Recipient : "(null)");
      return 1;
    };
    ctx_.MailFree = [](MailMessage* m) {
      Current()->RecordOf(m)->freed = true;
      return 1;
    };
  }
  ~SqliteHost() {
    sqlite3_close(db_);
    Current() = nullptr;
  }
  SqliteHost(const SqliteHost&) = delete;
  SqliteHost& operator=(const SqliteHost&) = delete;

  DialogContext* ctx() { return &ctx_; }
  sqlite3* Handle() { return db_; }

  // Runs setup SQL directly (not recorded).
  void Sql(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("setup SQL failed: " + msg + ": " + sql);
    }
  }
  // Every statement the code under test ran, in order.
  std::vector<std::string> statements;
  // Queries that start with one of these texts fail (handle -1).
  std::vector<std::string> failingQueries;
  std::vector<DirObject> directory;
  std::vector<std::unique_ptr<MailRecord>> mails;
  int openHandles() const {
    int n = 0;
    for (auto& [h, r] : results_) n += r ? 1 : 0;
    return n;
  }

  // Reads one value back (tests' own checks).
  std::optional<std::string> Value(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> v;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return v;
  }

 private:
  static SqliteHost*& Current() {
    static SqliteHost* current = nullptr;
    return current;
  }

  int Query(const char* sql) {
    statements.push_back(sql);
    for (const std::string& f : failingQueries) {
      if (strncmp(sql, f.c_str(), f.size()) == 0) return -1;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return -1;
    auto r = std::make_unique<QueryResult>();
    for (int i = 0; i < sqlite3_column_count(st); ++i) r->columns.push_back(sqlite3_column_name(st, i));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
      }
      r->rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return -1;
    int h = nextHandle_++;
    results_[h] = std::move(r);
    return h;
  }
  int Exec(const char* sql) {
    statements.push_back(sql);
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 1 : 0;
  }
  int Close(int h) {
    results_.erase(h);
    return 0;
  }
  int Fetch(int h) {
    auto it = results_.find(h);
    if (it == results_.end()) return 0;
    QueryResult& r = *it->second;
    if (r.current + 1 >= static_cast<int>(r.rows.size())) {
      r.current = static_cast<int>(r.rows.size());
      return 0;
    }
    ++r.current;
    return 1;
  }
  const char* Field(int h, const char* column) {
    auto it = results_.find(h);
    if (it == results_.end()) return nullptr;
    QueryResult& r = *it->second;
    if (r.current < 0 || r.current >= static_cast<int>(r.rows.size())) return nullptr;
    for (size_t i = 0; i < r.columns.size(); ++i) {
      if (strcasecmp(r.columns[i].c_str(), column) == 0) {
        const auto& v = r.rows[r.current][i];
        return v ? v->c_str() : nullptr;
      }
    }
    return nullptr;
  }
  int DirGet(const char* sid, const char* attr, char* out, int size) {
    for (const DirObject& o : directory) {
      if (o.sid != sid || !o.sidReadable) continue;
      std::string value;
      if (strcmp(attr, "objectSid") == 0) {
        value = o.sid;
      } else {
        auto it = o.attributes.find(attr);
        if (it == o.attributes.end()) return 0;
        value = it->second;
      }
      snprintf(out, static_cast<size_t>(size), "%s", value.c_str());
      return 1;
    }
    return 0;
  }
  int DirFind(char* slots, int most, const char* attr, const char* value) {
    int n = 0;
    for (const DirObject& o : directory) {
      auto it = o.attributes.find(attr);
      if (n < most && it != o.attributes.end() && it->second == value) {
        snprintf(slots + n * kDirSidSlotSize, kDirSidSlotSize, "%s", o.sid.c_str());
        ++n;
      }
    }
    return n;
  }
  MailMessage* NewMail(const char* s, const char* r, const char* subj) {
    auto m = std::make_unique<MailRecord>();
    m->sender = s ? s : "(null)";
    m->recipient = r ? r : "(null)";
    m->subject = subj ? subj : "";
    m->msg.Subject = m->subject.c_str();
    mails.push_back(std::move(m));
    return &mails.back()->msg;
  }
  MailRecord* RecordOf(MailMessage* m) {
    for (auto& r : mails) {
      if (&r->msg == m) return r.get();
    }
    return nullptr;
  }
  int AddPart(MailMessage* m, int parent, const char* type, const char* data, int kind) {
    MailRecord* r = RecordOf(m);
    MailRecord::Part p{static_cast<int>(r->parts.size()) + 1, parent, type ? type : "(null)",
                       data ? std::optional<std::string>(data) : std::nullopt, kind};
    r->parts.push_back(p);
    return p.id;
  }

  sqlite3* db_ = nullptr;
  DialogContext ctx_;
  std::map<int, std::unique_ptr<QueryResult>> results_;
  int nextHandle_ = 1;
};

// The host's own tables, indexes and triggers, made from host/schema.sql
// (the schema the host creates), so that the tests run on the constraints
// the host has; the schema's seed rows are left out, so that every test
// starts from empty tables.
inline void CreateRuntimeTables(SqliteHost& host) {
  FILE* f = fopen(KOVA_HOST_SCHEMA, "rb");
  if (!f) throw std::runtime_error("cannot read " KOVA_HOST_SCHEMA);
  std::string script;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) script.append(chunk, n);
  fclose(f);
  const char* rest = script.c_str();
  while (*rest) {
    // The statement's first word, behind blanks and "--" comments.
    while (*rest == ' ' || *rest == '\t' || *rest == '\r' || *rest == '\n' || strncmp(rest, "--", 2) == 0) {
      if (strncmp(rest, "--", 2) == 0) {
        const char* eol = strchr(rest, '\n');
        rest = eol ? eol + 1 : rest + strlen(rest);
      } else {
        ++rest;
      }
    }
    if (!*rest) break;
    const char* tail = nullptr;
    const char* statement = rest;
    // Prepared one at a time: sqlite3_exec would run the seed rows too.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(host.Handle(), statement, -1, &st, &tail) != SQLITE_OK)
      throw std::runtime_error(std::string("schema: ") + sqlite3_errmsg(host.Handle()));
    rest = tail;
    if (!st) continue;
    const bool seed = strncasecmp(statement, "INSERT", 6) == 0;
    const int rc = seed ? SQLITE_DONE : sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("schema: ") + sqlite3_errmsg(host.Handle()));
  }
}

}  // namespace fixture

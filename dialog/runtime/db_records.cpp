/*
 * Reads rows of the tables account, answer, ringport and logfile into fixed-width records and
 * inserts ringport rows. Every query goes through DbQuery, which runs a statement only when
 * StatementFits allows it and closes the host handle when it leaves scope. Column texts reach the
 * records through CopyDbField, which bounds them and refuses a text that is too long, and through
 * IsYesText or ParseYesNoNumber. Values enter statements only through SqlQuote, and column names
 * come only from fixed lists. For the column "sid", AccountLookupChecked asks the directory
 * instead and tells a failure from a miss by errno.
 */
#include "db_records.h"

#include <strings.h>

#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>

#include "host_interface.h"
#include "log.h"
#include "sqlquote.h"
#include "strhelpers.h"

namespace {

// The four permission columns, which accounts and ringport rows both hold.
template <class Record>
void ReadAllowFlags(DbQuery& q, Record* out) {
  // Fits any record that has these four int fields; each is 1 only for "yes" in any case.
  out->allow_ext = q.Flag("allow_ext");
  out->allow_mobile = q.Flag("allow_mobile");
  out->allow_special = q.Flag("allow_special");
  out->allow_abroad = q.Flag("allow_abroad");
}

// Account columns a caller may look up by.
const char* const kAccountColumns[] = {"userid", "dbusername"};

}  // namespace

int StatementFits(const std::string& sql, size_t max) {
  if (sql.size() <= max) return 1;
  Log("error: statement too long, not run: %s", sql.c_str());
  return 0;
}

DbQuery::DbQuery(DialogContext* ctx, const std::string& sql, size_t max)
    : ctx_(ctx), handle_(StatementFits(sql, max) ? ctx->ODBCQuery(ctx, sql.c_str()) : -1) {}

DbQuery::~DbQuery() {
  if (handle_ != -1) ctx_->ODBCClose(handle_);
}

bool DbQuery::Fetch() { return handle_ != -1 && ctx_->ODBCFetch(handle_) != 0; }

// The handle is not checked here: call this only after Fetch has returned true.
const char* DbQuery::Field(const char* column) { return ctx_->ODBCGetField(handle_, column); }

void DbQuery::Text(char* out, int size, const char* column) { CopyDbField(out, size, Field(column)); }

int DbQuery::Flag(const char* column) { return IsYesText(Field(column)); }

int CopyDbField(char* out, int size, const char* value) {
  if (!out || size <= 0) return 0;
  if (!value) {
    out[0] = 0;
    return 1;
  }
  // strnlen reads at most size bytes, so value need not be terminated within size. With size 4,
  // "abc" gives n 3 and copies 4 bytes including the terminator, while "abcd" gives n 4, which is
  // refused and leaves out unchanged.
  const size_t n = strnlen(value, size);
  if (n > static_cast<size_t>(size - 1)) {
    Log("error: DB field too long (> %d)", size - 1);
    return 0;
  }
  memcpy(out, value, n + 1);
  return 1;
}

int IsYesText(const char* value) { return value && strcasecmp(value, "yes") == 0 ? 1 : 0; }

int ParseYesNoNumber(const char* text) {
  if (!text || !*text || strcasecmp(text, "no") == 0) return 0;
  if (strcasecmp(text, "yes") == 0) return 1;
  // atoi gives 0 for text that is not a number, and for example 2 for "2".
  return atoi(text);
}

int RecordKind(const char* ext) {
  if (!ext) return 0;
  for (const char* e : {"wav", "pcm", "mp3"})
    if (strcasecmp(ext, e) == 0) return 1;
  for (const char* e : {"tif", "pdf"})
    if (strcasecmp(ext, e) == 0) return 2;
  return 0;
}

int AccountLookup(DialogContext* ctx, AccountRecord* out, const char* column, const char* value) {
  // Folds -1 (look-up failed) into 0.
  return AccountLookupChecked(ctx, out, column, value) == 1 ? 1 : 0;
}

int AccountLookupChecked(DialogContext* ctx, AccountRecord* out, const char* column, const char* value) {
  // Zeroed before any check, so every return leaves out defined.
  memset(out, 0, sizeof *out);
  if (!column || !value) return 0;
  if (strcasecmp(column, "sid") == 0) {
    // The host tells a directory that failed from an entry that is not
    // there by errno (EIO) on its 0.
    errno = 0;
    const int got = ctx->DirGetAttribute(ctx, value, "sAMAccountName", out->account, sizeof out->account);
    const int error = errno;
    if (!got) {
      // Zeroed again because the host may have written part of a text before failing.
      memset(out, 0, sizeof *out);
      return error == EIO ? -1 : 0;
    }
    out->account[sizeof out->account - 1] = 0;
    StrLCopy(out->userid, value, sizeof out->userid);
    // An account found through the directory gets every permission.
    out->allow_ext = out->allow_mobile = out->allow_special = out->allow_abroad = 1;
    return 1;
  }
  // The column name is never taken from the caller's text: only a name of
  // the fixed list enters the statement.
  const char* name = nullptr;
  // The match ignores case, but the list's own spelling is what enters the statement.
  for (const char* c : kAccountColumns)
    if (strcasecmp(column, c) == 0) name = c;
  if (!name) {
    Log("error: AccountLookup: unknown column %s", column);
    return 0;
  }
  DbQuery q(ctx, std::string("SELECT * FROM account WHERE ") + name + " = '" + SqlQuote(value) + "'");
  // A query that failed or was refused as too long gives -1, which differs from 0 for no row.
  if (!q.ok()) return -1;
  if (!q.Fetch()) return 0;
  q.Text(out->userid, sizeof out->userid, "userid");
  q.Text(out->account, sizeof out->account, "account");
  q.Text(out->dbusername, sizeof out->dbusername, "dbusername");
  q.Text(out->dbpassword, sizeof out->dbpassword, "dbpassword");
  ReadAllowFlags(q, out);
  return 1;
}

int AnswerLookup(DialogContext* ctx, AnswerRecord* out, const char* phone_int) {
  memset(out, 0, sizeof *out);
  if (!phone_int) return 0;
  DbQuery q(ctx, "SELECT * FROM answer WHERE phone_int = '" + SqlQuote(phone_int) + "'");
  if (!q.Fetch()) return 0;
  q.Text(out->phone_int, sizeof out->phone_int, "phone_int");
  q.Text(out->pin, sizeof out->pin, "pin");
  q.Text(out->email, sizeof out->email, "email");
  q.Text(out->greeting, sizeof out->greeting, "greeting");
  out->pin_always = q.Flag("pin_always");
  out->deny_msg = q.Flag("deny_msg");
  return 1;
}

int RingportLookup(DialogContext* ctx, RingportRecord* out, const char* phone_remote) {
  // out is left untouched on every miss.
  if (!phone_remote) return 0;
  DbQuery q(ctx, "SELECT * FROM ringport WHERE phone_remote = '" + SqlQuote(phone_remote) + "'");
  if (!q.Fetch()) return 0;
  q.Text(out->phone_remote, sizeof out->phone_remote, "phone_remote");
  q.Text(out->phone_last, sizeof out->phone_last, "phone_last");
  out->exec_callback = ParseYesNoNumber(q.Field("exec_callback"));
  out->allow_callback = q.Flag("allow_callback");
  ReadAllowFlags(q, out);
  return 1;
}

int RingportInsert(DialogContext* ctx, const RingportRecord* rec) {
  auto text = [](const char* field, size_t width) {
    // strnlen keeps the copy within the field even when the field has no terminator.
    return SqlQuote(std::string(field, strnlen(field, width)));
  };
  auto flag = [](int32_t v) { return std::string(v ? "yes" : ""); };
  const std::string sql =
      "INSERT INTO ringport VALUES('" + text(rec->phone_remote, sizeof rec->phone_remote) + "','" +
      text(rec->phone_last, sizeof rec->phone_last) + "','" +
      (rec->exec_callback ? std::to_string(rec->exec_callback) : std::string()) + "','" +
      flag(rec->allow_callback) + "','" + flag(rec->allow_ext) + "','" + flag(rec->allow_mobile) +
      "','" + flag(rec->allow_special) + "','" + flag(rec->allow_abroad) + "')";
  // Quoting can lengthen long phone numbers past the limit, and then nothing is inserted.
  if (!StatementFits(sql, kDbStatementMax)) return 0;
  return ctx->ODBCExec(ctx, sql.c_str()) ? 1 : 0;
}

int LogfileListUnplayed(DialogContext* ctx, LogfileRecord* out, int max, const char* phone_local,
                        const char* kindExt) {
  if (!phone_local) return 0;
  DbQuery q(ctx, "SELECT * FROM logfile WHERE phone_local='" + SqlQuote(phone_local) +
                   "' AND (played<>'yes' OR played IS NULL) ORDER BY sortid ASC");
  if (!q.ok()) return 0;
  const int kind = RecordKind(kindExt);
  // max is checked only after the query, so the handle is still closed by q's destructor.
  if (max < 1) return 0;
  int count = 0;
  while (count < max && q.Fetch()) {
    LogfileRecord& slot = out[count];
    q.Text(slot.userid, sizeof slot.userid, "userid");
    char sortid[16] = "";
    q.Text(sortid, sizeof sortid, "sortid");
    // An empty or unreadable sortid gives the time 0.
    slot.time = *sortid ? static_cast<int32_t>(~static_cast<uint32_t>(strtoul(sortid, nullptr, 16)))
                        : 0;
    q.Text(slot.phone_remote, sizeof slot.phone_remote, "phone_remote");
    q.Text(slot.phone_local, sizeof slot.phone_local, "phone_local");
    q.Text(slot.record, sizeof slot.record, "record");
    q.Text(slot.rec_ext, sizeof slot.rec_ext, "rec_ext");
    const int rowKind = RecordKind(slot.rec_ext);
    // A skipped row has already been written into out[count], and the next accepted row overwrites
    // it.
    if (!slot.record[0]) continue;
    // The clean-up marks a row whose files it deleted, or is to delete: its
    // message is gone.
    if (strcasecmp(slot.rec_ext, "del") == 0 || strcasecmp(slot.rec_ext, "todel") == 0) continue;
    // kind 0 (an unknown or null kindExt) accepts every row, and a row of unknown kind is accepted
    // for any kind.
    if (kind != 0 && rowKind != 0 && rowKind != kind) continue;
    // Only the previous accepted entry is compared, so rows for one recording merge only when
    // adjacent in sortid order.
    if (count > 0 && strcmp(slot.record, out[count - 1].record) == 0) continue;
    ++count;
  }
  return count;
}

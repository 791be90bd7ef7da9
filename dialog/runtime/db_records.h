// Database records: fixed-width records of the tables account, answer,
// ringport and logfile, their readers, the insert of a ringport row, and the
// query and column helpers every record reader of the runtime shares.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct DialogContext;

// Longest statement the record readers, the settings and the prompts run
// (their 260-byte statement buffers).
constexpr size_t kDbStatementMax = 259;

// 1 when sql has at most max characters. A longer statement is refused, never
// cut: this logs "error: statement too long, not run: <sql>" and gives 0.
int StatementFits(const std::string& sql, size_t max);

// One query of the host's database, closed when it goes out of scope. A
// statement longer than max is not run (StatementFits); then, as when the
// host refuses it, ok() is false and nothing is fetched.
class DbQuery {
 public:
  DbQuery(DialogContext* ctx, const std::string& sql, size_t max = kDbStatementMax);
  ~DbQuery();
  DbQuery(const DbQuery&) = delete;
  DbQuery& operator=(const DbQuery&) = delete;

  bool ok() const { return handle_ != -1; }
  // Moves to the next row; false at the end (and when the query did not run).
  bool Fetch();
  // The column's text in the current row, NULL for SQL NULL.
  const char* Field(const char* column);
  // The column into a fixed field (CopyDbField).
  void Text(char* out, int size, const char* column);
  // 1 when the column is "yes" in any case (IsYesText).
  int Flag(const char* column);

 private:
  DialogContext* ctx_;
  int handle_;
};

// One row of table account (users of the fax-send and call-back services).
struct AccountRecord {
  char userid[64];
  char account[256];
  char dbusername[16];
  char dbpassword[16];
  int32_t allow_ext;      // the four permission flags stand together in this
  int32_t allow_mobile;   // order: the number policy takes a pointer to the
  int32_t allow_special;  // first of them
  int32_t allow_abroad;
};
static_assert(offsetof(AccountRecord, account) == 64);
static_assert(offsetof(AccountRecord, dbusername) == 320);
static_assert(offsetof(AccountRecord, dbpassword) == 336);
static_assert(offsetof(AccountRecord, allow_ext) == 352);
static_assert(offsetof(AccountRecord, allow_mobile) == 356);
static_assert(offsetof(AccountRecord, allow_special) == 360);
static_assert(offsetof(AccountRecord, allow_abroad) == 364);
static_assert(sizeof(AccountRecord) == 368);

// One mailbox row of table answer.
struct AnswerRecord {
  char phone_int[128];
  char pin[16];
  char email[256];
  char greeting[64];
  int32_t pin_always;
  int32_t deny_msg;
};
static_assert(offsetof(AnswerRecord, pin) == 128);
static_assert(offsetof(AnswerRecord, email) == 144);
static_assert(offsetof(AnswerRecord, greeting) == 400);
static_assert(offsetof(AnswerRecord, pin_always) == 464);
static_assert(offsetof(AnswerRecord, deny_msg) == 468);
static_assert(sizeof(AnswerRecord) == 472);

// One row of table ringport: a caller's call-through and call-back settings
// ("*" is the row for every caller without one of its own).
struct RingportRecord {
  char phone_remote[128];
  char phone_last[128];
  int32_t exec_callback;  // 0 off, 1 call back, 2 redirect to phone_last
  int32_t allow_callback;
  int32_t allow_ext;
  int32_t allow_mobile;
  int32_t allow_special;
  int32_t allow_abroad;
};
static_assert(offsetof(RingportRecord, phone_last) == 128);
static_assert(offsetof(RingportRecord, exec_callback) == 256);
static_assert(offsetof(RingportRecord, allow_callback) == 260);
static_assert(offsetof(RingportRecord, allow_ext) == 264);
static_assert(offsetof(RingportRecord, allow_mobile) == 268);
static_assert(offsetof(RingportRecord, allow_special) == 272);
static_assert(offsetof(RingportRecord, allow_abroad) == 276);
static_assert(sizeof(RingportRecord) == 280);

// One call-log entry read back for play-back.
struct LogfileRecord {
  char userid[64];
  int32_t time;           // Unix time of creation: NOT of sortid read as hex
  char phone_remote[128];
  char phone_local[128];
  char record[64];        // file name of the recording or fax, no extension
  char rec_ext[16];       // its extension without the dot
};
static_assert(offsetof(LogfileRecord, time) == 64);
static_assert(offsetof(LogfileRecord, phone_remote) == 68);
static_assert(offsetof(LogfileRecord, phone_local) == 196);
static_assert(offsetof(LogfileRecord, record) == 324);
static_assert(offsetof(LogfileRecord, rec_ext) == 388);
static_assert(sizeof(LogfileRecord) == 404);

// Copies a column text into a fixed field: NULL gives an empty field; a text
// of at most size - 1 characters is copied (1); a longer one logs
// "error: DB field too long (> size-1)" and leaves the field as it was (0).
int CopyDbField(char* out, int size, const char* value);

// 1 when value is "yes" in any case, else 0 (NULL included).
int IsYesText(const char* value);

// 0 for NULL, "" or "no" (any case); 1 for "yes" (any case); otherwise the
// decimal number of the text.
int ParseYesNoNumber(const char* text);

// 1 for "wav", "pcm", "mp3"; 2 for "tif", "pdf" (any case); else 0.
int RecordKind(const char* ext);

// Looks an account up by column ("userid" or "dbusername"; any
// other name is refused), or, for the column "sid" in any case, through the
// directory: then account is the directory's sAMAccountName, userid the SID
// text and every permission flag 1. out is zeroed first. 1 found, else 0.
int AccountLookup(DialogContext* ctx, AccountRecord* out, const char* column, const char* value);
// AccountLookup that tells a look-up that could not be made from an account
// that is not there: 1 found, 0 no such account, -1 the account query
// failed (a database error, or a directory that failed after it was
// opened: the host's 0 with errno EIO; it may work later). A directory miss
// is 0.
int AccountLookupChecked(DialogContext* ctx, AccountRecord* out, const char* column, const char* value);

// Mailbox row by phone_int; out is zeroed first. 1 found, else 0.
int AnswerLookup(DialogContext* ctx, AnswerRecord* out, const char* phone_int);

// Ringport row by phone_remote; out is written only when a row is found.
// 1 found, else 0.
int RingportLookup(DialogContext* ctx, RingportRecord* out, const char* phone_remote);

// Inserts rec as a ringport row (exec_callback as a number or "", flags as
// "yes" or ""). The exec result: 1 done, 0 failed.
int RingportInsert(DialogContext* ctx, const RingportRecord* rec);

// Unplayed call-log entries of a mailbox, newest first, into out[0..max-1]:
// rows without a record and rows the clean-up removed or marked for removal
// (rec_ext "del" or "todel") are skipped, rows of another kind than kindExt's
// (RecordKind) are skipped when both kinds are known, and a run of rows for
// one recording gives one entry. Returns the number of entries.
int LogfileListUnplayed(DialogContext* ctx, LogfileRecord* out, int max, const char* phone_local,
                        const char* kindExt);

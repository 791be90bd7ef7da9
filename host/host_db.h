// The host's database service: ODBC through unixODBC. By default the SQLite
// ODBC driver (named by its absolute path) on a file in the product folder;
// any ODBC connection string may stand in its place.
//
// Every query is read whole when it runs, so a caller may run further
// statements (also on the same table) while it walks a result; the result
// lives under a process-wide handle until it is closed. Column names are
// matched without regard to case. Texts pass through byte for byte
// (ISO-8859-1 stays ISO-8859-1).
#pragma once
#include <cstdint>
#include <string>

struct HostDb;

// Absolute path of the SQLite ODBC driver the embedded database uses.
constexpr const char* kHostSqliteDriver = KOVA_MULTIARCH_LIBDIR "/odbc/libsqlite3odbc.so";

// The connection string of the embedded database in file: the SQLite driver
// with write-ahead logging, a busy time-out, rows fetched in full and our
// NOW() extension loaded. Empty (logged) when file holds ';', '{' or '}'.
std::string HostDbSqliteConnection(const std::string& file);
// Makes the embedded database's file, empty, when it is missing, for the
// product's group alone (0660, whatever the umask): SQLite makes the file's
// -wal and -shm files with the file's mode. An existing file stays as it is.
void HostDbCreateFile(const std::string& file);
// Opens a database by connection string and tries one connection; nullptr
// (and a log line) when that fails. Connections are pooled: each statement
// takes a free one, so any number of dialogs may use one HostDb at once. A
// connection whose statement failed is closed rather than pooled again.
HostDb* HostDbOpen(const std::string& connection);
// Watches the database file that db's connections open (the embedded
// database): when another file takes its place or it is removed, the pooled
// connections are dropped with a log line and new ones connect to the file
// the path names now.
void HostDbWatchFile(HostDb* db, const std::string& file);
// Closes every connection of db. Open query handles stay readable.
void HostDbClose(HostDb* db);
// Runs a script of statements separated by ";" at line ends (CREATE TRIGGER
// bodies kept whole). 1 when all ran, 0 at the first failure (logged).
int HostDbRunScript(HostDb* db, const std::string& script);
// The text of host/schema.sql, built into the library.
const char* HostDbSchemaText();
// Creates the tables, indexes and seed rows of host/schema.sql (harmless on a
// database that has them). 1 on success.
int HostDbApplySchema(HostDb* db);

// 1 when every table of host/schema.sql is there (read without writing).
int HostDbHasSchema(HostDb* db);

// Runs one statement and keeps its whole result. Handle above 0, or -1 when
// the statement failed (logged without the statement text, which may carry a
// secret).
int HostDbQuery(HostDb* db, const char* sql);
// Runs one statement without a result. 1 on success, 0 on failure (logged).
int HostDbExec(HostDb* db, const char* sql);
// 1 when the last statement of the calling thread that failed was refused
// only because another connection held the database (busy or locked), 0
// for any other failure.
int HostDbLastFailureBusy();
// Runs one statement without a result and tells how many rows it changed
// (inserted, updated or deleted): 0 or more, or -1 when it failed (logged).
// HostDbExec's 1 only says that the statement ran, also when an UPDATE
// matched no row.
long HostDbExecRows(HostDb* db, const char* sql);

// Access to a query result; every function takes the handle of HostDbQuery.
// Moves to the next (at first: the first) row: 1 when a row is current, 0 at
// the end or for an unknown handle.
int HostDbFetch(int handle);
// Text of a column of the current row; nullptr for SQL NULL, an unknown
// column, no current row or an unknown handle. Valid until the next fetch
// or close of the handle.
const char* HostDbGetField(int handle, const char* column);
// Integer value of a column (leading decimal number of its text; 0 for
// NULL or none).
int HostDbGetInt(int handle, const char* column);
// Date and time of a column as Unix seconds: 'yyyy-mm-dd hh:mm[:ss]' and
// 'dd.mm.yyyy hh:mm[:ss]' are read as local time on the calling thread's
// clock, a plain number as Unix seconds; 0 for NULL or an unreadable text.
uint32_t HostDbGetTime(int handle, const char* column);
// Name (lower case) of column index (from 0) of a result; nullptr past the
// last column or for an unknown handle.
const char* HostDbColumnName(int handle, int index);
// Text of column index (from 0) of the current row; nullptr as for
// HostDbGetField.
const char* HostDbGetColumn(int handle, int index);
// Releases a result. 1 when the handle was open, 0 otherwise.
int HostDbCloseHandle(int handle);
// Number of result handles open in the process (tests use it to find leaks).
int HostDbOpenHandles();

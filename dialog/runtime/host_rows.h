// How many rows a statement changed. DialogContext.ODBCExec answers only
// "ran" (1) or "failed" (0), also for an UPDATE that matched no row; a caller
// that must know whether its UPDATE took the row (the queue worker's claim)
// asks the host here instead.
//
// The host exports the table "KovaHostRows" from its executable (as it does
// its clock table); the look-up finds it through the process's global
// symbols. A host without it cannot count: HostODBCExecRows then runs
// nothing and says so.
//
// Header only, so that pagejobs (which links the base library alone) can use
// it.
#pragma once
#include <dlfcn.h>

#include <cstdint>

struct DialogContext;

extern "C" {
// Runs sql (INSERT, UPDATE, DELETE) on the dialog's database: the number of
// rows it changed, 0 or more, or -1 when it failed.
typedef long (*HostODBCExecRowsFn)(DialogContext* ctx, const char* sql);

struct KovaHostRowsTable {
  uint32_t version;             // KOVA_HOST_ROWS_VERSION
  HostODBCExecRowsFn ExecRows;
};
}

constexpr uint32_t KOVA_HOST_ROWS_VERSION = 1;
// Name under which the host exports its KovaHostRowsTable.
#define KOVA_HOST_ROWS_SYMBOL "KovaHostRows"

// HostODBCExecRows's answer when the host cannot count rows.
constexpr long kHostRowsUnknown = -2;

// Runs sql through the host: the number of rows it changed (0 or more), -1
// when it failed, kHostRowsUnknown (nothing run) when the host has no row
// count to give.
inline long HostODBCExecRows(DialogContext* ctx, const char* sql) {
  static const KovaHostRowsTable* const table = [] {
    auto* t = static_cast<const KovaHostRowsTable*>(dlsym(RTLD_DEFAULT, KOVA_HOST_ROWS_SYMBOL));
    return t && t->version == KOVA_HOST_ROWS_VERSION && t->ExecRows ? t : nullptr;
  }();
  return table ? table->ExecRows(ctx, sql) : kHostRowsUnknown;
}

// Received faxes: stored as PDF, TIFF and PNG in the incoming-fax folder,
// written to the call log, announced, mailed to the contacts, printed on the
// printers and copied into the folders that the contacts' email fields name.
#pragma once
#include <cstdint>

#include "contacts.h"
#include "host_interface.h"

// Stores and distributes the received fax of ctx (ctx->FaxHandle) for
// contacts[0..count-1]: the host converts it next to
// "/fax.in/fax_<date>_<time>_(<caller>).pdf" (the temp folder when "/fax.in/"
// cannot be resolved; a name already taken gets "_2", "_3" ... before its
// extension), one call-log row per contact (sortid: the row of the first
// contact, 0 for new rows), one job notification per row, one mail with the
// files that the settings choose and the host made, then printing and
// copying (PrintReceivedFax).
void StoreReceivedFax(DialogContext* ctx, uint32_t sortid, ContactRecord* contacts, int count);

// Prints the received fax on every printer and copies the files of formats
// (0x2 ".pdf", 0x4 ".tif" next to basePath) into every folder that the
// contacts' email fields name; mail addresses there are skipped. A printer
// gets the fax once however many contacts name it (names compared without
// case) unless the profile's main.print_duplicates is true; a folder gets it
// once. Failures are logged.
void PrintReceivedFax(DialogContext* ctx, const ContactRecord* contacts, int count,
                      const char* basePath, int formats);

// Copies the files of formats next to basePath (first ".pdf", then ".tif")
// into folder under their own names, never over an existing file. 0 when
// every wanted copy was made, else the system error of the failed copy (the
// ".tif" is then not tried).
uint32_t CopyFaxToFolder(DialogContext* ctx, const char* basePath, const char* folder, int formats);

// 0 when name is a printer that the print layer can open, else a system
// error code (never 0).
uint32_t PrinterExists(const char* name);

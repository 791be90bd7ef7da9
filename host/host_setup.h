// What kvhost sets up before it runs dialogs: the product folder, the
// "/record/" folder and the database named by the settings.
#pragma once
#include <string>

struct HostDb;

// Creates the product folder and the record folder when missing. 1 on success.
int HostSetupFolders();
// Opens the database of the settings: the connection string in the profile
// section "kvhost", key "odbc", or else the embedded SQLite file kova.db in
// the product folder, which gets the schema. nullptr when it cannot be opened.
HostDb* HostSetupDatabase();

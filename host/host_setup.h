// What kvhost sets up before it runs dialogs: the product folder, the
// "/record/" folder and the database named by the settings.
#pragma once
#include <functional>
#include <string>

struct HostDb;

// Creates the common application-data folder and the product folder below
// it, with an empty profile kova.kvp there when it has none; call it before
// the first profile or log use, so that the profile is found there. The product folder with its trailing "/", or "" on failure.
std::string HostSetupProductFolder();
// Creates the "/record/" folder when missing; an empty
// tts.pcm_record becomes record/ in the product folder. 1 on success.
int HostSetupFolders();
// Opens the database of the settings: the connection string in the profile
// section "kvhost", key "odbc", or else the embedded SQLite file kova.db in
// the product folder, which gets the schema. nullptr when it cannot be opened
// or read. A file that another program keeps busy (a write transaction
// longer than the busy time-out) delays the start: it is logged and tried
// again every second until the schema goes in, or until stopped() (when
// given) tells that the caller is stopping (then nullptr).
HostDb* HostSetupDatabase(const std::function<bool()>& stopped = {});

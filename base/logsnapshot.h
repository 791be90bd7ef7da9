// Log snapshot: packs what describes an installation's state (the profile,
// the set-up log, the audio and outgoing-mail logs and the product's log
// folder), optionally with a comment, into one zip archive in the temp
// folder for the caller to hand on.
#pragma once
#include <cstddef>
#include <cstdint>

// Creates "KOVATEL_Logfile_Snapshot_<yyyy>_<mm>_<dd>_<hh>.<mi>_<tick>.zip" in
// the temp folder, new and readable by its owner only, with these entries
// (a missing file adds none):
//   from the current folder: "kova.kvp", "Setup.log", "audio/*.log",
//   "spool/mail/outgoing/*";
//   from the product folder: "kova.kvp" again, and every file of "log/",
//   among them "log/_comment.txt" with the comment (line feeds written as
//   CR LF) when comment is not null or empty.
// The comment file is removed from the product folder again, and the current
// folder of the process is never changed. The archive's path goes into buf.
// 1; 0 when buf or size is missing, the path does not fit into size, or the
// archive cannot be created or completed.
int LogSnapshot(char* buf, size_t size, const char* comment);
// The archive's path for the local time of unixSeconds and the tick count.
// 1, or 0 when it does not fit into size (buf then empty).
int LogSnapshotPath(char* buf, size_t size, int64_t unixSeconds, uint32_t tick);

// Request input of the CGI programs: the request body they do not use, the
// parameters the web server passes in environment variables, and the check
// that a path parameter ("file", "dest") lies below a folder the programs
// may use.
//
// Those folders are the profile's cgi.folders, a list separated by ";" (a
// relative entry lies below main.basedir). An empty setting means
// the spool folders of the virtual paths (sound, fax and mail spools and the
// record folder; not the cgi-bin folder) and the temp folder, the latter only
// while only this user may write to it (a web server passes no TMPDIR, and
// the shared /tmp is never one).
//
// The programs read "file" through CgiOpenInput and write every file through
// a CgiOutput: the checked folder of "dest" is held open, the files are made
// in a private work folder inside it and renamed into place, so that no link
// or FIFO planted at a name, before or during the run, is followed, and
// nothing lands outside the folder that was checked.
#pragma once
#include <cstddef>
#include <string>

// Results of CgiReadParam.
constexpr int CGI_PARAM_MISSING = 0;  // not set, or set to the empty text
constexpr int CGI_PARAM_OK = 1;       // copied whole into the buffer
constexpr int CGI_PARAM_TOO_LONG = 2; // set, but size - 1 bytes or more: buf holds it cut

// Reads standard input in blocks of 4096 bytes and drops it, until a read
// fails or gives no bytes.
void CgiDrainInput();
// The environment value of name into buf (size bytes, cut to size - 1). The
// name is matched without regard to case, an exact match first; a CGI server
// may pass the names as the form had them. Gives one of the results above.
int CgiReadParam(const char* name, char* buf, size_t size);
// 1 when path lies below one of the allowed folders (or is one of them):
// the path itself when it exists, else its folder, with every link and ".."
// resolved, so that no link or ".." leads out. 0 for a path that leads
// elsewhere, names a folder, or whose folder does not exist, and when no
// allowed folder exists.
int CgiPathAllowed(const char* path);

// Results of CgiOpenInput below 0.
constexpr int CGI_INPUT_REFUSED = -1;  // a link, not a regular file, or outside the folders
constexpr int CGI_INPUT_MISSING = -2;  // cannot be opened (missing, no rights)
// Opens path for reading: only a regular file of a single name, not through
// a link at its name, without blocking (a FIFO is refused, not waited on),
// and only when the file opened lies below an allowed folder
// (PlatformOpenPlainFile). The descriptor (close on exec), or one of the
// results above.
int CgiOpenInput(const char* path);

// The output side of a request: the folder of "dest", held open, and a work
// folder made inside it (".<prefix>-XXXXXXXX", mode 0700) with the
// sub-folder "out", where the files to go into place are made. The run holds
// its work folder's lock until the folder is removed; a work folder of the
// same program whose lock is free was left by a run that no longer runs,
// and the next run into that folder removes it.
struct CgiOutput {
  int folder = -1;       // the checked folder of dest
  int work = -1;         // the work folder
  int out = -1;          // its "out" folder
  std::string workName;  // the work folder's name inside folder
  std::string name;      // dest's file name
};
// Results of CgiOutputOpen.
constexpr int CGI_OUTPUT_OK = 1;
constexpr int CGI_OUTPUT_REFUSED = 0;  // the folder opened lies outside, or no plain name
constexpr int CGI_OUTPUT_FAILED = -1;  // the work folder could not be made
// Opens the folder of path, checks where the folder opened really lies, and
// makes the work folder in it; then removes the work folders that earlier
// runs of the program prefix left there.
int CgiOutputOpen(const char* path, const char* prefix, CgiOutput* out);
// Moves the regular file name of the "out" folder to the same name in the
// checked folder, replacing what is there (a link or FIFO is replaced, not
// followed). 1, or 0 when there is no such file or the rename fails.
int CgiOutputPlace(const CgiOutput* out, const char* name);
// Takes (lock 1) or gives back (0) an exclusive lock on the checked folder,
// so that the files of two requests to one dest are not placed mixed.
void CgiOutputLock(const CgiOutput* out, int lock);
// Removes the work folder with whatever is left in it and closes the folders.
void CgiOutputClose(CgiOutput* out);

// Has SIGTERM, SIGHUP and SIGPIPE (a web server that stops or restarts, a
// client gone) end the program cleanly: stop, when given, ends what the
// program started, then the work folder of the output in use is removed,
// and the program ends by the signal, as it would have. Call it from the
// thread that makes the files (the main thread): the clean-up runs there,
// whichever thread the signal reaches. A signal that the program was
// started with ignored stays ignored. stop runs inside the signal handler:
// async-signal-safe calls only.
void CgiEndOnSignals(void (*stop)());
// Blocks (1) or unblocks (0) those signals in the calling thread, around a
// step that their handler must not interrupt (a child started but not yet
// known to stop).
void CgiHoldEndSignals(int hold);

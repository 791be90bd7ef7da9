// Request input of the CGI programs: the request body they do not use, the
// parameters the web server passes in environment variables, and the check
// that a path parameter ("file", "dest") lies below a folder the programs
// may use.
//
// Those folders are the profile's cgi.folders, a list separated by ";" (a
// relative entry lies below main.basedir). An empty setting means
// the spool folders of the virtual paths (sound, fax and mail spools and the
// record folder; not the cgi-bin folder) and the temp folder.
#pragma once
#include <cstddef>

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

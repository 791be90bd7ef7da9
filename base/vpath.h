// Virtual paths: location-independent names of the spool folders
// ("/fax.out/job.tif"), turned into real paths through profile keys.
//
//   "/voice.in/"  spool.voice.in     "/fax.in/"   spool.fax.in
//   "/voice.out/" spool.voice.out    "/fax.out/"  spool.fax.out
//   "/mail.in/"   spool.mail.in      "/record/"   tts.pcm_record
//   "/mail.out/"  spool.mail.out     "/cgi-bin/"  http.cgi-bin
#pragma once
#include <cstddef>

// The real path of a virtual path: the folder of its prefix (matched without
// case; its setting written with or without the final "/") followed by the
// rest. Null for null arguments, an unknown prefix (not
// logged), an empty folder setting ("error: %s/%s not specified"), a rest
// that climbs out of the folder with "..", or a path that does not fit.
char* ResolveVirtualPath(char* out, size_t size, const char* vpath);
// Replaces every virtual-path prefix (matched exactly) inside text by its
// folder; 1 when at least one was replaced.
int ExpandVirtualPaths(char* text, size_t size);

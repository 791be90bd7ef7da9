/*
 * Turns virtual paths, whose first segment names a spool, recording or CGI folder, into real
 * paths. Each folder is looked up through the profile section and key of its row in one fixed
 * table. ResolveVirtualPath handles a single path and refuses a rest that climbs with "..".
 * ExpandVirtualPaths rewrites, in place, every prefix found anywhere in a text.
 */
#include "vpath.h"

#include <cstring>
#include <string>

#include "log.h"
#include "profile.h"
#include "strhelpers.h"

namespace {

struct VirtualFolder {
  const char* prefix;
  const char* section;
  const char* key;
};

constexpr VirtualFolder kTable[] = {
    {"/voice.in/", "spool", "voice.in"}, {"/voice.out/", "spool", "voice.out"},
    {"/mail.in/", "spool", "mail.in"},   {"/mail.out/", "spool", "mail.out"},
    {"/fax.in/", "spool", "fax.in"},     {"/fax.out/", "spool", "fax.out"},
    {"/record/", "tts", "pcm_record"},   {"/cgi-bin/", "http", "cgi-bin"},
};

// A rest with a ".." segment would lead out of the spool folder.
bool Climbs(const char* rest) {
  // Segments are split at "/" or "\". Only a segment that is exactly ".." counts: "x/../y" is
  // refused, while "a..b" and "..." pass. Leading or doubled separators give segments of length 0,
  // which are stepped over.
  for (const char* p = rest; *p;) {
    size_t len = strcspn(p, "/\\");
    if (len == 2 && p[0] == '.' && p[1] == '.') return true;
    p += len;
    if (*p) p++;
  }
  return false;
}

}  // namespace

char* ResolveVirtualPath(char* out, size_t size, const char* vpath) {
  if (!out || !vpath || size == 0) return nullptr;
  // Rows are tried in table order and the first matching prefix wins; out is written only after a
  // row matches.
  for (const VirtualFolder& row : kTable) {
    if (!StartsWithNoCase(vpath, row.prefix)) continue;
    const char* rest = vpath + strlen(row.prefix);
    if (Climbs(rest)) {
      Log("error: virtual path %s refused", vpath);
      return nullptr;
    }
    ProfileGetFolder(row.section, row.key, out, size);
    if (!*out) {
      Log("error: %s/%s not specified", row.section, row.key);
      return nullptr;
    }
    // A result of size or more means the joined path was cut. out is then emptied so that no
    // partial path is left.
    if (StrLCat(out, rest, size) >= size) {
      Log("error: virtual path %s gives a path longer than %u characters", vpath,
          unsigned(size - 1));
      out[0] = 0;
      return nullptr;
    }
    return out;
  }
  return nullptr;
}

int ExpandVirtualPaths(char* text, size_t size) {
  if (!text || size == 0) return 0;
  int replaced = 0;
  for (const VirtualFolder& row : kTable) {
    size_t prefixLen = strlen(row.prefix);
    size_t from = 0;
    for (;;) {
      const char* hit = strstr(text + from, row.prefix);
      if (!hit) break;
      size_t at = size_t(hit - text);
      char folder[260];
      ProfileGetFolder(row.section, row.key, folder, sizeof folder);
      if (!*folder) {
        Log("error: %s/%s not specified", row.section, row.key);
        // Resuming after the prefix keeps the same hit from being found again; without this the
        // loop would never end.
        from = at + prefixLen;
        continue;
      }
      // The result is the text before the hit, then the folder, then everything after the prefix:
      // "x /fax.in/a" with folder "/s/f/" gives "x /s/f/a". It must fit with its terminator, so at
      // most size - 1 characters.
      std::string rebuilt = std::string(text, at) + folder + (hit + prefixLen);
      if (rebuilt.size() >= size) {
        Log("error: virtual path %s gives a text longer than %u characters", row.prefix,
            unsigned(size - 1));
        from = at + prefixLen;
        continue;
      }
      memcpy(text, rebuilt.c_str(), rebuilt.size() + 1);
      replaced++;
      // The search resumes after the inserted folder, so the folder's text is not scanned for this
      // prefix; later rows still scan the whole text.
      from = at + strlen(folder);
    }
  }
  return replaced ? 1 : 0;
}

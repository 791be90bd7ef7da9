// TEMPORARY stand-ins for helpers other modules provide once they land (see
// pending_deps.h); only what this module set needs, behaving as those helpers do.
#include "pending_deps.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "log.h"
#include "sqlquote.h"

namespace {
// The value of config row label, or false when there is none (or it is empty).
bool ConfigValue(DialogContext* ctx, const char* label, std::string* out) {
  if (!ctx || !label || !*label) return false;
  std::string sql = "SELECT * FROM config WHERE label = '" + SqlQuote(label) + "'";
  int h = ctx->ODBCQuery(ctx, sql.c_str());
  if (h == -1) return false;
  bool found = false;
  if (ctx->ODBCFetch(h)) {
    const char* v = ctx->ODBCGetField(h, "value");
    if (v && *v) {
      *out = v;
      found = true;
    }
  }
  ctx->ODBCClose(h);
  return found;
}
}  // namespace

int ConfigGetInt(DialogContext* ctx, const char* label) {
  std::string v;
  return ConfigValue(ctx, label, &v) ? atoi(v.c_str()) : -1;
}

int ConfigGetBool(DialogContext* ctx, const char* label) {
  std::string v;
  if (!ConfigValue(ctx, label, &v)) return 0;
  return strcasecmp(v.c_str(), "yes") == 0 || strcasecmp(v.c_str(), "true") == 0;
}

void ConfigGetString(DialogContext* ctx, char* out, int size, const char* label) {
  if (!out || size <= 0) return;
  out[0] = 0;
  std::string v;
  if (ConfigValue(ctx, label, &v)) snprintf(out, static_cast<size_t>(size), "%s", v.c_str());
}

void CopyDbField(char* out, int size, const char* value) {
  if (!value) {
    out[0] = 0;
    return;
  }
  if (strlen(value) > static_cast<size_t>(size - 1)) {
    Log("error: DB field too long (> %d)", size - 1);
    return;
  }
  strcpy(out, value);
}

int IsYesText(const char* value) { return value && strcasecmp(value, "yes") == 0; }

char* ProfileGetString(const char* section, const char* key, char* buf, int size) {
  std::string name = std::string("KOVA_TEST_PROFILE_") + section + "_" + key;
  for (char& c : name) c = c == '.' ? '_' : c;
  const char* v = getenv(name.c_str());
  snprintf(buf, static_cast<size_t>(size), "%s", v ? v : "");
  return buf;
}

const char* JobwireStatusText(int code) {
  switch (code) {
    case 609: return "Fax nicht gesendet";
    default: return "Unbekannt";
  }
}

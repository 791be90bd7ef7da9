// Number policy. The two prefixes are shared by every dialog of the plug-in;
// they are read and written under one lock and each test works on a copy.
#include "number_policy.h"

#include <strings.h>

#include <cstring>
#include <mutex>

#include "db_settings.h"

namespace {

constexpr int kPrefixSize = 16;

std::mutex gPrefixLock;
char gOutsidePrefix[kPrefixSize];
char gCcPrefix[kPrefixSize];

void CopyPrefix(char* dst, const char* src) {
  snprintf(dst, kPrefixSize, "%s", src ? src : "");
}

// Prefix test as the policy wants it: without regard to case, and the text
// must be at least as long as the prefix (an empty prefix matches everything).
bool HasPrefix(const char* text, const char* prefix) {
  size_t n = strlen(prefix);
  return strlen(text) >= n && strncasecmp(text, prefix, n) == 0;
}

}  // namespace

int NumberPolicyDecide(const char* number, const char* outsidePrefix, const char* ccPrefix,
                       const int32_t* allow) {
  if (!number) number = "";
  if (*outsidePrefix && !HasPrefix(number, outsidePrefix)) return 1;  // internal
  if (allow[ALLOW_EXT] == 0) return 0;
  const char* rest = number + strlen(outsidePrefix);
  if (HasPrefix(rest, "110") || HasPrefix(rest, "112")) return 0;
  if (HasPrefix(rest, "118")) return allow[ALLOW_SPECIAL];
  if (HasPrefix(rest, ccPrefix)) return allow[ALLOW_ABROAD];
  if (HasPrefix(rest, "01")) {
    char third = rest[2];
    if (third >= '1' && third <= '4') return allow[ALLOW_SPECIAL];
    if (third >= '5' && third <= '7') return allow[ALLOW_MOBILE];
    if (third == '8' || third == '9') return allow[ALLOW_SPECIAL];
  }
  if (HasPrefix(rest, "090")) return allow[ALLOW_SPECIAL];
  return 1;
}

void NumberPolicySetPrefixes(const char* outsidePrefix, const char* ccPrefix) {
  std::lock_guard<std::mutex> lock(gPrefixLock);
  CopyPrefix(gOutsidePrefix, outsidePrefix);
  CopyPrefix(gCcPrefix, ccPrefix);
}

void NumberPolicyReadPrefixes(DialogContext* ctx) {
  char outside[kPrefixSize];
  char cc[kPrefixSize];
  ConfigGetString(ctx, outside, kPrefixSize, "number_prefix");
  ConfigGetString(ctx, cc, kPrefixSize, "number_cc_prefix");
  NumberPolicySetPrefixes(outside, cc);
}

int IsNumberAllowed(DialogContext* ctx, const char* number, const int32_t* allow) {
  char outside[kPrefixSize];
  char cc[kPrefixSize];
  {
    std::lock_guard<std::mutex> lock(gPrefixLock);
    CopyPrefix(outside, gOutsidePrefix);
    CopyPrefix(cc, gCcPrefix);
  }
  // An empty prefix is read again (an unset label stays empty).
  bool readOutside = !*outside, readCc = !*cc;
  if (readOutside) ConfigGetString(ctx, outside, kPrefixSize, "number_prefix");
  if (readCc) ConfigGetString(ctx, cc, kPrefixSize, "number_cc_prefix");
  if (readOutside || readCc) {
    std::lock_guard<std::mutex> lock(gPrefixLock);
    if (readOutside && !*gOutsidePrefix) CopyPrefix(gOutsidePrefix, outside);
    if (readCc && !*gCcPrefix) CopyPrefix(gCcPrefix, cc);
  }
  return NumberPolicyDecide(number, outside, cc, allow);
}

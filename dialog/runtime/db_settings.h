// Database settings: the server-wide table config (one value per label) and
// config_local (values per user and per contact, "*" = every contact of the
// user), read and written through the host's database functions. Nothing is
// cached: every call runs its own query. Only ConfigGetIntInRange writes a
// log line.
#pragma once
#include <cstdint>

struct DialogContext;

// Decimal number at the start of the value (0 for a text without one); -1
// when label is NULL or empty, the query fails, there is no row, or the value
// is NULL or empty.
int ConfigGetInt(DialogContext* ctx, const char* label);

// A numeric setting of config with its default and its range: the value
// when it is a whole decimal number (blanks around it allowed) from lowest to
// highest; fallback when the setting is missing or empty, and fallback with
// one warning line naming the setting and its value for anything else (a
// text, a number out of range, "60s"). The line ends with what the fallback
// means: fallbackMeans when given, else "<fallback> is used".
int ConfigGetIntInRange(DialogContext* ctx, const char* label, int fallback, int lowest,
                        int highest, const char* fallbackMeans = nullptr);

// The numeric settings that the plug-ins read, with their defaults and the
// values they take.
struct ConfigIntSetting {
  const char* label;
  int fallback, lowest, highest;
};
inline constexpr ConfigIntSetting kSettingPromptVolume{"prompt_volume", 100, 1, 400};  // percent
inline constexpr ConfigIntSetting kSettingConnectTimeout{"connsetup_timeout", 20, 1, 600};  // s
inline constexpr ConfigIntSetting kSettingAnswerTimeout{"answerphone_timeout", 8, 1, 3600};
inline constexpr ConfigIntSetting kSettingAnswerEndTimeout{"answerphone_endtimeout", 3, 1, 3600};
// A message under 2 s is dropped, so a shorter longest message keeps none.
inline constexpr ConfigIntSetting kSettingAnswerMaxTime{"answerphone_maxtime", 60, 2, 3600};

inline int ConfigGetIntSetting(DialogContext* ctx, const ConfigIntSetting& setting) {
  return ConfigGetIntInRange(ctx, setting.label, setting.fallback, setting.lowest, setting.highest);
}

// 1 when the value is "yes" or "true" in any case; 0 otherwise, failures
// included.
int ConfigGetBool(DialogContext* ctx, const char* label);

// Empties out (when not NULL), then copies a non-empty value into it, cut to
// size - 1 characters.
void ConfigGetString(DialogContext* ctx, char* out, int size, const char* label);

// First non-empty value in the order: contact row (userid and contactid
// given), the user's "*" row (userid given), config. A heap copy the caller
// frees with free(); NULL when none.
char* ConfigLocalGet(DialogContext* ctx, const char* userid, const char* contactid,
                     const char* label);
// Decimal number of the looked-up value; -1 when none.
int ConfigLocalGetInt(DialogContext* ctx, const char* userid, const char* contactid,
                      const char* label);
// Base-10 64-bit number of the looked-up value; -1 when none.
int64_t ConfigLocalGetInt64(DialogContext* ctx, const char* userid, const char* contactid,
                            const char* label);
// 1 for "yes" or "true" in any case, else 0.
int ConfigLocalGetBool(DialogContext* ctx, const char* userid, const char* contactid,
                       const char* label);
// Empties out (when not NULL), then copies the looked-up value, cut to
// size - 1 characters.
void ConfigLocalGetString(DialogContext* ctx, char* out, int size, const char* userid,
                          const char* contactid, const char* label);

// Writes a value at the level the ids choose (contact row with both ids, the
// "*" row with userid alone, config with neither): UPDATE when the level's
// row exists, else INSERT. A level whose query fails passes on to the next
// coarser one. Result: 1 written, 0 failed (NULL or empty label, nothing
// could be asked, or the write failed). A NULL value is written as "".
int ConfigLocalSet(DialogContext* ctx, const char* userid, const char* contactid,
                   const char* label, const char* value);
// ConfigLocalSet with n printed in decimal.
int ConfigLocalSetInt64(DialogContext* ctx, const char* userid, const char* contactid,
                        const char* label, int64_t n);
int ConfigLocalSetInt(DialogContext* ctx, const char* userid, const char* contactid,
                      const char* label, int n);
// ConfigLocalSet with "yes" for a nonzero flag and "" (unset) for 0.
int ConfigLocalSetBool(DialogContext* ctx, const char* userid, const char* contactid,
                       const char* label, int flag);

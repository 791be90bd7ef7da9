// Number policy: whether a number may be dialled on somebody's behalf, from
// its digits after the outside-line prefix and four permission flags.
#pragma once
#include <cstdint>

#include "host_interface.h"

// The four consecutive permission flags of AccountRecord and RingportRecord.
enum NumberPermission {
  ALLOW_EXT = 0,      // outside numbers at all
  ALLOW_MOBILE = 1,
  ALLOW_SPECIAL = 2,
  ALLOW_ABROAD = 3,
};

// 1 when number may be dialled with the permissions allow[0..3], 0 when not;
// where a flag decides, that flag's value is returned. Reads number_prefix
// and number_cc_prefix from the settings while the process-wide prefixes are
// empty.
int IsNumberAllowed(DialogContext* ctx, const char* number, const int32_t* allow);

// Reads number_prefix and number_cc_prefix into the process-wide prefixes
// (an unset label empties its prefix); the plug-ins call this at the start of
// every call or request.
void NumberPolicyReadPrefixes(DialogContext* ctx);

// Sets the process-wide prefixes directly (texts are cut to 15 characters).
void NumberPolicySetPrefixes(const char* outsidePrefix, const char* ccPrefix);

// The decision itself for given prefixes, without settings or shared state.
int NumberPolicyDecide(const char* number, const char* outsidePrefix, const char* ccPrefix,
                       const int32_t* allow);

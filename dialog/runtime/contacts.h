// Contacts: the people and teams a call, message or fax is for, from the
// table contact or from the directory the host searches.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host_interface.h"

// One contact; texts are zero-terminated, widths include the terminator.
struct ContactRecord {
  char userid[64];      // from the directory: the objectSid text
  char contactid[64];   // from the directory: the objectSid text
  char parentid[64];
  char gender[15];      // "herr" and "frau" (any case) mark persons
  char title1[64];
  char title2[64];
  char firstname1[64];
  char firstname2[64];
  char lastname1[64];
  char lastname2[64];
  char department[64];
  char phone_int[128];  // the voice (mailbox) number
  char phone_ext[128];
  char phone_fax[128];
  char email[256];      // addresses, printer names and folders, separated by "," or ";"
  int32_t away;
  int32_t visible;
  int32_t used;
  int32_t deny_msg;
};
static_assert(offsetof(ContactRecord, gender) == 192);
static_assert(offsetof(ContactRecord, phone_int) == 655);
static_assert(offsetof(ContactRecord, email) == 1039);
static_assert(offsetof(ContactRecord, away) == 1296);
static_assert(sizeof(ContactRecord) == 1312);

// Width of one id slot of DirSearch.
constexpr int kContactSidSlot = kDirSidSlotSize;

// 1 when found: out is zeroed and filled from table contact, or from the
// directory when contactid is a directory id (S-1-...).
int ContactLookup(DialogContext* ctx, ContactRecord* out, const char* contactid);
// Number of contacts written to out[0..max-1] whose voice number is phone_int:
// the table's first, then the directory's.
int ContactsByPhone(DialogContext* ctx, ContactRecord* out, int max, const char* phone_int);
// The same for the fax number.
int ContactsByFax(DialogContext* ctx, ContactRecord* out, int max, const char* phone_fax);
// 1 when the directory knows the object sid; fills the fields from its
// attributes (out is not cleared first).
int ContactFromDirectory(DialogContext* ctx, ContactRecord* out, const char* sid);
// Number of directory contacts written to out whose attribute mapped from
// field equals value.
int DirectorySearchContacts(DialogContext* ctx, ContactRecord* out, int max, const char* field,
                            const char* value);
// 1 when the field-to-attribute map is loaded (now or before), 0 when its
// query failed (the next call tries again).
int LoadAdAttributes(DialogContext* ctx);
// The directory attribute mapped to field, or "" when none.
const char* AdAttributeFor(const char* field);
// Forgets the loaded map, so that the next LoadAdAttributes reads the table
// again. The map is otherwise loaded once per process; tests use this to
// start from no map whatever ran before them. Not for use while other
// threads read the map.
void ForgetAdAttributes();
// 1 when id is not NULL and begins with "S-1-" (exact case).
int IsDirectoryId(const char* id);
// Writes the display name ("title first last[-/ ]last2") into out and returns
// it; NULL when out is NULL or size is 0; an emptied out when contact is NULL.
char* ContactDisplayName(DialogContext* ctx, const ContactRecord* contact, char* out, int size);

// rxpage: the fax-reception plug-in. A fax call is taken only when a contact
// matches the number the call was diverted from (by fax, then by phone
// number) or the number dialled (by fax number); the host receives the fax
// and rxpage stores, mails, prints and copies it for those contacts. A voice
// call on a fax number is asked to start the fax transmission.
#pragma once
#include <cstdint>

#include "contacts.h"
#include "host_interface.h"

// Room for the contacts of one call.
constexpr int kMaxFaxContacts = 64;

// Fills contacts (room for bytes / sizeof(ContactRecord) records) with the
// contacts of the call and writes the number that matched into the phone_int
// of each. Their count.
int FindFaxContacts(DialogContext* ctx, ContactRecord* contacts, int bytes);

// What the end of a reception means: 1 store the fax, 0 nothing to store
// (each logged as its result says).
int JudgeFaxResult(DialogContext* ctx, uint32_t callResult);

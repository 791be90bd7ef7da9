// redialer: the call-back that a network client asks for. The host runs Start
// with a request packet whose SourceId is the number to call first and whose
// TargetId is the number to join it with; after the login and the number
// policy, redialer calls the first party, tells it that it is being
// connected and joins the second. The outcome is a JobwireStatus in the
// packet, every step a text on one call-log row.
#pragma once
#include <cstdint>

#include "contacts.h"
#include "host_interface.h"

// Writes (sortid 0) or updates the request's call-log row with the text
// "Redialer: <message>", or "Redialer" when fmt is NULL or empty; the contact
// is the row's owner (anonymous). Returns the row's sortid.
uint32_t LogRedialerCall(DialogContext* ctx, const ContactRecord* contact, uint32_t sortid,
                         const char* fmt, ...) __attribute__((format(printf, 4, 5)));

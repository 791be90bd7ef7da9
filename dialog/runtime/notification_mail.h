// Notification mail: one German multipart e-mail (plain text and HTML, with
// attachments and an optional inline fax preview) about a telephony event,
// handed to the host's mail functions, one send per recipient address.
#pragma once
#include <cstdint>

#include "contacts.h"
#include "host_interface.h"

// Mail types; 0 and above are the reasons of a call that could not be put
// through (1 absent, 2 number missing or not allowed, else a CallReason).
enum MailType : int32_t {
  MailTypeVoice = -1,
  MailTypeFaxReceived = -2,
  MailTypeFaxSent = -3,
  MailTypeFaxNotSent = -4,
  MailTypeTicketFax = -5,
};

// Composes and sends the mail to every mail address in the email fields of
// contacts. value: the message length in seconds (-1 and reasons), the page
// count (-2, -5) or the JobwireStatus of the last try (-4). NULL entries of
// attachments are skipped; preview (may be NULL) is shown inline in the HTML
// body. Nothing is reported back.
void SendNotificationMail(DialogContext* ctx, const ContactRecord* contacts, int32_t contactCount,
                          const char* const* attachments, int32_t attachmentCount,
                          const char* preview, int32_t type, int32_t value);

// Turns HTML into plain text in place (tags dropped, <br> and <p> as line
// feeds, entities as Windows-1252 bytes, runs of blanks as one); the result is
// never longer than the input. NULL does nothing.
void HtmlToText(char* text);

// 1 when text holds at least one "." and exactly one "@", else 0.
int IsMailAddress(const char* text);

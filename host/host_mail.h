// The host's mail service behind DialogContext.MailCreate, MailAddPart,
// MailSend and MailFree: each send builds a real MIME message (mail_builder),
// writes it as an .eml file into the "/mail.out/" folder (profile
// spool.mail.out, by default mail.out/ in the product folder) and, when the
// profile names an SMTP server (kvhost.smtp_server, "host:port" or a URL),
// delivers it there. The default sender is kvhost.mail_from, the default
// recipient (for a mail created without one) kvhost.mail_to; an SMTP login
// takes kvhost.smtp_user and the password from the environment value
// KVHOST_SMTP_PASSWORD (never from a file), and is sent only over TLS.
#pragma once
#include <string>

#include "host_interface.h"

MailMessage* HostMailCreate(const char* sender, const char* recipient, const char* subject);
int HostMailAddPart(MailMessage* mail, int parentPart, const char* contentType, const char* data,
                    int kind);
int HostMailSend(MailMessage* mail, int reserved1, int reserved2);
int HostMailFree(MailMessage* mail);
// Path of the .eml file the calling thread's last HostMailSend wrote ("" when
// none was written).
std::string HostMailLastFile();

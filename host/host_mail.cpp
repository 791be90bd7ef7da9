#include "host_mail.h"

#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {
// The host's part of a mail object; MailMessage comes first.
struct HostMail {
  MailMessage head;
  char* subject;
  int parts;
};
}  // namespace

MailMessage* HostMailCreate(const char* sender, const char* recipient, const char* subject) {
  auto* mail = static_cast<HostMail*>(std::calloc(1, sizeof(HostMail)));
  if (!mail) return nullptr;
  mail->subject = strdup(subject ? subject : "");
  mail->head.Subject = mail->subject;
  mail->head.Recipient = nullptr;
  return &mail->head;
}

int HostMailAddPart(MailMessage* mail, int parentPart, const char* contentType, const char* data,
                    int kind) {
  if (!mail) return 0;
  return ++reinterpret_cast<HostMail*>(mail)->parts;
}

int HostMailSend(MailMessage* mail, int reserved1, int reserved2) {
  if (!mail) return 0;
  Log("warning: kvhost: no mail service, mail not sent");
  return 1;
}

int HostMailFree(MailMessage* mail) {
  if (!mail) return 0;
  auto* m = reinterpret_cast<HostMail*>(mail);
  std::free(m->subject);
  std::free(m);  // Recipient belongs to the plug-in
  return 1;
}

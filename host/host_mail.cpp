#include "host_mail.h"

#include <cstdlib>

#include "host_setup.h"
#include "mail_builder.h"
#include "profile.h"

namespace {
thread_local std::string t_lastFile;

std::string ProfileText(const char* section, const char* key, const std::string& fallback) {
  char value[1024];
  ProfileGetString(section, key, value, sizeof value);
  return value[0] ? value : fallback;
}

MailHostSettings Settings() {
  MailHostSettings s;
  s.outFolder = ProfileText("spool", "mail.out", HostSetupProductFolder() + "mail.out/");
  s.defaultSender = ProfileText("kvhost", "mail_from", "kvhost@localhost");
  std::string server = ProfileText("kvhost", "smtp_server", "");
  if (!server.empty()) s.smtpUrl = server.find("://") == std::string::npos ? "smtp://" + server : server;
  s.smtpUser = ProfileText("kvhost", "smtp_user", "");
  const char* password = std::getenv("KVHOST_SMTP_PASSWORD");
  s.smtpPassword = password ? password : "";
  return s;
}
}  // namespace

MailMessage* HostMailCreate(const char* sender, const char* recipient, const char* subject) {
  return MailObjectCreate(sender, recipient, subject);
}

int HostMailAddPart(MailMessage* mail, int parentPart, const char* contentType, const char* data,
                    int kind) {
  return MailObjectAddPart(mail, parentPart, contentType, data, kind);
}

int HostMailSend(MailMessage* mail, int reserved1, int reserved2) {
  t_lastFile.clear();
  return MailObjectSend(mail, Settings(), &t_lastFile);
}

int HostMailFree(MailMessage* mail) {
  if (!mail) return 0;
  MailObjectFree(mail);  // Recipient belongs to the plug-in
  return 1;
}

std::string HostMailLastFile() { return t_lastFile; }

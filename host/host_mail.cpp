/*
 * Passes the plug-ins' mail calls straight to mail_builder. Each send first reads its settings
 * again from the profile and the environment.
 */
#include "host_mail.h"

#include <cstdlib>

#include "log.h"
#include "profile.h"
#include "mail_builder.h"

namespace {
// Per thread, so concurrent dialogs each see their own last file. It is cleared at every send, so
// a send that writes no file leaves "".
thread_local std::string t_lastFile;

// A profile value, or def when it is empty.
std::string Setting(const char* section, const char* key, const std::string& def) {
  char buf[260];
  ProfileGetString(section, key, buf, sizeof buf);
  return buf[0] ? buf : def;
}

MailHostSettings Settings() {
  MailHostSettings s;
  char folder[260];
  ProfileGetFolder("spool", "mail.out", folder, sizeof folder);
  if (folder[0]) {
    s.outFolder = folder;
  } else {
    char product[260];
    // When the product folder is unknown, the folder falls back to the relative "mail.out/".
    s.outFolder = std::string(CommonAppDataDir(product, sizeof product) ? product : "") + "mail.out/";
  }
  s.defaultSender = Setting("kvhost", "mail_from", "kvhost@localhost");
  s.defaultRecipient = Setting("kvhost", "mail_to", "");
  std::string server = Setting("kvhost", "smtp_server", "");
  if (!server.empty()) s.smtpUrl = server.find("://") == std::string::npos ? "smtp://" + server : server;
  s.smtpUser = Setting("kvhost", "smtp_user", "");
  // Read at every send, so a change to the environment takes effect on the next mail.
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

// The host's mail engine: the mail object the plug-ins fill through
// MailCreate / MailAddPart / MailSend / MailFree, turned into a real MIME
// message (GMime) that is written as an .eml file and, when an SMTP server is
// configured, delivered.
//
// Parts are added as a tree: the first part added with parent 0 is the root;
// every later part with parent 0 becomes a child of the root (the plug-ins add
// the root container, the alternative container and the attachments all with
// parent 0). Texts are taken as the plug-ins write them (ISO-8859-1 bytes).
#pragma once
#include <string>
#include <vector>

#include "host_interface.h"

// Where and how sent mails go; filled by the host from its settings.
struct MailHostSettings {
  std::string outFolder;         // folder of the .eml files ("/mail.out/" resolved)
  std::string defaultSender;     // used when MailCreate gets no sender
  std::string defaultRecipient;  // used when MailCreate gets no recipient
  std::string smtpUrl;           // "smtp://host:port"; empty: no delivery
  std::string smtpUser;          // optional login
  std::string smtpPassword;
};

// One part as MailAddPart received it.
struct MailPartSpec {
  int id = 0;
  int parent = 0;            // 0 = top level
  std::string contentType;   // may be empty (attachments: taken from the file name)
  std::string data;          // text body, or the path of a file (kinds 5 and 13)
  bool hasData = false;      // false: a multipart container
  int kind = 0;              // MailPartKind
};

// Everything the host keeps about one mail.
struct MailDraft {
  std::string sender;
  std::string recipient;     // recipient given to MailCreate
  std::string subject;
  std::vector<MailPartSpec> parts;
};

// Builds the complete message for one recipient (CRLF line ends). Returns 1
// and the bytes in *out, or 0 with the reason in *error (a missing file of an
// attachment is skipped with a note in *warnings instead).
int MailBuildMessage(const MailDraft& draft, const std::string& sender,
                     const std::string& recipient, int64_t unixTime, std::string* out,
                     std::string* error, std::vector<std::string>* warnings);

// Writes the bytes as a new .eml file in folder (through a temporary name and
// a rename, so no half-written file is ever seen). Returns 1 and the path,
// or 0 with the system's reason in *why (a full disk: "File too large", "No
// space left on device") and no file left behind.
int MailWriteEml(const std::string& folder, const std::string& bytes, std::string* path,
                 std::string* why = nullptr);

// The host object behind the MailMessage a plug-in holds.
MailMessage* MailObjectCreate(const char* sender, const char* recipient, const char* subject);
// Adds a part; returns its id (1, 2, ...), or 0 when it cannot be added.
int MailObjectAddPart(MailMessage* mail, int parent, const char* contentType, const char* data,
                      int kind);
// Builds and delivers one message to mail->Recipient (or, when the plug-in
// wrote none, the recipient given to MailObjectCreate). Returns 1 when the
// .eml was written and any configured SMTP delivery succeeded. A mail whose
// .eml cannot be written (a full spool folder) still goes to a configured
// SMTP server, so that it is not lost: 1 when that delivery succeeded.
int MailObjectSend(MailMessage* mail, const MailHostSettings& settings, std::string* emlPath);
// Releases the object (never the Recipient text the plug-in wrote).
void MailObjectFree(MailMessage* mail);
// The draft of a mail object (for the host and tests); NULL for NULL.
const MailDraft* MailObjectDraft(const MailMessage* mail);

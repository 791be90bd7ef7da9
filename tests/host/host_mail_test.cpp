// Notification mails through the host: the runtime composes, the host's mail
// service writes real .eml files, and Python's email module reads them back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "contacts.h"
#include "host_mail.h"
#include "profile.h"
#include "host_testkit.h"
#include "run_command.h"
#include "notification_mail.h"
#include "smtp_server_fixture.h"
#include "loopback.h"

namespace {

HostCallSetup ExampleCall() {
  HostCallSetup setup = HostTestContext::DefaultSetup();
  setup.startMs = 1709629620000LL;  // 5 March 2024, 9:07 UTC
  setup.timeZone = "UTC";
  setup.callerNumber = "0301234567";
  setup.calledNumber = "200";
  return setup;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using testkit::RunPython;

// Structure, subject, the text body's bytes, the HTML's cid references and
// every attachment's hash, one fact per line.
const char* kReadBack = R"PY(
import sys, email, email.policy, hashlib
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
print('subject=' + msg['Subject'].encode('iso-8859-1').hex())
print('to=' + str(msg['To']))
def walk(part, depth):
    line = '  ' * depth + part.get_content_type()
    if part.get_content_charset():
        line += ' ' + part.get_content_charset()
    if part['Content-ID']:
        line += ' id=' + part['Content-ID']
    if part.get_filename():
        line += ' name=' + part.get_filename() + ' sha=' + hashlib.sha1(part.get_payload(decode=True)).hexdigest()
    print(line)
    if part.is_multipart():
        for sub in part.iter_parts():
            walk(sub, depth + 1)
walk(msg, 0)
for part in msg.walk():
    if part.get_content_type() == 'text/plain':
        print('text=' + part.get_payload(decode=True).replace(b'\r\n', b'\n').hex())
    if part.get_content_type() == 'text/html':
        html = part.get_payload(decode=True)
        import re
        print('cids=' + ','.join(x.decode() for x in re.findall(rb'cid:([^"]+)', html)))
)PY";

std::string Hex(const std::string& s) { return testkit::HexText(s); }


ContactRecord Mailbox(const char* phone, const char* email) {
  ContactRecord c{};
  strcpy(c.phone_int, phone);
  strcpy(c.email, email);
  return c;
}

// Sends one voice notification with one attachment, then reads the newest .eml back through the
// Python script, which prints one fact per line so the checks below can look for whole lines.
TEST(HostMail, WorkedExampleArrivesAsAnEmlWithTextAndAttachmentIntact) {
  HostTestContext host(ExampleCall());
  ASSERT_TRUE(host.ok());
  // The mail service writes its .eml files into this spool folder, so it is pointed inside the
  // test's own folder; the trailing slash is part of the value.
  ProfileSetString("spool", "mail.out", (host.folder() + "/mail.out/").c_str());
  std::string voice = host.folder() + "/msg_0301234567.mp3";
  std::string bytes;
  // 4000 bytes of a repeating pattern, so the attachment's SHA-1 read back from the mail can only
  // match the file's own hash if every byte survived the encoding.
  for (int i = 0; i < 4000; ++i) bytes += static_cast<char>((i * 31) & 0xFF);
  WriteFile(voice, bytes);
  ContactRecord box = Mailbox("200", "anna@example.org");
  const char* files[] = {voice.c_str()};
  // The last argument, 15, comes back in the text body as "15 Sekunden"; the null argument means
  // no preview image, so no multipart/related part is expected below.
  SendNotificationMail(host.ctx(), &box, 1, files, 1, nullptr, MailTypeVoice, 15);
  // Names the file the mail service wrote last; an empty result means nothing was written, and the
  // test stops there.
  std::string eml = HostMailLastFile();
  ASSERT_FALSE(eml.empty());
  std::string out = RunPython(host.folder(), kReadBack, eml);

  // The script encodes the decoded subject as ISO-8859-1 and prints it as hex, so the expected
  // subject goes through the same hex conversion before the lines are compared.
  EXPECT_NE(std::string::npos, out.find("subject=" + Hex("Anruf in Abwesenheit von 0301234567") + "\n")) << out;
  EXPECT_NE(std::string::npos, out.find("to=anna@example.org\n")) << out;
  EXPECT_NE(std::string::npos, out.find("multipart/mixed\n"
                                        "  multipart/alternative\n"
                                        "    text/plain iso-8859-1\n"
                                        "    text/html iso-8859-1\n"
                                        "  audio/mpeg name=msg_0301234567.mp3 sha=" + testkit::Sha1OfFile(voice) + "\n"))
      << out;
  // The body is ISO-8859-1 (the \xFC byte). The script turns CRLF into LF before printing the hex,
  // which is why the expected text uses plain \n, including the trailing blank lines and the space
  // before them.
  std::string text =
      "Das Voicemail-System hat eine Sprachnachricht entgegengenommen.\n\n"
      "Datum/Uhrzeit:\n\t5.3.2024, 9:07 Uhr\n\n"
      "Dauer:\n\t15 Sekunden\n\n"
      "Anrufernummer:\n\t0301234567\n\n"
      "Anschluss:\n\t200\n\n"
      "Die Sprachnachricht wurde als Dateianhang an diese Benachrichtigung angef\xFCgt. \n\n\n\n";
  EXPECT_NE(std::string::npos, out.find("text=" + Hex(text) + "\n")) << out;
}

TEST(HostMail, ReceivedFaxWithPreviewToTwoRecipients) {
  HostCallSetup setup = ExampleCall();
  // The spaces around the station id are trimmed in the subject: it appears there as '+49 30 999'
  // in quotes.
  setup.remoteStationId = "  +49 30 999  ";
  HostTestContext host(setup);
  ASSERT_TRUE(host.ok());
  ProfileSetString("spool", "mail.out", (host.folder() + "/mail.out/").c_str());
  std::string pdf = host.folder() + "/fax_1.pdf", png = host.folder() + "/fax_1.png";
  WriteFile(pdf, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n");
  // The length 16 is given because the bytes contain zero bytes, and a string built from the
  // literal alone would end at the first of them.
  WriteFile(png, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // Both contacts share one phone number but have different addresses; each is to get a separate
  // .eml, which the count at the end checks.
  ContactRecord boxes[2] = {Mailbox("209", "anna@example.org;HP LaserJet"),
                            Mailbox("209", "bob@example.org")};
  // The null second entry, counted in the 2 passed below, adds no attachment: the structure read
  // back holds only the PDF as an attachment.
  const char* files[] = {pdf.c_str(), nullptr};
  // A preview path turns the HTML part into multipart/related with the PNG inline under a
  // Content-ID that the HTML refers to as cid:fax_1.png.
  SendNotificationMail(host.ctx(), boxes, 2, files, 2, png.c_str(), MailTypeFaxReceived, 2);
  std::string eml = HostMailLastFile();  // the second recipient's
  ASSERT_FALSE(eml.empty());
  std::string out = RunPython(host.folder(), kReadBack, eml);
  EXPECT_NE(std::string::npos, out.find("subject=" + Hex("Fax empfangen von 0301234567 ('+49 30 999')") + "\n")) << out;
  EXPECT_NE(std::string::npos, out.find("to=bob@example.org\n")) << out;
  EXPECT_NE(std::string::npos, out.find("multipart/mixed\n"
                                        "  multipart/alternative\n"
                                        "    text/plain iso-8859-1\n"
                                        "    multipart/related\n"
                                        "      text/html iso-8859-1\n"
                                        "      image/png id=<fax_1.png> name=fax_1.png sha=" + testkit::Sha1OfFile(png) + "\n"
                                        "  application/pdf name=fax_1.pdf sha=" + testkit::Sha1OfFile(pdf) + "\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("cids=fax_1.png\n")) << out;
  // Both recipients got their own message.
  int emls = 0;
  for (const auto& e : std::filesystem::directory_iterator(host.folder() + "/mail.out")) {
    // The bool comparison adds 1 for each file that ends in .eml, so files of other kinds in the
    // spool folder are not counted.
    emls += e.path().extension() == ".eml";
  }
  EXPECT_EQ(2, emls);
}

// A mail created without a recipient goes to the host's default recipient
// (kvhost.mail_to); without one it cannot be sent.
TEST(HostMail, ANullRecipientIsTheHostsDefault) {
  HostTestContext host(ExampleCall());
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  ProfileSetString("spool", "mail.out", (host.folder() + "/mail.out/").c_str());
  // Runs once with a default recipient set and once with it empty; the empty string is the case in
  // which nothing can be sent.
  for (const char* to : {"Fax Admin <admin@example.org>", ""}) {
    SCOPED_TRACE(to);
    ProfileSetString("kvhost", "mail_to", to);
    MailMessage* mail = ctx->MailCreate(nullptr, nullptr, "Test");
    ASSERT_NE(mail, nullptr);
    ctx->MailAddPart(mail, 0, "text/plain; charset=ISO-8859-1", "eins\n", 0);
    // MailSend is expected to return 1 when a default recipient exists and 0 when the profile
    // value is empty.
    EXPECT_EQ(ctx->MailSend(mail, 0, 0), *to ? 1 : 0);
    if (*to) {
      std::string out = RunPython(host.folder(), kReadBack, HostMailLastFile());
      EXPECT_NE(out.find("to=Fax Admin <admin@example.org>\n"), std::string::npos) << out;
    }
    ctx->MailFree(mail);
  }
  // The profile setting outlives the test, so it is cleared here to keep later tests from
  // inheriting a default recipient.
  ProfileSetString("kvhost", "mail_to", "");
}

TEST(HostMail, DeliveredToTheSmtpServerOfTheSettings) {
  HostTestContext host(ExampleCall());
  ASSERT_TRUE(host.ok());
  std::string maildir = host.folder() + "/maildir";
  // A local SMTP server from the fixture stores each message it accepts in the given maildir
  // folder, which the Python script below reads back.
  smtpfx::SmtpServer server(maildir);
  ASSERT_TRUE(server.ready());
  ProfileSetString("spool", "mail.out", (host.folder() + "/mail.out/").c_str());
  // Sends through the fixture's port on the loopback address, in the host:port form that the
  // smtp_server setting takes.
  ProfileSetString("kvhost", "smtp_server", ("127.0.0.1:" + std::to_string(server.port())).c_str());
  ProfileSetString("kvhost", "mail_from", "Faxserver <fax@example.org>");
  // One contact whose email field holds two addresses separated by a comma; the inbox check below
  // finds a message for each of them.
  ContactRecord box = Mailbox("200", "anna@example.org, bob@example.org");
  // No files and a duration of 0: the subject read back ends in "ohne Nachricht", unlike the
  // worked example's subject.
  SendNotificationMail(host.ctx(), &box, 1, nullptr, 0, nullptr, MailTypeVoice, 0);
  // Cleared right after sending so that no later test delivers to this server.
  ProfileSetString("kvhost", "smtp_server", "");
  const char* kInbox = R"PY(
import sys, mailbox, email.policy
box = mailbox.Maildir(sys.argv[1], factory=None, create=False)
for key in sorted(box.keys()):
    msg = email.message_from_bytes(box.get_bytes(key), policy=email.policy.default)
    print(str(msg['From']) + ' > ' + str(msg['To']) + ' : ' + msg['Subject'])
)PY";
  // The script reads the maildir in sorted key order and prints one "From > To : Subject" line for
  // each message.
  std::string out = RunPython(host.folder(), kInbox, maildir);
  EXPECT_NE(std::string::npos, out.find("Faxserver <fax@example.org> > anna@example.org : "
                                        "Anruf in Abwesenheit von 0301234567 ohne Nachricht\n")) << out;
  EXPECT_NE(std::string::npos, out.find("> bob@example.org : ")) << out;
}

// The SMTP server setting names an SMTP server: a URL of another scheme (an
// http URL would carry the login in clear, a telnet one would hold the
// sender until its time-out) sends nothing to what listens there, and the
// log says why.
TEST(HostMail, OnlySmtpAndSmtpsUrlsAreUsed) {
  HostTestContext host(ExampleCall());
  ASSERT_TRUE(host.ok());
  DialogContext* ctx = host.ctx();
  ProfileSetString("spool", "mail.out", (host.folder() + "/mail.out/").c_str());
  int port = -1;
  // A loopback listener stands in for whatever serves the other scheme; if the sender connected,
  // the connection would wait here to be accepted.
  const int listener = testkit::ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  // Non-blocking, so the accept below returns at once with an error when no connection is pending,
  // instead of hanging the test.
  ASSERT_EQ(fcntl(listener, F_SETFL, O_NONBLOCK), 0);
  // A login name is set, so any attempt to use the URL would have a login to carry.
  ProfileSetString("kvhost", "smtp_user", "faxuser");
  const struct {
    const char* scheme;
    const char* told;
  } cases[] = {{"http", "http"}, {"HTTP", "http"}, {"https", "https"}, {"telnet", "telnet"},
               {"ftp", "ftp"},   {"gopher", "gopher"}, {"dict", "dict"}, {"imap", "imap"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    // Every URL names the listener's port, so a connection made for any of the schemes would show
    // up in the accept below.
    const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port) + "/";
    ProfileSetString("kvhost", "smtp_server", url.c_str());
    MailMessage* mail = ctx->MailCreate(nullptr, "anna@example.org", "Test");
    ASSERT_NE(mail, nullptr);
    ctx->MailAddPart(mail, 0, "text/plain; charset=ISO-8859-1", "eins\n", 0);
    // The reason for the refusal is written to stderr, so stderr is captured around the send and
    // searched afterwards.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ctx->MailSend(mail, 0, 0), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    ctx->MailFree(mail);
    // The scheme in the message is lower-cased: "HTTP" is reported as 'http'.
    EXPECT_NE(log.find(std::string("error: mail: delivery to anna@example.org failed: the SMTP server URL has the "
                                   "scheme '") + c.told + "': only smtp and smtps are allowed"),
              std::string::npos)
        << log;
    // Nothing connected: no connection waits to be taken.
    const int taken = accept(listener, nullptr, nullptr);
    EXPECT_LT(taken, 0);
    if (taken >= 0) close(taken);
  }
  close(listener);
  ProfileSetString("kvhost", "smtp_server", "");
  ProfileSetString("kvhost", "smtp_user", "");
}

}  // namespace

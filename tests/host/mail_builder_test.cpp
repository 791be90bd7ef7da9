// The host's mail engine: messages are checked by parsing them back with
// Python's email module, and delivery by a real SMTP server on 127.0.0.1.
#include "mail_builder.h"
#include "smtp_server_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "run_command.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Each test writes into its own scratch folder, named after the test with a "mail_builder_"
// prefix, so tests never see each other's files.
fs::path ScratchDir(const std::string& name) { return testkit::ScratchDir("mail_builder_" + name); }

void WriteFile(const fs::path& p, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
  // file is complete before anything reads it.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& p) { return testkit::ReadText(p.string()); }

// Runs a Python script with arguments; returns its output.
std::string RunPython(const fs::path& dir, const std::string& script, const std::string& args) {
  return testkit::RunPython(dir.string(), script, args);
}

// Prints the structure and the facts the checks need, one per line.
const char* kDescribe = R"PY(
import sys, email, email.policy
raw = open(sys.argv[1], 'rb').read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
print('subject=' + msg['Subject'].encode('iso-8859-1').hex())
print('from=' + str(msg['From']))
print('to=' + str(msg['To']))
print('headers=' + str(len(msg.keys())))
for name, value in msg.items():
    if '\n' in str(value) or '\r' in str(value):
        print('linebreak-in=' + name)
def walk(part, depth):
    ct = part.get_content_type()
    line = '  ' * depth + ct
    if part.get_content_charset():
        line += ' charset=' + part.get_content_charset()
    if part['Content-ID']:
        line += ' cid=' + part['Content-ID']
    disp = part.get_content_disposition()
    if disp:
        line += ' ' + disp
    if part.get_filename():
        line += ' name=' + part.get_filename()
    if not part.is_multipart():
        line += ' cte=' + part['Content-Transfer-Encoding']
        line += ' sha=' + __import__('hashlib').sha1(part.get_payload(decode=True)).hexdigest()
    print(line)
    if part.is_multipart():
        if ct == 'multipart/related':
            print('  ' * depth + ' type=' + part.get_param('type'))
        for sub in part.iter_parts():
            walk(sub, depth + 1)
walk(msg, 0)
for part in msg.walk():
    if part.get_content_type() == 'text/html':
        html = part.get_payload(decode=True)
        print('html-has-cid=' + str(b'cid:page1.png' in html))
    if part.get_content_type() == 'text/plain':
        print('plain=' + part.get_payload(decode=True).replace(b'\r\n', b'\n').hex())
)PY";

// Writes the mail into dir/out with no other settings, frees it and gives
// the description of the written file; "" (and a failure) when it was not
// written.
std::string WriteAndDescribe(MailMessage* mail, const fs::path& dir) {
  // Only outFolder is set, so the sender and recipient must come from the mail itself; eml
  // receives the path of the written file.
  MailHostSettings settings;
  settings.outFolder = (dir / "out").string();
  std::string eml;
  const int sent = MailObjectSend(mail, settings, &eml);
  // The mail is freed before the result is checked, so it is freed on failure too. EXPECT rather
  // than ASSERT lets the helper still return "" on failure.
  MailObjectFree(mail);
  EXPECT_EQ(1, sent);
  return sent == 1 ? RunPython(dir, kDescribe, eml) : "";
}

// The bytes are hashed through a file in dir that is removed at once, so each expected SHA-1 comes
// from the exact bytes the test wrote.
std::string Sha1Of(const fs::path& dir, const std::string& bytes) {
  fs::path f = dir / "sha_input";
  WriteFile(f, bytes);
  std::string sha = testkit::Sha1OfFile(f.string());
  fs::remove(f);
  return sha;
}

// Byte strings are compared as hex, so 8-bit ISO-8859-1 bytes and line breaks can be matched
// against the hex lines the Python scripts print.
std::string Hex(const std::string& s) { return testkit::HexText(s); }

// The part tree the notification mail builds: mixed > alternative > (plain,
// related > (html, inline image)), then two attachments.
MailMessage* NotificationShapedMail(const fs::path& dir, const std::string& subject,
                                    const std::string& plain, std::string* pdfBytes,
                                    std::string* pngBytes) {
  std::string pdf = "%PDF-1.4\n";
  // i*7 runs through every byte value, because 7 is odd and so cycles through all 256 residues;
  // the PNG's 255-i does the same. The SHA-1 checks then catch any byte the encoding changes.
  for (int i = 0; i < 3000; ++i) pdf += static_cast<char>(i * 7);
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 500; ++i) png += static_cast<char>(255 - i);
  WriteFile(dir / "fax 1.pdf", pdf);
  WriteFile(dir / "page1.png", png);
  *pdfBytes = pdf;
  *pngBytes = png;
  // No sender or recipient is given at creation; the callers supply them through
  // settings.defaultSender and Recipient.
  MailMessage* mail = MailObjectCreate(nullptr, nullptr, subject.c_str());
  // Parts are numbered 1, 2, 3 in the order they are added, and parent 0 means the top level; the
  // returned numbers are the parents that later parts name.
  EXPECT_EQ(1, MailObjectAddPart(mail, 0, "multipart/mixed", nullptr, 0));
  int alt = MailObjectAddPart(mail, 0, "multipart/alternative", nullptr, 0);
  EXPECT_EQ(2, alt);
  EXPECT_EQ(3, MailObjectAddPart(mail, alt, "text/plain; charset=ISO-8859-1", plain.c_str(), 0));
  int rel = MailObjectAddPart(mail, alt, "multipart/related", nullptr, 0);
  MailObjectAddPart(mail, rel, "text/html; charset=ISO-8859-1",
                    "<html><body>Gr\xFC\xDF" "e <img src=\"cid:page1.png\"></body></html>", 0);
  // The image goes under multipart/related with 13 and the PDF at the top level with 5, both by
  // path. The HTML refers to the image as cid:page1.png, so the parsed image must carry that name
  // as its Content-ID.
  MailObjectAddPart(mail, rel, nullptr, (dir / "page1.png").c_str(), 13);
  MailObjectAddPart(mail, 0, nullptr, (dir / "fax 1.pdf").c_str(), 5);
  return mail;
}

TEST(MailBuilder, NotificationShapedMailParsesBackWithItsTreeCharsetCidAndAttachments) {
  fs::path dir = ScratchDir("tree");
  std::string pdf, png;
  std::string subject = "Fax empfangen von 0301234 ('M\xFCller')";
  std::string plain = "Der Faxserver hat ein Fax entgegengenommen.\n\nDatum/Uhrzeit:\n\t5.3.2024, 9:07 Uhr\n\n"
                      "Empf\xE4nger:\n\t<nicht \xFC" "bermittelt>\n\n";
  MailMessage* mail = NotificationShapedMail(dir, subject, plain, &pdf, &png);
  // The subject is kept byte for byte as given, 8-bit letter included.
  ASSERT_STREQ(subject.c_str(), mail->Subject);
  const char* rcpt = "anna@example.org";
  // Recipient points at the test's own literal; it is cleared again before MailObjectFree, so the
  // mail no longer refers to it when freed.
  mail->Recipient = rcpt;
  MailHostSettings settings;
  settings.outFolder = (dir / "out").string();
  settings.defaultSender = "fax@example.org";
  std::string eml;
  ASSERT_EQ(1, MailObjectSend(mail, settings, &eml));
  mail->Recipient = nullptr;
  MailObjectFree(mail);

  std::string out = RunPython(dir, kDescribe, eml);
  // The Python side re-encodes the decoded subject as ISO-8859-1 and prints it as hex, so this
  // match means decoding gives back exactly the original bytes.
  EXPECT_NE(std::string::npos, out.find("subject=" + Hex(subject) + "\n")) << out;
  EXPECT_NE(std::string::npos, out.find("from=fax@example.org\n")) << out;
  EXPECT_NE(std::string::npos, out.find("to=anna@example.org\n")) << out;
  // Each depth adds two spaces of indent, so the expected lines spell out the nesting mixed >
  // alternative > plain, then related > html.
  EXPECT_NE(std::string::npos, out.find("multipart/mixed\n  multipart/alternative\n    text/plain charset=iso-8859-1 cte=quoted-printable")) << out;
  EXPECT_NE(std::string::npos, out.find("    multipart/related\n     type=text/html\n      text/html charset=iso-8859-1 cte=quoted-printable")) << out;
  // The SHA-1 of the decoded payload must equal that of the written file, so base64 round-trips
  // every byte; the cid is printed with its angle brackets.
  EXPECT_NE(std::string::npos, out.find("      image/png cid=<page1.png> inline name=page1.png cte=base64 sha=" + Sha1Of(dir, png))) << out;
  // The file name contains a space and has to come back whole in the name parameter.
  EXPECT_NE(std::string::npos, out.find("  application/pdf attachment name=fax 1.pdf cte=base64 sha=" + Sha1Of(dir, pdf))) << out;
  EXPECT_NE(std::string::npos, out.find("html-has-cid=True")) << out;
  // The plain text is compared after CRLF is turned back into LF, so the wire may carry CRLF while
  // the text stays the same.
  EXPECT_NE(std::string::npos, out.find("plain=" + Hex(plain) + "\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("linebreak-in")) << out;
  // The raw message keeps 8-bit bytes out of the headers.
  std::string raw = ReadFile(eml);
  // head is everything before the first empty line, that is, the header block. Every byte below
  // 0x80 means the 8-bit subject was encoded rather than written raw.
  std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  for (unsigned char c : head) EXPECT_LT(c, 0x80);
}

TEST(MailBuilder, HeaderValuesLoseLineBreaksAndBadAddressesAreRefused) {
  fs::path dir = ScratchDir("headers");
  // Each case puts a Bcc line behind a line break in the subject or in the recipient, or gives a
  // recipient with no usable address. The last two must be refused with 0 and leave nothing to
  // check.
  struct Case {
    const char* subject;
    const char* recipient;
    int sent;
  } cases[] = {
      {"Anruf\r\nBcc: evil@example.org", "anna@example.org", 1},
      {"Anruf", "anna@example.org\r\nBcc: evil@example.org", 1},
      {"Anruf", "", 0},
      {"Anruf", "kein address", 0},
  };
  for (const Case& c : cases) {
    MailMessage* mail = MailObjectCreate("fax@example.org", nullptr, c.subject);
    MailObjectAddPart(mail, 0, "text/plain; charset=ISO-8859-1", "Hallo\n", 0);
    mail->Recipient = c.recipient;
    MailHostSettings settings;
    settings.outFolder = (dir / "out").string();
    std::string eml;
    // ASSERT stops at the first case whose result differs, since the checks below need a written
    // file.
    ASSERT_EQ(c.sent, MailObjectSend(mail, settings, &eml)) << c.subject << " / " << c.recipient;
    MailObjectFree(mail);
    if (!c.sent) continue;
    std::string out = RunPython(dir, kDescribe, eml);
    EXPECT_EQ(std::string::npos, out.find("linebreak-in")) << out;
    std::string raw = ReadFile(eml);
    // No line of the raw message may start with Bcc:, and the injected address must not appear
    // closed by ">" as an address.
    EXPECT_EQ(std::string::npos, raw.find("\r\nBcc:")) << raw;
    EXPECT_EQ(std::string::npos, raw.find("evil@example.org>")) << raw;
    EXPECT_NE(std::string::npos, out.find("to=anna@example.org\n")) << out;
  }
}

// Texts of callers reach the subject (a caller number, a fax station id): a
// sequence in them that looks like an encoded word is shown as the bytes it
// is, in a subject of any length, with or without ISO-8859-1 letters.
TEST(MailBuilder, ASubjectReadsAsItsOwnBytes) {
  fs::path dir = ScratchDir("subject");
  // 150 characters push the subject well past the 78-character line length of RFC 5322, so long
  // subjects are exercised, with and without 8-bit letters.
  const std::string longText(150, 'x');
  const std::string cases[] = {
      "Anruf in Abwesenheit von =?utf-8?b?SGk=?= <x@y>",
      "=?iso-8859-1?q?M=FCller?=",
      "Fax empfangen von 030 ('=?utf-8?q?=C3=A4?=') f\xFCr M\xFCller " + longText,
      "=?",
      "Anruf in Abwesenheit von M\xFCller " + longText,
      "Anruf =?\r\n=?us-ascii?q?X?=",
  };
  // Text shaped like =?...?= must not be decoded by the parser; decoding it would change the bytes
  // compared below.
  for (const std::string& subject : cases) {
    MailMessage* mail = MailObjectCreate("fax@example.org", "anna@example.org", subject.c_str());
    MailObjectAddPart(mail, 0, "text/plain; charset=ISO-8859-1", "Hallo\n", 0);
    const std::string out = WriteAndDescribe(mail, dir);
    // A line break is expected to read back as a space. For example, "Anruf
    // =?\r\n=?us-ascii?q?X?=" must come back as "Anruf =?", two spaces, then "=?us-ascii?q?X?=".
    std::string shown = subject;
    for (char& c : shown)
      if (c == '\r' || c == '\n') c = ' ';
    EXPECT_NE(std::string::npos, out.find("subject=" + Hex(shown) + "\n")) << subject << "\n" << out;
    EXPECT_EQ(std::string::npos, out.find("linebreak-in")) << out;
  }
}

TEST(MailBuilder, PartsAreCheckedAndMissingFilesAreLeftOut) {
  fs::path dir = ScratchDir("parts");
  MailMessage* mail = MailObjectCreate("fax@example.org", "bob@example.org", "Fax");
  EXPECT_EQ(1, MailObjectAddPart(mail, 0, "multipart/mixed", nullptr, 0));
  int text = MailObjectAddPart(mail, 0, "text/html; charset=ISO-8859-1", "Bilddaten im Anhang\r\n", 0);
  EXPECT_EQ(2, text);
  // A leaf cannot be a parent, a file part needs a path, kinds are fixed.
  EXPECT_EQ(0, MailObjectAddPart(mail, text, "text/plain", "x", 0));
  EXPECT_EQ(0, MailObjectAddPart(mail, 0, nullptr, nullptr, 5));
  EXPECT_EQ(0, MailObjectAddPart(mail, 0, nullptr, "x", 7));
  // A null mail also gives 0 instead of a part number.
  EXPECT_EQ(0, MailObjectAddPart(nullptr, 0, nullptr, "x", 0));
  // A missing file is still accepted when added and gets part number 3; the send leaves it out, as
  // the image/tiff check below shows.
  EXPECT_EQ(3, MailObjectAddPart(mail, 0, "image/tiff", (dir / "missing.tif").c_str(), 5));
  // The recipient given at creation is used when the plug-in writes none.
  std::string out = WriteAndDescribe(mail, dir);
  ASSERT_FALSE(out.empty());
  EXPECT_NE(std::string::npos, out.find("to=bob@example.org\n")) << out;
  EXPECT_NE(std::string::npos, out.find("multipart/mixed\n  text/html charset=iso-8859-1")) << out;
  EXPECT_EQ(std::string::npos, out.find("image/tiff")) << out;
  // Only finished .eml files are in the folder.
  int files = 0;
  // Every entry in out is counted, which shows that no temporary or partial file is left beside
  // the single .eml.
  for (const auto& e : fs::directory_iterator(dir / "out")) {
    EXPECT_EQ(".eml", e.path().extension().string());
    ++files;
  }
  EXPECT_EQ(1, files);
}

// Two parts sit at the top level with no multipart between them. The send is expected to wrap them
// in multipart/mixed, with the text part first and the file as an attachment.
TEST(MailBuilder, SingleTextPartMailAndLeafRootWithSiblingsIsWrapped) {
  fs::path dir = ScratchDir("leaf");
  WriteFile(dir / "a.txt", "anhang");
  MailMessage* mail = MailObjectCreate("fax@example.org", "bob@example.org", "x");
  MailObjectAddPart(mail, 0, "text/plain; charset=ISO-8859-1", "eins\n", 0);
  MailObjectAddPart(mail, 0, nullptr, (dir / "a.txt").c_str(), 5);
  std::string out = WriteAndDescribe(mail, dir);
  ASSERT_FALSE(out.empty());
  EXPECT_NE(std::string::npos, out.find("multipart/mixed\n  text/plain charset=iso-8859-1")) << out;
  // a.txt goes out as text/plain, yet base64 encoded like the other file parts here.
  EXPECT_NE(std::string::npos, out.find("  text/plain attachment name=a.txt cte=base64")) << out;
}

// A raw recording of the line (".pcm", 8 kHz 16-bit mono without a header)
// goes out as a WAV file with its samples; the file itself is not touched.
// A type the plug-in names is kept as it is.
TEST(MailBuilder, ARawRecordingIsAttachedAsWav) {
  fs::path dir = ScratchDir("pcm");
  std::string samples;
  // 8000 bytes of i*37 make 4000 16-bit samples; 37 is odd, so the bytes cycle through every
  // value.
  for (int i = 0; i < 8000; ++i) samples += static_cast<char>(i * 37);
  struct Case {
    const char* file;
    std::string bytes;
    const char* type;  // given by the plug-in; nullptr: none
    const char* part;  // the attachment as the mail holds it
    std::string sent;  // its samples, after the header
  } cases[] = {
      {"msg_1.pcm", samples, nullptr, "audio/wav attachment name=msg_1.wav", samples},
      {"MSG_2.PCM", samples, nullptr, "audio/wav attachment name=MSG_2.wav", samples},
      // A recording cut within a sample (a full disk): the half sample stays out.
      {"odd_3.pcm", samples + "x", nullptr, "audio/wav attachment name=odd_3.wav", samples},
      {"empty_4.pcm", "", nullptr, "audio/wav attachment name=empty_4.wav", ""},
      {"typed_5.pcm", samples, "application/octet-stream", "application/octet-stream attachment name=typed_5.pcm", ""},
      {"pcm", samples, nullptr, "application/octet-stream attachment name=pcm", ""},
  };
  // The script writes each audio/wav attachment to a file and reads it with Python's wave module.
  // It prints channels, sample width in bytes, frame rate, frame count and the frame bytes as hex,
  // so a malformed WAV header fails here.
  const char* kWav = R"PY(
import sys, email, email.policy, wave
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
for part in msg.iter_attachments():
    if part.get_content_type() != 'audio/wav':
        continue
    open(sys.argv[2], 'wb').write(part.get_payload(decode=True))
    w = wave.open(sys.argv[2], 'rb')
    print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), w.readframes(w.getnframes()).hex())
)PY";
  for (const Case& c : cases) {
    const fs::path file = dir / c.file;
    WriteFile(file, c.bytes);
    MailMessage* mail = MailObjectCreate("vm@example.org", "anna@example.org", "Nachricht");
    MailObjectAddPart(mail, 0, "multipart/mixed", nullptr, 0);
    MailObjectAddPart(mail, 0, "text/plain; charset=ISO-8859-1", "Anhang\n", 0);
    // c.type may be nullptr, which leaves the type to the builder; 5 makes the part a file
    // attachment.
    MailObjectAddPart(mail, 0, c.type, file.c_str(), 5);
    MailHostSettings settings;
    settings.outFolder = (dir / "out").string();
    std::string eml;
    ASSERT_EQ(1, MailObjectSend(mail, settings, &eml)) << c.file;
    MailObjectFree(mail);
    const std::string out = RunPython(dir, kDescribe, eml);
    // The two-space indent means the attachment is a direct child of multipart/mixed.
    EXPECT_NE(std::string::npos, out.find(std::string("  ") + c.part + " cte=base64")) << c.file << "\n" << out;
    const std::string wav = RunPython(dir, kWav, eml + " " + (dir / "got.wav").string());
    // rfind at position 0 tests that c.part starts with "audio/wav". For example, odd_3.pcm has
    // 8001 bytes: its last byte is dropped, and the line must read "1 2 8000 4000" followed by the
    // 8000 sample bytes as hex. empty_4.pcm gives 0 frames.
    if (std::string(c.part).rfind("audio/wav", 0) == 0)
      EXPECT_EQ(wav, "1 2 8000 " + std::to_string(c.sent.size() / 2) + " " + Hex(c.sent) + "\n") << c.file;
    else
      EXPECT_EQ(wav, "") << c.file;
    // The source file must still hold exactly what the test wrote, including the odd case's stray
    // byte.
    EXPECT_EQ(ReadFile(file), c.bytes) << c.file;
  }
}

TEST(MailBuilder, DeliversToAnSmtpServerOnLoopback) {
  fs::path dir = ScratchDir("smtp");
  fs::path maildir = dir / "maildir";
  // The fixture forks a Python SMTP server on a free loopback port, which stores what it receives
  // in maildir; the server is stopped when it goes out of scope.
  smtpfx::SmtpServer server(maildir.string());
  ASSERT_TRUE(server.ready()) << "SMTP server did not start";
  int port = server.port();

  std::string pdf, png;
  std::string subject = "Anruf in Abwesenheit von 0301234";
  MailMessage* mail = NotificationShapedMail(dir, subject, "Das Voicemail-System\n", &pdf, &png);
  MailHostSettings settings;
  settings.outFolder = (dir / "out").string();
  settings.defaultSender = "Voicemail <vm@example.org>";
  settings.smtpUrl = "smtp://127.0.0.1:" + std::to_string(port);
  const char* recipients[] = {"anna@example.org", "Bob <bob@example.org>"};
  // The same mail object is sent twice with only Recipient changed, and the second recipient
  // carries a display name; each send must produce its own message.
  for (const char* r : recipients) {
    mail->Recipient = r;
    std::string eml;
    ASSERT_EQ(1, MailObjectSend(mail, settings, &eml)) << r;
  }
  mail->Recipient = nullptr;
  MailObjectFree(mail);

  // Both messages arrived, each for its own recipient, with the attachment whole.
  const char* kInbox = R"PY(
import sys, mailbox, email.policy, hashlib
box = mailbox.Maildir(sys.argv[1], factory=None, create=False)
for key in sorted(box.keys()):
    msg = email.message_from_bytes(box.get_bytes(key), policy=email.policy.default)
    for part in msg.walk():
        if part.get_filename() == 'fax 1.pdf':
            print(str(msg['To']) + ' ' + hashlib.sha1(part.get_payload(decode=True)).hexdigest())
)PY";
  // Each line gives one message's To and the SHA-1 of its fax 1.pdf; the checks use find, so the
  // order of messages does not matter.
  std::string out = RunPython(dir, kInbox, maildir.string());
  std::string sha = Sha1Of(dir, pdf);
  EXPECT_NE(std::string::npos, out.find("anna@example.org " + sha)) << out;
  EXPECT_NE(std::string::npos, out.find("Bob <bob@example.org> " + sha)) << out;
}

// With a login the password goes out only inside TLS, whether the settings
// name the user or the server URL carries the login: a server that offers no
// STARTTLS gets no mail and no password, while the same server takes the
// mail when no login is configured.
TEST(MailBuilder, ALoginIsNeverSentWithoutTls) {
  fs::path dir = ScratchDir("login");
  fs::path maildir = dir / "maildir";
  fs::path logins = dir / "logins.txt";
  // With a log file the server offers AUTH without STARTTLS, accepts every login and appends each
  // one to logins, so an empty log shows that no credentials went out.
  smtpfx::SmtpServer server(maildir.string(), logins.string());
  ASSERT_TRUE(server.ready()) << "SMTP server did not start";
  MailMessage* mail = MailObjectCreate("fax@example.org", "bob@example.org", "x");
  MailObjectAddPart(mail, 0, "text/plain; charset=ISO-8859-1", "eins\n", 0);
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  // The credentials come from two places: smtpUser and smtpPassword, or the URL's user part. The
  // URL forms carry a user with a password, a user alone, or a user with an AUTH option.
  struct Case {
    std::string url, user, password;
  } cases[] = {
      {"smtp://" + hostPort, "faxuser", "secret-4711"},
      {"smtp://faxuser:secret-4711@" + hostPort, "", ""},
      {"smtp://faxuser@" + hostPort, "", ""},
      {"smtp://faxuser;AUTH=PLAIN@" + hostPort, "", ""},
  };
  // Delivered messages are counted as regular files in the Maildir's new folder; the count is 0
  // while that folder does not exist yet.
  auto delivered = [&] {
    int n = 0;
    if (fs::exists(maildir / "new"))
      for (const auto& e : fs::directory_iterator(maildir / "new")) n += e.is_regular_file();
    return n;
  };
  MailHostSettings settings;
  settings.outFolder = (dir / "out").string();
  std::string eml;
  for (const Case& c : cases) {
    settings.smtpUrl = c.url;
    settings.smtpUser = c.user;
    settings.smtpPassword = c.password;
    // Each login must fail the whole send rather than let the mail go out without TLS; eml is
    // reused across the cases.
    EXPECT_EQ(0, MailObjectSend(mail, settings, &eml)) << c.url;
    std::ifstream in(logins);
    std::string seen{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(seen, "") << c.url;
    EXPECT_EQ(delivered(), 0) << c.url;
  }

  // The same server and mail with no login: this send succeeds, so the failures above come from
  // the login and not from the server.
  settings.smtpUrl = "smtp://" + hostPort;
  settings.smtpUser.clear();
  settings.smtpPassword.clear();
  EXPECT_EQ(1, MailObjectSend(mail, settings, &eml));
  EXPECT_EQ(delivered(), 1);
  MailObjectFree(mail);
}

TEST(MailBuilder, FailedDeliveryIsReported) {
  fs::path dir = ScratchDir("nosmtp");
  MailMessage* mail = MailObjectCreate("fax@example.org", "bob@example.org", "x");
  MailObjectAddPart(mail, 0, "text/plain; charset=ISO-8859-1", "eins\n", 0);
  MailHostSettings settings;
  settings.outFolder = (dir / "out").string();
  // FreePort binds a port and releases it, so unless another process takes it meanwhile nothing
  // listens there; the refused connection must make the send return 0.
  settings.smtpUrl = "smtp://127.0.0.1:" + std::to_string(smtpfx::FreePort());
  std::string eml;
  EXPECT_EQ(0, MailObjectSend(mail, settings, &eml));
  MailObjectFree(mail);
}

}  // namespace

// Notification mail: subjects, bodies (the worked example byte for byte), the
// part tree handed to the host, recipients, and HtmlToText.
#include "notification_mail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "jobwire_util.h"
#include "request_packet.h"
#include "sqlite_host_fixture.h"

namespace {

// Starts from a zeroed record, so every field not given stays an empty string; each text must fit
// its field, as strcpy copies without a length check.
ContactRecord Contact(const char* phone, const char* email, const char* first = "",
                      const char* last = "", const char* gender = "") {
  ContactRecord c{};
  strcpy(c.phone_int, phone);
  strcpy(c.email, email);
  strcpy(c.firstname1, first);
  strcpy(c.lastname1, last);
  strcpy(c.gender, gender);
  return c;
}

class NotificationMailTest : public ::testing::Test {
 protected:
  // The runtime tables must exist before any send, because the mail code looks up contacts and
  // config rows. The request is zeroed so Version 0 and empty texts are the starting point.
  void SetUp() override {
    fixture::CreateRuntimeTables(host);
    memset(&request, 0, sizeof request);
  }
  // The caller number lives in the host context, which SendNotificationMail reads for the subject
  // and the caller row.
  void Caller(const char* number) { strcpy(host.ctx()->CallerNumber, number); }
  // Tests clear host.mails before a send they inspect, so this checks that exactly that one send
  // produced one mail.
  const fixture::MailRecord& Only() {
    EXPECT_EQ(1u, host.mails.size());
    return *host.mails.back();
  }
  // Matches by prefix, so "text/plain" finds "text/plain; charset=ISO-8859-1"; parts without data
  // (the multipart containers) are skipped. On no match it returns a marker text, so the
  // comparison fails with a readable value.
  std::string Body(const char* type) {
    for (const auto& p : Only().parts) {
      if (p.type.rfind(type, 0) == 0 && p.data) return *p.data;
    }
    return "(no part)";
  }
  // Builds the date row the mail is expected to carry: day, month and hour unpadded, minute padded
  // to two digits, e.g. hour 9 and minute 7 give "9:07 Uhr".
  static std::string DateRow(bool html) {
    ClockLocal t = ClockLocalTime(ClockNowSeconds());
    char v[64];
    snprintf(v, sizeof v, "%d.%d.%d, %d:%02d Uhr", t.day, t.month, t.year, t.hour, t.minute);
    return html ? "<tr><td class=\"label\">Datum/Uhrzeit:&nbsp;</td><td class=\"data\">" + std::string(v) + "</td></tr>"
                : "Datum/Uhrzeit:\n\t" + std::string(v) + "\n\n";
  }
  // Sends the worked example's voice mail (caller 0301234567, 15 seconds)
  // to mailbox while the clock's minute stays the same, trying again when it
  // turned; the date row of that minute in the html or the text form.
  std::string SendVoiceMailWithinAMinute(ContactRecord* mailbox, bool html) {
    Caller("0301234567");
    const char* files[] = {"/record/msg.mp3"};
    // The row is taken before and after the send; equal rows mean the mail was built within that
    // minute, so the returned row matches the body. Otherwise the send is repeated, up to three
    // times.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Drops the mail of a try whose minute turned, so Only() sees just the last one.
      host.mails.clear();
      const std::string before = DateRow(html);
      SendNotificationMail(host.ctx(), mailbox, 1, files, 1, nullptr, MailTypeVoice, 15);
      if (DateRow(html) == before) return before;
    }
    ADD_FAILURE() << "the minute turned during every try";
    return "";
  }
  fixture::SqliteHost host;
  // Handed to the mail code only where a test stores its address in host.ctx()->Request; otherwise
  // the context carries no request.
  RequestPacket request;
};

// Voice mail with one contact and one attachment; the last argument of SendNotificationMail is the
// duration in seconds here.
TEST_F(NotificationMailTest, WorkedExampleTextBodyByteForByte) {
  ContactRecord mailbox = Contact("200", "anna@example.org");
  const std::string date = SendVoiceMailWithinAMinute(&mailbox, false);
  const std::string expected =
      "Das Voicemail-System hat eine Sprachnachricht entgegengenommen.\n\n" + date +
      "Dauer:\n\t15 Sekunden\n\n"
      "Anrufernummer:\n\t0301234567\n\n"
      "Anschluss:\n\t200\n\n"
      "Die Sprachnachricht wurde als Dateianhang an diese Benachrichtigung angef\xFCgt. \n\n\n\n";
  const auto& m = Only();
  EXPECT_EQ("Anruf in Abwesenheit von 0301234567", m.subject);
  // The fixture records the header sender and recipient as "(null)"; the contact's address reaches
  // the mail only through sentTo.
  EXPECT_EQ("(null)", m.sender);
  EXPECT_EQ("(null)", m.recipient);
  EXPECT_EQ(expected, Body("text/plain"));
  std::vector<std::string> sent = {"anna@example.org"};
  EXPECT_EQ(sent, m.sentTo);
  // After sending, the mail is released and its Recipient pointer is left null.
  EXPECT_TRUE(m.freed);
  EXPECT_EQ(nullptr, m.msg.Recipient);
}

// Same send as the text test: the HTML body wraps the same rows in a table, and the subject
// reappears as the table's heading.
TEST_F(NotificationMailTest, WorkedExampleHtmlBody) {
  ContactRecord mailbox = Contact("200", "anna@example.org");
  const std::string date = SendVoiceMailWithinAMinute(&mailbox, true);
  std::string expected =
      "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=ISO-8859-1\">"
      "<meta name=\"viewport\" content=\"width=400;maximum-scale=1.0\"></head>"
      "<style type=\"text/css\">"
      "body {font-family:Verdana,sans-serif;font-size:12px;-webkit-text-size-adjust:none;} "
      ".label {white-space:nowrap;} .data {font-weight:bold;white-space:nowrap;} "
      ".preview {margin-left:16px;margin-bottom:16px;width:216px;height:auto;float:right;} "
      "@media screen and (max-device-width: 480px) {"
      ".preview {margin-left:16px;margin-bottom:16px;width:108px;height:auto;float:none;}}</style>"
      "<body><center><table width=\"100%\" cellpadding=\"6px\" style=\"background-color:#ebebfa\">"
      "<tr><td style=\"text-align:center;font-weight:bold;background-color:#f8f8f8\">"
      "Anruf in Abwesenheit von 0301234567</td></tr><tr><td valign=\"top\">"
      "Das Voicemail-System hat eine Sprachnachricht entgegengenommen.<br><br><table>" +
      date +
      "<tr><td class=\"label\">Dauer:&nbsp;</td><td class=\"data\">15 Sekunden</td></tr>"
      "<tr><td class=\"label\">Anrufernummer:&nbsp;</td><td class=\"data\">0301234567</td></tr>"
      "<tr><td class=\"label\">Anschluss:&nbsp;</td><td class=\"data\">200</td></tr>"
      "</table><br>"
      "Die Sprachnachricht wurde als Dateianhang an diese Benachrichtigung angef\xFCgt. "
      "<br></td></tr></table></center></body></html>";
  EXPECT_EQ(expected, Body("text/html"));
}

// The middle file entry is null and is skipped: three entries give two attachments. The same send
// runs once with a preview image and once without.
TEST_F(NotificationMailTest, PartTreeWithAndWithoutPreview) {
  ContactRecord mailbox = Contact("200", "anna@example.org");
  const char* files[] = {"/fax.in/a.pdf", nullptr, "/fax.in/a.tif"};
  SendNotificationMail(host.ctx(), &mailbox, 1, files, 3, "/fax.in/a.png", MailTypeFaxReceived, 1);
  SendNotificationMail(host.ctx(), &mailbox, 1, files, 3, nullptr, MailTypeFaxReceived, 1);
  ASSERT_EQ(2u, host.mails.size());
  // One line per part: "id<parent type kind" followed by the file path for parts with a kind,
  // "body" for text parts and "-" for containers.
  auto describe = [](const fixture::MailRecord& m) {
    std::string s;
    for (const auto& p : m.parts) {
      s += std::to_string(p.id) + "<" + std::to_string(p.parent) + " " + p.type + " " +
           std::to_string(p.kind) + (p.data ? (p.kind ? " " + *p.data : " body") : " -") + "\n";
    }
    return s;
  };
  // With a preview, the HTML body and the image (kind 13) sit in a multipart/related part under
  // the alternative; the files (kind 5) hang off the root mixed part.
  EXPECT_EQ("1<0 multipart/mixed 0 -\n"
            "2<0 multipart/alternative 0 -\n"
            "3<2 text/plain; charset=ISO-8859-1 0 body\n"
            "4<2 multipart/related 0 -\n"
            "5<4 text/html; charset=ISO-8859-1 0 body\n"
            "6<4 (null) 13 /fax.in/a.png\n"
            "7<0 (null) 5 /fax.in/a.pdf\n"
            "8<0 (null) 5 /fax.in/a.tif\n",
            describe(*host.mails[0]));
  // Without a preview there is no related part: the HTML body sits directly under the alternative,
  // and the ids of later parts shift down by two.
  EXPECT_EQ("1<0 multipart/mixed 0 -\n"
            "2<0 multipart/alternative 0 -\n"
            "3<2 text/plain; charset=ISO-8859-1 0 body\n"
            "4<2 text/html; charset=ISO-8859-1 0 body\n"
            "5<0 (null) 5 /fax.in/a.pdf\n"
            "6<0 (null) 5 /fax.in/a.tif\n",
            describe(*host.mails[1]));
  // parts[4] is id 5, the HTML inside the related part; it refers to the image by the preview's
  // file name as content id.
  std::string html = *host.mails[0]->parts[4].data;
  EXPECT_NE(std::string::npos,
            html.find("<br><br>   <img src=\"cid:a.png\" align=\"right\" class=\"preview\">\n<table>"));
}

// Type -2 trims and quotes the station id; -5 puts the context's called number ("12") after a
// fixed number; -3 shows the target name only with request Version 17 or more; -4 adds option
// markers (0x8 "Wird wiederholt", 0x10 "Letzter Versuch") only with Version 18. Zero attachments
// on a voice mail add "ohne Nachricht"; the positive reason code 0x3491 gets the voice subject.
TEST_F(NotificationMailTest, Subjects) {
  struct Case {
    int32_t type;
    const char* caller;
    const char* stationId;
    uint32_t version;
    const char* target;
    uint32_t options;
    int attachments;
    const char* subject;
  } cases[] = {
      {-2, "0301", "  FAX 1  ", 0, "", 0, 1, "Fax empfangen von 0301 ('FAX 1')"},
      {-2, "", "  FAX 1  ", 0, "", 0, 1, "Fax empfangen von 'FAX 1'"},
      {-2, "0301", "", 0, "", 0, 1, "Fax empfangen von 0301"},
      {-2, "", "", 0, "", 0, 1, "Fax empfangen"},
      {-5, "0301", "X", 0, "", 0, 1, "Ticket-Fax an MSN +49(7034)5518-12"},
      {-3, "0301", "", 17, "Meier", 0, 1, "Fax versandt an 0301 (Meier)"},
      {-3, "0301", "", 16, "Meier", 0, 1, "Fax versandt an 0301"},
      {-3, "0301", "", 17, "", 0, 1, "Fax versandt an 0301"},
      {-4, "0301", "", 18, "Meier", 0x18, 1, "Fax nicht versandt an 0301 (Meier) [Wird wiederholt]  [Letzter Versuch]"},
      {-4, "0301", "", 18, "", 0x10, 1, "Fax nicht versandt an 0301  [Letzter Versuch]"},
      {-4, "0301", "", 17, "", 0x18, 1, "Fax nicht versandt an 0301"},
      {-1, "0301", "", 0, "", 0, 1, "Anruf in Abwesenheit von 0301"},
      {-1, "0301", "", 0, "", 0, 0, "Anruf in Abwesenheit von 0301 ohne Nachricht"},
      {-1, "", "", 0, "", 0, 0, "Anruf in Abwesenheit ohne Nachricht"},
      {0x3491, "0301", "", 0, "", 0, 1, "Anruf in Abwesenheit von 0301"},
  };
  ContactRecord mailbox = Contact("200", "anna@example.org");
  strcpy(host.ctx()->CalledNumber, "12");
  for (const Case& c : cases) {
    host.mails.clear();
    Caller(c.caller);
    strcpy(host.ctx()->RemoteStationId, c.stationId);
    request.Version = c.version;
    strcpy(request.TargetName, c.target);
    request.Options = c.options;
    // Version 0 rows run with no request at all, which is how subjects without request data are
    // reached.
    host.ctx()->Request = c.version ? &request : nullptr;
    const char* files[] = {"/x/a.pdf"};
    SendNotificationMail(host.ctx(), &mailbox, 1, files, c.attachments, nullptr, c.type, 1);
    EXPECT_EQ(c.subject, Only().subject) << c.type << " " << c.caller;
  }
}

// The call started 42 seconds earlier, so the duration row is checked only for its leading "4",
// which also passes if a second ticks during the test. The last argument is the page count for fax
// types.
TEST_F(NotificationMailTest, ReceivedFaxRowsAndTicketBody) {
  ContactRecord box = Contact("209", "anna@example.org", "Anna", "Meier", "Frau");
  strcpy(host.ctx()->RemoteStationId, " +49 30 1234 ");
  host.ctx()->CallStartTime = static_cast<uint32_t>(ClockNowSeconds()) - 42;
  struct Case {
    int32_t type;
    int32_t pages;
    std::vector<std::string> present, absent;
  } cases[] = {
      {-2, 1, {"Dauer:\n\t4", "Umfang:\n\t1 Seite\n", "Senderkennung:\n\t+49 30 1234\n", "Faxanschluss:\n\t209\n\n"},
       {"Seiten", "(Anna"}},
      {-2, 2, {"Umfang:\n\t2 Seiten\n", "Das empfangene Fax wurde als Dateianhang"}, {}},
      {-2, 0, {"Senderkennung:\n"}, {"Dauer", "Umfang"}},
      {-5, 3, {"Der Faxserver hat ein Fax entgegengenommen.", "Umfang:\n\t3 Seiten\n", "Faxanschluss:"}, {}},
  };
  for (const Case& c : cases) {
    host.mails.clear();
    const char* files[] = {"/x/a.pdf"};
    SendNotificationMail(host.ctx(), &box, 1, files, 1, nullptr, c.type, c.pages);
    std::string text = Body("text/plain");
    for (const auto& s : c.present) EXPECT_NE(std::string::npos, text.find(s)) << s << "\n" << text;
    for (const auto& s : c.absent) EXPECT_EQ(std::string::npos, text.find(s)) << s << "\n" << text;
    // The caller number is empty in every case, so the row shows the placeholder text.
    EXPECT_NE(std::string::npos, text.find("Anrufernummer:\n\t<nicht \xFC" "bermittelt>\n\n")) << text;
  }
  // The mail code trims the station id in place in the context, not only in the mail.
  EXPECT_STREQ("+49 30 1234", host.ctx()->RemoteStationId);
}

TEST_F(NotificationMailTest, SentAndUnsentFaxAndReasons) {
  ContactRecord user = Contact("200", "anna@example.org", "Anna", "Meier", "Frau");
  Caller("0301");
  strcpy(host.ctx()->RemoteStationId, "REMOTE");
  request.Version = 18;
  strcpy(request.TargetName, "M\xFCller & <Co>");
  request.Options = 0x8;
  host.ctx()->Request = &request;
  const char* files[] = {"/x/a.pdf"};
  // For an unsent fax the last argument is a status code: 609 is turned into its text through
  // JobwireStatusText, and option 0x8 adds the sentence about a retry.
  SendNotificationMail(host.ctx(), &user, 1, files, 1, nullptr, MailTypeFaxNotSent, 609);
  std::string text = Body("text/plain");
  std::string html = Body("text/html");
  EXPECT_NE(std::string::npos, text.find("Der Faxserver konnte ein Fax nicht zustellen. Letzter Status: " +
                                         std::string(JobwireStatusText(609)) + ". Der Versandversuch wird wiederholt.\n\n"))
      << text;
  EXPECT_NE(std::string::npos, html.find("Letzter Status: <i>")) << html;
  EXPECT_NE(std::string::npos, text.find("Empf\xE4ngerkennung:\n\tREMOTE\n\nGegenstelle:\n\t0301\n\nEmpf\xE4nger:\n\tM\xFCller & <Co>\n\nBenutzer:\n\t200\n\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("Das nicht versandte Fax wurde als Dateianhang")) << text;
  // Outside values are text in the HTML body, never markup.
  EXPECT_NE(std::string::npos, html.find("<td class=\"data\">M\xFCller &amp; &lt;Co&gt;</td>")) << html;
  EXPECT_EQ(std::string::npos, html.find("<Co>")) << html;

  // A positive type is a reason code: each listed code adds its own sentence, and 0x3490 adds
  // none. The last argument is then the duration in seconds.
  struct Reason {
    int32_t reason;
    const char* sentence;
  } reasons[] = {
      {1, " Der entsprechende Teilnehmer war als abwesend markiert."},
      {2, " Die entsprechende Telefonnummer fehlt oder war nicht zugelassen."},
      {0x3481, " Die entsprechende Telefonnummer war unbekannt."},
      {0x3491, " Der entsprechende Anschluss war besetzt."},
      {0x3492, " Am entsprechenden Anschluss war kein Endger\xE4t vorhanden."},
      {0x34A2, " Es war momentan keine Leitung frei."},
      {0x3490, ""},
  };
  // Without a request the fax rows do not apply; these mails take the voice layout with the reason
  // sentence.
  host.ctx()->Request = nullptr;
  for (const Reason& r : reasons) {
    host.mails.clear();
    SendNotificationMail(host.ctx(), &user, 1, files, 1, nullptr, r.reason, 20);
    text = Body("text/plain");
    EXPECT_EQ(0u, text.find(std::string("Das Vermittlungssystem konnte einen Anruf nicht durchstellen und hat "
                                        "eine Sprachnachricht entgegengenommen.") +
                            r.sentence + "\n\n"))
        << text;
    // One contact and a reason: the mailbox row carries the name.
    EXPECT_NE(std::string::npos, text.find("Dauer:\n\t20 Sekunden\n\nAnrufernummer:\n\t0301\n\nAnschluss:\n\t200 (Anna Meier)\n\n"))
        << text;
  }
}

// The address fields are split at ';' and ',', spaces are trimmed and a quoted part stays one
// address even with a comma inside. Texts that fail IsMailAddress (printer name, share path, two
// '@', empty after the final comma) are skipped. A repeat differing only in case is dropped,
// keeping the first spelling.
TEST_F(NotificationMailTest, RecipientsAreMailAddressesOnceEach) {
  ContactRecord two[2] = {
      Contact("200", " Anna@Example.org ; HP LaserJet;\\\\server\\share,\"x,y@a.de\""),
      Contact("201", "anna@example.ORG,bob@example.org,a@b@c.de,"),
  };
  // No files and count 0: the body says no message was left and lists the recipients.
  SendNotificationMail(host.ctx(), two, 2, nullptr, 0, nullptr, MailTypeVoice, 0);
  std::vector<std::string> expected = {"Anna@Example.org", "x,y@a.de", "bob@example.org"};
  EXPECT_EQ(expected, Only().sentTo);
  std::string text = Body("text/plain");
  EXPECT_NE(std::string::npos,
            text.find("Der Anrufer hat keine Nachricht hinterlassen. Diese Benachrichtigung wurde an die "
                      "folgenden Empf\xE4nger verschickt:\n\n\tAnna@Example.org\n\tx,y@a.de\n\tbob@example.org\n\n\n\n\n"))
      << text;
  std::string html = Body("text/html");
  EXPECT_NE(std::string::npos,
            html.find("<ul><li><i>Anna@Example.org</i></li><li><i>x,y@a.de</i></li><li><i>bob@example.org</i></li>"
                      "</ul><br></td></tr></table>"))
      << html;
}

// No usable address, a null contact array or a count of 0 each end the call before any mail is
// built and before any SQL statement runs.
TEST_F(NotificationMailTest, NothingWithoutContactsOrAddresses) {
  ContactRecord noMail = Contact("200", "HP LaserJet;/srv/fax");
  SendNotificationMail(host.ctx(), &noMail, 1, nullptr, 0, nullptr, MailTypeVoice, 5);
  SendNotificationMail(host.ctx(), nullptr, 1, nullptr, 0, nullptr, MailTypeVoice, 5);
  ContactRecord ok = Contact("200", "a@b.de");
  SendNotificationMail(host.ctx(), &ok, 0, nullptr, 0, nullptr, MailTypeVoice, 5);
  EXPECT_TRUE(host.mails.empty());
  EXPECT_TRUE(host.statements.empty());
}

TEST_F(NotificationMailTest, KnownCallerNameSystemNameAndSignature) {
  // One used contact matches the caller number: its name is shown with both last names joined by
  // '-'. The system name and the HTML signature come from the config table.
  host.Sql("INSERT INTO contact (contactid, firstname1, lastname1, lastname2, gender, phone_int, used)"
           " VALUES ('c9', 'Udo', 'Meier', 'Schulz', 'Herr', '0301', 'yes');"
           "INSERT INTO config VALUES ('', 'textSystemName', '  Kanzlei <Meier>  ');"
           "INSERT INTO config VALUES ('', 'editSignature', ' <p>Gr&uuml;&szlig;e<br>Ihr Team ');");
  Caller("0301");
  ContactRecord box = Contact("200", "a@b.de");
  SendNotificationMail(host.ctx(), &box, 1, nullptr, 0, nullptr, MailTypeVoice, 0);
  std::string text = Body("text/plain");
  std::string html = Body("text/html");
  // The system name is trimmed and replaces the usual opening; in the HTML body it is escaped.
  EXPECT_EQ(0u, text.find("Kanzlei <Meier> hat einen Anruf entgegengenommen.\n\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Anrufernummer:\n\t0301 (Udo Meier-Schulz)\n\n")) << text;
  // The plain body gets the signature after a "---" line, passed through HtmlToText: <p> becomes a
  // newline and the entities become single Latin-1 bytes.
  EXPECT_NE(std::string::npos, text.find("hinterlassen. \n\n---\n\nGr\xFC\xDF" "e\nIhr Team\n\n")) << text;
  EXPECT_NE(std::string::npos, html.find("Kanzlei &lt;Meier&gt; hat einen")) << html;
  // The HTML body takes the signature as markup, trimmed but not escaped.
  EXPECT_NE(std::string::npos,
            html.find("<tr><td style=\"font-size:10px;text-align:justify;background-color:#f8f8f8\">"
                      "<p>Gr&uuml;&szlig;e<br>Ihr Team</td></tr></table></center></body></html>"))
      << html;
  // Two matching contacts: no name.
  host.Sql("INSERT INTO contact (contactid, firstname1, phone_int, used) VALUES ('c8', 'Eva', '0301', 'yes')");
  host.mails.clear();
  SendNotificationMail(host.ctx(), &box, 1, nullptr, 0, nullptr, MailTypeVoice, 0);
  EXPECT_NE(std::string::npos, Body("text/plain").find("Anrufernummer:\n\t0301\n\n"));
}

// Each address is about 55 characters, so 256 of them exceed the 8191 characters that a body
// keeps.
TEST_F(NotificationMailTest, BodiesAreCutAtTheirBufferWhichAPreviewEnlarges) {
  // 64 contacts with four long addresses each: the recipient list alone
  // outgrows the body buffer.
  std::vector<ContactRecord> many;
  for (int i = 0; i < 64; ++i) {
    std::string email;
    for (int k = 0; k < 4; ++k) {
      char addr[64];
      snprintf(addr, sizeof addr, "%s%02d%d@example.org", std::string(40, 'a' + k).c_str(), i, k);
      email += std::string(email.empty() ? "" : ",") + addr;
    }
    many.push_back(Contact("200", email.c_str()));
  }
  const char* tmp = getenv("TMPDIR");
  std::string preview = std::string(tmp ? tmp : "/tmp") + "/preview.png";
  FILE* f = fopen(preview.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  std::string bytes(3000, 'p');
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  // Same contacts, once without and once with a 3000-byte preview; no file attachments in either.
  SendNotificationMail(host.ctx(), many.data(), 64, nullptr, 0, nullptr, MailTypeVoice, 0);
  SendNotificationMail(host.ctx(), many.data(), 64, nullptr, 0, preview.c_str(), MailTypeVoice, 0);
  ASSERT_EQ(2u, host.mails.size());
  EXPECT_EQ(256u, host.mails[0]->sentTo.size());  // every address still gets the mail
  // Without a preview parts[2] is the text body and parts[3] the HTML body, and both are cut to
  // the same length.
  EXPECT_EQ(8191u, host.mails[0]->parts[2].data->size());
  EXPECT_EQ(8191u, host.mails[0]->parts[3].data->size());
  // The preview raises the limit by four thirds of its file size: 8224 + 4 * 3000 / 3 - 1 = 12223
  // characters per body.
  size_t enlarged = 8224 + 4 * 3000 / 3 - 1;
  EXPECT_EQ(enlarged, host.mails[1]->parts[2].data->size());  // text
  EXPECT_EQ(enlarged, host.mails[1]->parts[4].data->size());  // HTML inside the related part
  remove(preview.c_str());
}

// Works in place: <p> and <br> (any case) become a newline, other tags and <br/> vanish, runs of
// spaces become one, leading spaces go, tabs and CR LF stay. Decimal entities below 256 become one
// byte; others, hex forms and unknown names are dropped up to the ';'. An unterminated tag drops
// the rest, and a lone '&' at the end is dropped.
TEST(HtmlToText, Quirks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<P>Gr&uuml;&szlig;e<br>Welt", "\nGr\xFC\xDF" "e\nWelt"},
      {"&#65;&#300;x", "Ax"},
      {"a   b", "a b"},
      {"a<br/>b", "ab"},
      {"a < b", "a < b"},
      {"a</b>c", "ac"},
      {"  lead", "lead"},
      {"tab\t\tkeep\r\n", "tab\t\tkeep\r\n"},
      {"&nbsp;&euro;&Yuml;&copy;", "\xA0\x80\x9F\xA9"},
      {"&laquo;x&yuml;y", "xy"},          // not in the table: dropped up to the ";"
      {"&amp", "&"},                       // no ";" needed
      {"&notin;", "\xAC"},                 // first name the text begins with
      {"&#  66;&#-1;&#+67;", "BC"},
      {"&#x41;z", "z"},
      {"a &unknown text; b", "a b"},
      {"cut <b unterminated", "cut "},
      {"x &", "x "},
      {"<p class=\"x\">y", "y"},
      {"<BR>", "\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Copies the terminator too, since the conversion writes into the buffer it is given.
    std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
    HtmlToText(buf.data());
    EXPECT_STREQ(c.out, buf.data()) << c.in;
    // The output never grows, which is what lets the conversion run in the input's own buffer.
    EXPECT_LE(strlen(buf.data()), strlen(c.in));
  }
  // A null text is accepted and nothing is done.
  HtmlToText(nullptr);
}

// Names are indexed by code minus 160; laquo (171) is null and skipped, and the loop stops at 254,
// so yuml is the second name left out.
TEST(HtmlToText, EveryLatin1EntityButTwo) {
  // Every name of 160..254 except laquo maps to its code.
  const char* names[] = {"nbsp", "iexcl", "cent", "pound", "curren", "yen", "brvbar", "sect", "uml", "copy",
                         "ordf", nullptr, "not", "shy", "reg", "macr", "deg", "plusmn", "sup2", "sup3",
                         "acute", "micro", "para", "middot", "cedil", "sup1", "ordm", "raquo", "frac14",
                         "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc", "Atilde", "Auml",
                         "Aring", "AElig", "Ccedil", "Egrave", "Eacute", "Ecirc", "Euml", "Igrave",
                         "Iacute", "Icirc", "Iuml", "ETH", "Ntilde", "Ograve", "Oacute", "Ocirc", "Otilde",
                         "Ouml", "times", "Oslash", "Ugrave", "Uacute", "Ucirc", "Uuml", "Yacute", "THORN",
                         "szlig", "agrave", "aacute", "acirc", "atilde", "auml", "aring", "aelig", "ccedil",
                         "egrave", "eacute", "ecirc", "euml", "igrave", "iacute", "icirc", "iuml", "eth",
                         "ntilde", "ograve", "oacute", "ocirc", "otilde", "ouml", "divide", "oslash",
                         "ugrave", "uacute", "ucirc", "uuml", "yacute", "thorn"};
  for (int code = 160; code <= 254; ++code) {
    const char* name = names[code - 160];
    if (!name) continue;
    std::string in = std::string("&") + name + ";";
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back(0);
    HtmlToText(buf.data());
    // Each named entity must become exactly one byte, the code of its slot.
    EXPECT_EQ(1u, strlen(buf.data())) << name;
    EXPECT_EQ(code, static_cast<unsigned char>(buf[0])) << name;
  }
}

// One '@' and a '.' anywhere in the text pass; no '@', a second '@' or no dot fail, as do empty
// text and null.
TEST(IsMailAddress, Forms) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"a@b.de", 1},     {"a.b@c", 1},    {"a@bde", 0}, {"a@b@c.de", 0},
               {"\\\\srv\\fax.x", 0}, {"HP LaserJet", 0}, {"", 0},    {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.expected, IsMailAddress(c.text)) << (c.text ? c.text : "NULL");
}

}  // namespace

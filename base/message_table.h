// The event-log catalogue: the categories and event messages of the event
// source KOVATEL in German and English. notecat carries this table as its
// message table; the base library's event reporting formats the events it
// writes with the same texts.
#pragma once
#include <cstdint>

// Language identifiers of the two texts of each message.
constexpr uint16_t NOTECAT_LANG_GERMAN = 0x0407;   // German (Germany)
constexpr uint16_t NOTECAT_LANG_ENGLISH = 0x0409;  // English (United States)

// Severity in the top two bits, facility in bits 16-27, code in the low 16.
constexpr uint32_t NotecatMessageId(uint32_t severity, uint32_t facility, uint32_t code) {
  return (severity << 30) | (facility << 16) | code;
}

constexpr uint32_t NOTECAT_SEVERITY_SUCCESS = 0;
constexpr uint32_t NOTECAT_SEVERITY_INFORMATIONAL = 1;
constexpr uint32_t NOTECAT_SEVERITY_WARNING = 2;
constexpr uint32_t NOTECAT_SEVERITY_ERROR = 3;
constexpr uint32_t NOTECAT_FACILITY_EVENT = 2;

// The event the text log reports when it cannot write its file.
constexpr uint32_t NOTECAT_EVENT_LOGFILE_ERROR = 0xC00203F5;  // 1013
constexpr uint16_t NOTECAT_CATEGORY_GENERIC = 4;
constexpr uint16_t NOTECAT_CATEGORY_COUNT = 4;

struct NotecatMessage {
  uint32_t id;
  const char16_t* english;  // each text ends with "\r\n"; %1 is the insertion string
  const char16_t* german;
};

inline constexpr NotecatMessage kNotecatMessages[] = {
    // Categories (severity 0, facility 0).
    {1, u"Server\r\n", u"Server\r\n"},
    {2, u"Watch\r\n", u"Watch\r\n"},
    {3, u"Client\r\n", u"Client\r\n"},
    {4, u"Generic\r\n", u"Allgemein\r\n"},
    // Events (facility 2).
    {0x400203E8, u"The KOVAWatch service was started.\r\n",
     u"Der Dienst KOVAWatch wurde gestartet.\r\n"},
    {0x400203E9, u"The KOVAWatch service was stopped.\r\n",
     u"Der Dienst KOVAWatch wurde beendet.\r\n"},
    {0x400203EA, u"The KOVA server was started:%1\r\n", u"Der KOVA-Server wurde gestartet:%1\r\n"},
    {0x400203EB, u"The KOVA server was stopped.\r\n", u"Der KOVA-Server wurde beendet.\r\n"},
    {0x400203EC, u"The KOVA server was stopped for restart.\r\n",
     u"Der KOVA-Server wurde beendet um neu gestartet zu werden.\r\n"},
    {0xC00203F2, u"Creation of a process in the context of another user has failed: %1\r\n",
     u"Der Start eines Prozesses im Kontext eines anderen Benutzers ist fehlgeschlagen: %1\r\n"},
    {0x800203F3, u"A login with the given user data has failed: %1\r\n",
     u"Eine Anmeldung mit den angegebenen Benutzerdaten ist gescheitert: %1\r\n"},
    {NOTECAT_EVENT_LOGFILE_ERROR, u"Error writing logfile:%1\r\n",
     u"Fehler beim Schreiben der Logdatei:%1\r\n"},
};

// The text of a message in a language, null when the table has none.
constexpr const char16_t* NotecatFindMessage(uint32_t id, uint16_t language) {
  for (const auto& m : kNotecatMessages) {
    if (m.id == id) {
      if (language == NOTECAT_LANG_ENGLISH) return m.english;
      if (language == NOTECAT_LANG_GERMAN) return m.german;
      return nullptr;
    }
  }
  return nullptr;
}

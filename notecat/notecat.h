// notecat: the library that carries the event-log catalogue of the source
// KOVATEL and registers the source.
#pragma once
#include <cstdint>

extern "C" {
// Registers the event source KOVATEL with messageFile as its message and
// category file, unless the source is registered already (an existing
// registration is never changed). 1 when the registration exists or was
// made, 0 when making it failed (logged; nothing half-written stays).
int InitEventSource(const char* messageFile);
// The message table: the text of a message or category in a language
// (0x0407 German, 0x0409 English), ending with "\r\n"; null when the table
// has none.
const char16_t* NotecatMessageText(uint32_t messageId, uint32_t languageId);
}

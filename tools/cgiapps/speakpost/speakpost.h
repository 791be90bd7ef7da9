// speakpost: the CGI program that turns a text into a spoken voice message.
// The web server passes "text", "KVP_FILENAME" and "dest" in the
// environment; the text is spoken by the TTS adapter that the profile names
// (tts.dll), trimmed of its silence and written to "dest" as raw 8 kHz
// 16-bit linear sound. The speech's temporary file and the message are made
// in a private work folder beside "dest", which goes at the end of the run;
// the message is renamed into place (cgiinput.h). The reply is one short text on standard output with
// no line end; the exit code is always 0.
#pragma once

// Loads the TTS adapter and starts it, once per process: 1 at once when it
// is loaded already, else the result of its TtsInit, or 0 with the reason
// in the adapter error text (TtsAdapterError) when it could not be loaded.
int LoadTtsAdapter();
// The reason of the last failed LoadTtsAdapter (empty when TtsInit itself
// said no).
const char* TtsAdapterError();
// Calls TtsClose when it was found and unloads the adapter.
void UnloadTtsAdapter();
// Writes text to standard output as it is; the printf result.
int PrintText(const char* text);

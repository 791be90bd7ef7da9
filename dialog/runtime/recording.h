// Voice-message recording and the call log (table logfile).
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "host_interface.h"

struct ContactRecord;

// Bounds of a voice-message recording in seconds, process-wide. The plug-in
// sets them before it records (every dialog writes the same values); they
// are 0 until set, and a timeout of 0 records nothing.
struct RecorderLimitsValues {
  std::atomic<int32_t> timeout{0};     // silence that ends the recording at the start
  std::atomic<int32_t> endTimeout{0};  // silence that ends it after the first timeout seconds
  std::atomic<int32_t> maxTime{0};     // longest recording
};
extern RecorderLimitsValues RecorderLimits;

// What RecordCaller took: the file the host wrote and how the recording ended.
struct RecordedTake {
  std::string path;             // the file the host wrote; "" when there is none of ours
  bool refused = false;         // the start was judged refused (logged)
  bool reachedLongest = false;  // the recording ran until the longest time cut it
};

// Records the caller into fileName (a plain file name) below "/record/" and
// thanks them. The recording ends with the call, after longestSeconds, or on
// silence: at first a silence of RecorderLimits.timeout seconds, once that
// time has passed one of endTimeout seconds (a timeout of 0 ends it at once).
// A start judged refused ends the wait at once (nothing would ever count its
// silence) and is stopped all the same: the host refused, or it names a file
// other than the whole path the virtual path gives (one left from a failed
// start, or one in another folder), which the caller must not touch.
RecordedTake RecordCaller(DialogContext* ctx, const char* fileName, int32_t longestSeconds);

// Inserts (sortid 0) or updates (any other sortid) one call-log row. contact
// may be NULL; result and fileName (a file name with its extension) may be
// NULL; anonymous writes the userid "0". Returns the row's sortid: the given
// one when updating, the new one when inserting (also when the write failed).
uint32_t LogfileWrite(DialogContext* ctx, uint32_t sortid, const ContactRecord* contact,
                      const char* result, const char* fileName, int anonymous);

// A call-log result text: prefix, and when fmt is not empty ": " and the
// printf-formatted message (at most 1023 bytes of it), the whole cut to
// 1023 bytes.
std::string LogfileResultText(const char* prefix, const char* fmt, va_list ap);

// A new call-log sortid: eight hex digits of the bitwise NOT of the time, so
// that ascending order is newest first. Values are issued through a sequence
// shared by every process on this machine (a state file under a lock in the
// product folder), so no two rows get the same one: each value is the
// smaller of ~now and the last value minus one.
uint32_t LogfileNextSortId();

// Records one message for contacts[0..count-1] (at least one record; the
// first one's phone_int names the file), trims it, stores the MP3 and A-law
// WAV copies, writes one call-log row per contact (the row `sortid` for the
// first one, when nonzero), notifies, mails the contacts with mail type
// `reason` and runs the daily clean-up check. The rows name and the mail
// carries the MP3, else the WAV, else (neither could be written, each
// failure logged with its cause) the raw recording itself.
void RecordVoiceMessage(DialogContext* ctx, uint32_t sortid, ContactRecord* contacts, int count,
                        int reason);

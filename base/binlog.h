// Binary record log: fixed binary records, each stamped with the local time
// in milliseconds, appended to "<executable>.binlog" in the log folder.
//
// Producers only queue records; an idle writer thread (every 100 ms) or
// BinlogFlush, which LogFlush calls, appends them. The file is the records
// back to back without a header; all numbers little-endian. Each drain
// appends its records with one write under the file's lock, so the records
// of several processes never interleave, and a write cut short (a full disk,
// a file size limit) is cut back to its last whole record, the rest staying
// queued. No write goes past the process's file size limit, so SIGXFSZ at
// its default action never ends the process in the middle of a record. The
// file is opened only as a regular file, never through a link
// (PlatformOpenLogFile), and its folder is made again when it has gone. At
// the end of the process, the records that never reached the file are
// counted in a warning line of the text log.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// The 8 bytes in front of every record.
struct BinlogHeader {
  uint8_t time[6];  // milliseconds since 1970-01-01 00:00 of the local clock, 48 bits
  uint16_t length;  // the whole record's size in bytes, header included
};

// A single 32-bit value.
struct BinlogValueRecord {
  BinlogHeader header;  // length 12
  int32_t value;
};

// Five texts one after another, each with its terminating 0 byte (an absent
// or empty text is a single 0 byte); bytes from used on carry no meaning.
struct BinlogTextArea {
  uint16_t used;
  char text[512];
};

// Three values and five short texts.
struct BinlogEntryRecord {
  BinlogHeader header;  // length 534
  int32_t a;
  int32_t b;
  int32_t c;
  BinlogTextArea area;
};
#pragma pack(pop)

static_assert(sizeof(BinlogHeader) == 8);
static_assert(sizeof(BinlogValueRecord) == 12);
static_assert(offsetof(BinlogEntryRecord, a) == 8);
static_assert(offsetof(BinlogEntryRecord, b) == 12);
static_assert(offsetof(BinlogEntryRecord, c) == 16);
static_assert(offsetof(BinlogEntryRecord, area) + offsetof(BinlogTextArea, used) == 20);
static_assert(offsetof(BinlogEntryRecord, area) + offsetof(BinlogTextArea, text) == 22);
static_assert(sizeof(BinlogEntryRecord) == 534);

// The five texts of an entry, taken in order; any may be null.
struct BinlogTexts {
  const char* text[5];
};

// Most bytes of records that wait for a drain; a record queued beyond them is
// dropped, so a file that cannot be opened for long does not eat the memory.
constexpr size_t BINLOG_QUEUE_BYTES = 8u << 20;

// Stamps the header's time field (keeping the length the caller has set),
// sets up the file path and the writer thread at the first call of the
// process, and queues a copy of the record's length bytes. 1 when queued; 0
// for a null record, a length below 8, or a full queue.
int BinlogWrite(void* record);
// Builds and queues a value record. 1 / 0 as BinlogWrite.
int BinlogWriteInt(int32_t value);
// Builds and queues an entry record of a, b, c and the five texts (texts may
// be null: five empty texts). Texts that together need more than the 512
// bytes of the area are cut so that every text keeps its 0 byte. 1 / 0 as
// BinlogWrite.
int BinlogWriteEntry(int32_t a, int32_t b, int32_t c, const BinlogTexts* texts);
// Appends a text with its 0 byte at position used of the area and advances
// used. 1; 0 when it does not fit whole: then as much of the text as fits
// is appended, cut, with its 0 byte (nothing when the area is full).
int BinlogAppendText(BinlogTextArea* area, const char* text);
// Appends a single 0 byte (an empty text). 1; 0 when the area is full.
int BinlogAppendEmpty(BinlogTextArea* area);
// Writes every queued record in the calling thread; nothing before the
// process's first record.
void BinlogFlush();
// The folder of the file, with its trailing "/": the product's log folder,
// else "log/" beside the executable, else the account's own folder below the
// temp folder (PlatformOwnTempFolder; folders created when missing). 1, or
// 0 when there is none or it does not fit (buf then empty).
int BinlogGetFolder(char* buf, size_t size);
// The folder followed by name, or, for name null, by the executable's name
// with the extension ".binlog". 1, or 0 when there is no folder or it does
// not fit (buf then empty).
int BinlogGetFilePath(char* buf, size_t size, const char* name);
// Body of the writer thread: drains the queue every 100 ms, for ever.
uint32_t BinlogWriterThread(void* unused);
// The local clock reading, in milliseconds since 1970-01-01 00:00 local time,
// of the instant unixMs (milliseconds since 1970-01-01 00:00 UTC).
int64_t BinlogLocalTimeMs(int64_t unixMs);

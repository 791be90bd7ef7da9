// Job status vocabulary shared by network requests and fax jobs: the
// three-digit status codes with their German texts and English phrases, the
// retry classes of queued faxes, the German service names, the jobwire log,
// the request-id counter and the apostrophe sanitiser for request texts.
#pragma once
#include <cstdint>

struct RequestPacket;

// A JobwireStatus is a signed 32-bit code; the hundreds give the class
// (1xx working, 2xx done/queued/answered, 3xx not modified, 4xx refused,
// 5xx server failure, 6xx call or transmission failure).
typedef int32_t JobwireStatus;

enum : int32_t {
  JOBWIRE_CONTINUE = 100,
  JOBWIRE_DIALING = 101,
  JOBWIRE_ANSWERED = 102,
  JOBWIRE_TRANSMITTING = 103,
  JOBWIRE_RECEIVING = 104,
  JOBWIRE_PROCEEDING = 105,
  JOBWIRE_PREPARING = 106,
  JOBWIRE_CALLING = 107,
  JOBWIRE_CONNECTING = 108,
  JOBWIRE_SENDING = 120,
  JOBWIRE_OK = 200,
  JOBWIRE_USER_ABORT = 201,
  JOBWIRE_INACTIVE = 202,
  JOBWIRE_JOB_QUEUED = 210,
  JOBWIRE_JOB_INFO = 211,
  JOBWIRE_JOB_CANCEL_REQUESTED = 212,
  JOBWIRE_PASSED_ON = 220,
  JOBWIRE_NOT_MODIFIED = 304,
  JOBWIRE_BAD_REQUEST = 400,
  JOBWIRE_AUTH_REQUIRED = 401,
  JOBWIRE_FORBIDDEN = 403,
  JOBWIRE_NOT_FOUND = 404,
  JOBWIRE_METHOD_NOT_ALLOWED = 405,
  JOBWIRE_NOT_ACCEPTABLE = 406,
  JOBWIRE_REQUEST_TIMEOUT = 408,
  JOBWIRE_SERVER_ERROR = 500,
  JOBWIRE_NOT_IMPLEMENTED = 501,
  JOBWIRE_SERVICE_UNAVAILABLE = 503,
  JOBWIRE_VERSION_NOT_SUPPORTED = 505,
  JOBWIRE_CALL_ERROR = 600,
  JOBWIRE_LINE_UNAVAILABLE = 601,
  JOBWIRE_BUSY = 602,
  JOBWIRE_NO_ANSWER = 603,
  JOBWIRE_BAD_ADDRESS = 604,
  JOBWIRE_NO_DIALTONE = 605,
  JOBWIRE_DISCONNECTED = 606,
  JOBWIRE_NOT_COMPATIBLE = 607,
  JOBWIRE_NOT_CONNECTED = 608,
  JOBWIRE_SERVER_CONNECTION_ERROR = 609,
  JOBWIRE_NO_CALLBACK_NUMBER = 610,
  JOBWIRE_BAD_INPUT = 611,
  JOBWIRE_ABORT_DURING_TRANSFER = 612,
  JOBWIRE_HANDOVER_ERROR = 613,
};

// German text of a code (ISO-8859-1 bytes, as the notification mails send
// them); "Unbekannt" for a code without one. Static text.
const char* JobwireStatusText(JobwireStatus code);

// English phrase of a code; "Unknown" for a code without one. Static text.
const char* JobwireStatusPhrase(JobwireStatus code);

// 1 for the codes after which a queued fax is tried again (503, 600, 601,
// 602, 603, 606, 609), else 0.
int JobwireStatusIsRetryable(JobwireStatus code);

// 1 for 601 and 503 (no line was free: the try does not count and is
// repeated at once), else 0.
int JobwireStatusIsNoLine(JobwireStatus code);

// German name of a request service kind (0 "", 1 "Statusabfrage",
// 100 "Unbekannter Dienst", 101 "Faxversand", 102 "Redialer", else
// "Unbekannt"). Static text.
const char* JobwireServiceName(int kind);

// Next request id of the process: 0x10000 on the first call, then counting
// up to 0x1FFFF and wrapping to 0x10000. Safe from any thread.
uint32_t JobwireNextId();

// Appends "[dd.mm.yyyy hh:mm:ss] message\n" to jobwire.log in the log folder;
// the message is cut to 1022 characters. Writes nothing when the file cannot
// be opened, or is not a regular file of a single name (PlatformOpenLogFile).
void JobwireLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces every apostrophe by a backquote in the fifteen client texts of the
// packet (content type, source id, target id, user, password, email, client,
// client id, source name, target name, guid, tsid and the three account
// texts), each read no further than its field's width. Clip is left alone.
void JobwireQuoteFields(RequestPacket* packet);

// Replaces every apostrophe by a backquote in text, in place; returns a
// pointer to its terminating zero.
char* JobwireQuoteText(char* text);

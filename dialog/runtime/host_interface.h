// The contract between the dialog manager (the host) and a dialog plug-in:
// the per-call record DialogContext with its call data and host functions at
// fixed byte offsets, the host's mail object, the CallReason values and the
// three exports every plug-in carries.
//
// The record is exchanged with the host as raw memory, so every field keeps
// its place in the host's layout; the gaps belong to the host. The offsets in
// the comments are those of the 32-bit layout (checked under __i386__); on
// x86-64 a pointer takes 8 bytes, so offsets behind a pointer differ.
#pragma once
#include <cstddef>
#include <cstdint>

struct RequestPacket;   // request_packet.h
struct FaxReportInfo;   // faxdoc's transmission report
struct DialogContext;

// The host's mail object. Only Recipient and Subject are the plug-ins'
// business; the rest of the object is the host's.
struct MailMessage {
  uint32_t HostData;        // the host's
  const char* Recipient;    // written by the plug-in before each MailSend
  const char* Subject;      // the subject given to MailCreate
};
#if defined(__i386__)
static_assert(offsetof(MailMessage, Recipient) == 4);
static_assert(offsetof(MailMessage, Subject) == 8);
#endif

extern "C" {
typedef int (*HostDeclareVersionFn)(DialogContext* ctx, int version, int size);
typedef int (*HostHangUpFn)(DialogContext* ctx);
typedef int (*HostODBCQueryFn)(DialogContext* ctx, const char* sql);
typedef int (*HostODBCExecFn)(DialogContext* ctx, const char* sql);
typedef int (*HostODBCCloseFn)(int handle);
typedef const char* (*HostODBCGetFieldFn)(int handle, const char* column);
typedef int (*HostODBCGetIntFn)(int handle, const char* column);
typedef uint32_t (*HostODBCGetTimeFn)(int handle, const char* column);
typedef int (*HostODBCFetchFn)(int handle);
typedef int (*HostPlayTextFn)(DialogContext* ctx, const char* item);
typedef int (*HostSetVolumeFn)(DialogContext* ctx, int percent);
typedef int (*HostWaitPlayEndFn)(DialogContext* ctx);
typedef int (*HostRecordStartFn)(DialogContext* ctx, const char* virtualPath, int reserved);
typedef int (*HostRecordStopFn)(DialogContext* ctx);
typedef int (*HostGetDigitFn)(DialogContext* ctx, int timeoutMs);
typedef int (*HostClearDigitsFn)(DialogContext* ctx);
typedef int (*HostMakeCallFn)(DialogContext* ctx, int reserved1, const char* number, int reserved2);
typedef int (*HostConnectToFn)(DialogContext* ctx, const char* number, int reserved,
                               int setupTimeoutSec);
typedef int (*HostRejectCallFn)(DialogContext* ctx);
typedef MailMessage* (*HostMailCreateFn)(const char* sender, const char* recipient,
                                         const char* subject);
typedef int (*HostMailSendFn)(MailMessage* mail, int reserved1, int reserved2);
typedef int (*HostMailAddPartFn)(MailMessage* mail, int parentPart, const char* contentType,
                                 const char* data, int kind);
typedef int (*HostMailFreeFn)(MailMessage* mail);
typedef int (*HostFaxConvertReceivedFn)(uint32_t faxHandle, const char* path, int formats,
                                        int* pageCount);
typedef int (*HostFaxConvertDocumentFn)(const void* data, uint32_t size, const char* path,
                                        int formats, int* pageCount);
typedef int (*HostFaxCreateReportFn)(FaxReportInfo* info, const void* data, uint32_t size,
                                     const char* path);
typedef int (*HostFaxPrintReceivedFn)(uint32_t faxHandle, const char* printer,
                                      const char* documentName);
typedef int (*HostSendFaxFn)(DialogContext* ctx, const char* number, int reserved,
                             RequestPacket* packet);
typedef void* (*HostAllocFn)(uint32_t size);
typedef char* (*HostStrDupFn)(const char* text);
typedef int (*HostSubmitRequestFn)(const char* origin, const char* pluginFile,
                                   RequestPacket* packet);
// 0 when the attribute is not there; a host sets errno to EIO on a 0 when
// the directory itself failed.
typedef int (*HostDirGetAttributeFn)(DialogContext* ctx, const char* sid, const char* attribute,
                                     char* out, int outSize);
typedef int (*HostDirSearchFn)(DialogContext* ctx, char* slots, int mostSlots,
                               const char* attribute, const char* value);
typedef int (*HostDirOpenFn)(DialogContext* ctx);
}

// Width of one SID slot written by DirSearch.
constexpr int kDirSidSlotSize = 84;

// Mail part kinds of MailAddPart.
enum MailPartKind : int {
  MAILPART_TEXT = 0,     // data is a text body; NULL for a multipart container
  MAILPART_FILE = 5,     // data is the path of a file to attach
  MAILPART_INLINE = 13,  // path of a file attached inline, referenced as "cid:" + file name
};

// Document bits of the fax conversions.
enum FaxDocBits : int {
  FAXDOC_RAW = 0x1,
  FAXDOC_PDF = 0x2,
  FAXDOC_TIF = 0x4,
  FAXDOC_PNG = 0x8,
};

constexpr int kDialogInterfaceVersion = 25;

struct DialogContext {
  void* HostSlot0;                    // 0    the host's (the stand-in keeps its dialog here)
  uint32_t HostSlot4;                 // 4    the host's
  HostDeclareVersionFn DeclareVersion;  // 8
  uint32_t HostSlot12;                // 12
  int32_t HangupFlag;                 // 16   nonzero once the call has ended
  uint32_t HostSlot20;                // 20
  uint32_t CallStartTime;             // 24   Unix seconds
  uint32_t AliveTime;                 // 28   stored by the plug-in in long waits
  uint8_t HostArea32[272];            // 32
  char DialogName[392];               // 304
  uint32_t FaxHandle;                 // 696
  uint8_t HostArea700[8];             // 700
  uint32_t HostFlags;                 // 708
  uint8_t HostArea712[140];           // 712
  char RecordFile[260];               // 852
  int32_t ConnectAbort;               // 1112
  uint32_t HostSlot1116;              // 1116
  uint32_t CallResult;                // 1120  CallReason
  int32_t CallKind;                   // 1124  1 voice call on a fax number, 3 fax call
  uint32_t HostSlot1128;              // 1128
  uint16_t FaxInfo0;                  // 1132  rate in bit/s
  uint16_t FaxInfo1;                  // 1134  nonzero = fine resolution
  uint16_t FaxInfo2;                  // 1136  format
  uint16_t FaxInfo3;                  // 1138  pages
  uint8_t HostArea1140[8];            // 1140
  uint32_t ConnectResult;             // 1148  CallReason
  uint8_t HostArea1152[76];           // 1152
  int32_t SilenceMs;                  // 1228
  uint8_t HostArea1232[8];            // 1232
  int32_t Inbound;                    // 1240
  uint32_t HostSlot1244;              // 1244
  char CalledNumber[128];             // 1248
  char CallerNumber[128];             // 1376
  char PresentedNumber[128];          // 1504
  char RedirectingNumber[128];        // 1632
  uint8_t HostArea1760[256];          // 1760
  char RemoteStationId[32];           // 2016  plug-ins read at most 31 characters
  uint8_t HostArea2048[96];           // 2048  the host's (rest of the station id area)
  uint16_t HostWords[4];              // 2144
  uint8_t HostArea2152[8];            // 2152
  RequestPacket* Request;             // 2160
  void* HostSlot2164;                 // 2164
  HostHangUpFn HangUp;                // 2168
  void* HostSlot2172;                 // 2172
  HostODBCQueryFn ODBCQuery;          // 2176
  HostODBCExecFn ODBCExec;            // 2180
  HostODBCCloseFn ODBCClose;          // 2184
  HostODBCGetFieldFn ODBCGetField;    // 2188
  HostODBCGetFieldFn ODBCGetString;   // 2192
  HostODBCGetIntFn ODBCGetInt;        // 2196
  void* HostSlot2200;                 // 2200
  HostODBCGetTimeFn ODBCGetTime;      // 2204
  void* HostSlot2208;                 // 2208
  HostODBCFetchFn ODBCFetch;          // 2212
  HostPlayTextFn PlayText;            // 2216
  HostSetVolumeFn SetVolume;          // 2220
  HostWaitPlayEndFn WaitPlayEnd;      // 2224
  void* HostSlot2228;                 // 2228
  HostRecordStartFn RecordStart;      // 2232
  HostRecordStopFn RecordStop;        // 2236
  void* HostSlots2240[9];             // 2240
  HostGetDigitFn GetDigit;            // 2276
  void* HostSlot2280;                 // 2280
  HostClearDigitsFn ClearDigits;      // 2284
  HostMakeCallFn MakeCall;            // 2288
  void* HostSlots2292[2];             // 2292
  HostConnectToFn ConnectTo;          // 2300
  void* HostSlot2304;                 // 2304
  HostRejectCallFn RejectCall;        // 2308
  void* HostSlots2312[2];             // 2312
  HostMailCreateFn MailCreate;        // 2320
  HostMailSendFn MailSend;            // 2324
  HostMailAddPartFn MailAddPart;      // 2328
  HostMailFreeFn MailFree;            // 2332
  void* HostSlots2336[2];             // 2336
  HostFaxConvertReceivedFn FaxConvertReceived;  // 2344
  HostFaxConvertDocumentFn FaxConvertDocument;  // 2348
  HostFaxCreateReportFn FaxCreateReport;        // 2352
  HostFaxPrintReceivedFn FaxPrintReceived;      // 2356
  HostSendFaxFn SendFax;              // 2360
  HostAllocFn HostAlloc;              // 2364
  HostStrDupFn HostStrDup;            // 2368
  void* HostSlot2372;                 // 2372
  HostSubmitRequestFn SubmitRequest;  // 2376
  HostDirGetAttributeFn DirGetAttribute;  // 2380
  HostDirSearchFn DirSearch;          // 2384
  HostDirOpenFn DirOpen;              // 2388
};

#if defined(__i386__)
#define KOVA_ASSERT_OFFSET(field, off) \
  static_assert(offsetof(DialogContext, field) == (off), #field " must lie at " #off)
KOVA_ASSERT_OFFSET(DeclareVersion, 8);
KOVA_ASSERT_OFFSET(HangupFlag, 16);
KOVA_ASSERT_OFFSET(CallStartTime, 24);
KOVA_ASSERT_OFFSET(AliveTime, 28);
KOVA_ASSERT_OFFSET(DialogName, 304);
KOVA_ASSERT_OFFSET(FaxHandle, 696);
KOVA_ASSERT_OFFSET(HostFlags, 708);
KOVA_ASSERT_OFFSET(RecordFile, 852);
KOVA_ASSERT_OFFSET(ConnectAbort, 1112);
KOVA_ASSERT_OFFSET(CallResult, 1120);
KOVA_ASSERT_OFFSET(CallKind, 1124);
KOVA_ASSERT_OFFSET(FaxInfo0, 1132);
KOVA_ASSERT_OFFSET(FaxInfo1, 1134);
KOVA_ASSERT_OFFSET(FaxInfo2, 1136);
KOVA_ASSERT_OFFSET(FaxInfo3, 1138);
KOVA_ASSERT_OFFSET(ConnectResult, 1148);
KOVA_ASSERT_OFFSET(SilenceMs, 1228);
KOVA_ASSERT_OFFSET(Inbound, 1240);
KOVA_ASSERT_OFFSET(CalledNumber, 1248);
KOVA_ASSERT_OFFSET(CallerNumber, 1376);
KOVA_ASSERT_OFFSET(PresentedNumber, 1504);
KOVA_ASSERT_OFFSET(RedirectingNumber, 1632);
KOVA_ASSERT_OFFSET(RemoteStationId, 2016);
KOVA_ASSERT_OFFSET(HostWords, 2144);
KOVA_ASSERT_OFFSET(Request, 2160);
KOVA_ASSERT_OFFSET(HangUp, 2168);
KOVA_ASSERT_OFFSET(ODBCQuery, 2176);
KOVA_ASSERT_OFFSET(ODBCExec, 2180);
KOVA_ASSERT_OFFSET(ODBCClose, 2184);
KOVA_ASSERT_OFFSET(ODBCGetField, 2188);
KOVA_ASSERT_OFFSET(ODBCGetString, 2192);
KOVA_ASSERT_OFFSET(ODBCGetInt, 2196);
KOVA_ASSERT_OFFSET(ODBCGetTime, 2204);
KOVA_ASSERT_OFFSET(ODBCFetch, 2212);
KOVA_ASSERT_OFFSET(PlayText, 2216);
KOVA_ASSERT_OFFSET(SetVolume, 2220);
KOVA_ASSERT_OFFSET(WaitPlayEnd, 2224);
KOVA_ASSERT_OFFSET(RecordStart, 2232);
KOVA_ASSERT_OFFSET(RecordStop, 2236);
KOVA_ASSERT_OFFSET(GetDigit, 2276);
KOVA_ASSERT_OFFSET(ClearDigits, 2284);
KOVA_ASSERT_OFFSET(MakeCall, 2288);
KOVA_ASSERT_OFFSET(ConnectTo, 2300);
KOVA_ASSERT_OFFSET(RejectCall, 2308);
KOVA_ASSERT_OFFSET(MailCreate, 2320);
KOVA_ASSERT_OFFSET(MailSend, 2324);
KOVA_ASSERT_OFFSET(MailAddPart, 2328);
KOVA_ASSERT_OFFSET(MailFree, 2332);
KOVA_ASSERT_OFFSET(FaxConvertReceived, 2344);
KOVA_ASSERT_OFFSET(FaxConvertDocument, 2348);
KOVA_ASSERT_OFFSET(FaxCreateReport, 2352);
KOVA_ASSERT_OFFSET(FaxPrintReceived, 2356);
KOVA_ASSERT_OFFSET(SendFax, 2360);
KOVA_ASSERT_OFFSET(HostAlloc, 2364);
KOVA_ASSERT_OFFSET(HostStrDup, 2368);
KOVA_ASSERT_OFFSET(SubmitRequest, 2376);
KOVA_ASSERT_OFFSET(DirGetAttribute, 2380);
KOVA_ASSERT_OFFSET(DirSearch, 2384);
KOVA_ASSERT_OFFSET(DirOpen, 2388);
#undef KOVA_ASSERT_OFFSET
static_assert(sizeof(DialogContext) == 2392);
#else
static_assert(sizeof(DialogContext) == 2640);
#endif
// The size a plug-in declares to the host.
constexpr int kDialogContextSize = int(sizeof(DialogContext));

// CallReason: the CAPI 2.0 reason the host leaves in CallResult and
// ConnectResult. 0x33xx are fax reasons, 0x34xx are 0x3400 plus a Q.931 cause.
enum CallReason : uint32_t {
  REASON_NONE = 0,
  REASON_LAYER1_ERROR = 0x3301,
  REASON_FAX_REMOTE_ABORT = 0x3314,
  REASON_FAX_PROCEDURE_ERROR = 0x3315,
  REASON_CLEARED_NO_CAUSE = 0x3400,
  REASON_NORMAL_CLEARING_LOW = 0x3410,
  REASON_USER_BUSY_LOW = 0x3411,
  REASON_NORMAL_UNSPECIFIED_LOW = 0x341F,
  REASON_INCOMPATIBLE_LOW = 0x3458,
  REASON_CAUSE0 = 0x3480,
  REASON_UNALLOCATED_NUMBER = 0x3481,
  REASON_NO_ROUTE = 0x3483,
  REASON_NORMAL_CLEARING = 0x3490,
  REASON_USER_BUSY = 0x3491,
  REASON_NO_USER_RESPONDING = 0x3492,
  REASON_NO_ANSWER = 0x3493,
  REASON_OUT_OF_ORDER = 0x349B,
  REASON_INVALID_NUMBER_FORMAT = 0x349C,
  REASON_NORMAL_UNSPECIFIED = 0x349F,
  REASON_NO_CIRCUIT = 0x34A2,
  REASON_CONGESTION = 0x34AA,
  REASON_CHANNEL_UNAVAILABLE = 0x34AC,
};

// Stores four 16-bit values into DialogContext.HostWords.
int SetContextWords(DialogContext* ctx, uint16_t w0, uint16_t w1, uint16_t w2, uint16_t w3);

// The three exports of every plug-in (declared here so that each plug-in's
// definitions are checked against one signature).
#define KOVA_EXPORT extern "C" __attribute__((visibility("default")))
KOVA_EXPORT const char* GetInfo(int32_t* flags);
KOVA_EXPORT int StartRequest(DialogContext* ctx);
KOVA_EXPORT int Start(DialogContext* ctx);

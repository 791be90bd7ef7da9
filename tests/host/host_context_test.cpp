// The context a dialog gets: zeroed, call data at their byte offsets, every
// host function in its slot.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "host_line.h"
#include "host_testkit.h"

namespace {

// Copies sizeof(T) bytes at the byte offset with memcpy, so a field is read at its position
// without depending on T's alignment there.
template <typename T>
T At(const DialogContext* ctx, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(ctx) + offset, sizeof value);
  return value;
}

// Reads up to the first NUL from the offset, so the field must hold a terminator; the truncation
// checks below rely on this.
std::string TextAt(const DialogContext* ctx, size_t offset) {
  return reinterpret_cast<const char*>(ctx) + offset;
}

// Gives the byte offset of a named field of DialogContext, for use with At and TextAt.
#define OFF(field) offsetof(DialogContext, field)

TEST(HostContext, CallDataLiesAtItsOffsets) {
  HostCallSetup setup = HostTestContext::DefaultSetup();
  // 500 characters go in and 391 come out at DialogName, so the field keeps 391 characters plus
  // its terminator.
  setup.dialogName = std::string(500, 'n');
  setup.calledNumber = "200";
  // In the same way, 200 digits are cut to 127.
  setup.callerNumber = std::string(200, '1');
  setup.presentedNumber = "remote";
  setup.redirectingNumber = "0302";
  // This number is cut to 31 characters, as the check below states.
  setup.remoteStationId = "+49 30 123456789012345678901234567890";
  setup.callKind = 3;
  setup.inbound = 1;
  setup.hostFlags = 0x20000000;
  setup.faxHandle = 77;
  HostTestContext host(setup);
  const DialogContext* ctx = host.ctx();
  // The start time comes from the default setup, not from the real clock.
  EXPECT_EQ(At<uint32_t>(ctx, OFF(CallStartTime)), 1767614400u);  // CallStartTime
  EXPECT_EQ(At<uint32_t>(ctx, OFF(AliveTime)), 0u);           // AliveTime is the plug-in's
  EXPECT_EQ(At<int32_t>(ctx, OFF(HangupFlag)), 0);             // HangupFlag
  EXPECT_EQ(TextAt(ctx, OFF(DialogName)), std::string(391, 'n'));
  EXPECT_EQ(At<uint32_t>(ctx, OFF(FaxHandle)), 77u);
  EXPECT_EQ(At<uint32_t>(ctx, OFF(HostFlags)), 0x20000000u);
  EXPECT_EQ(At<int32_t>(ctx, OFF(CallKind)), 3);
  EXPECT_EQ(At<int32_t>(ctx, OFF(Inbound)), 1);
  EXPECT_EQ(TextAt(ctx, OFF(CalledNumber)), "200");
  EXPECT_EQ(TextAt(ctx, OFF(CallerNumber)), std::string(127, '1'));
  EXPECT_EQ(TextAt(ctx, OFF(PresentedNumber)), "remote");
  EXPECT_EQ(TextAt(ctx, OFF(RedirectingNumber)), "0302");
  EXPECT_EQ(TextAt(ctx, OFF(RemoteStationId)), "+49 30 123456789012345678901234");  // 31 characters
  EXPECT_EQ(ctx->Request, nullptr);  // a plain call has none
  for (size_t offset : {OFF(ConnectAbort), OFF(CallResult), OFF(ConnectResult), OFF(SilenceMs),
                        OFF(RecordFile)})  // results and recording state start at 0
    EXPECT_EQ(At<uint32_t>(ctx, offset), 0u) << offset;
  // The host's own bytes beyond the call data stay zero.
  for (size_t offset = OFF(HostArea1760); offset < OFF(RemoteStationId); ++offset) ASSERT_EQ(At<uint8_t>(ctx, offset), 0) << offset;
}

// The host fills every function of the table; the line's functions are the
// scripted line's.
TEST(HostContext, EveryHostFunctionIsFilled) {
  HostTestContext host;
  const DialogContext* ctx = host.ctx();
  // Each slot of the host's function table is read as a plain pointer and must be set.
  const void* functions[] = {
      (const void*)ctx->DeclareVersion, (const void*)ctx->ODBCQuery,
      (const void*)ctx->ODBCExec,       (const void*)ctx->ODBCClose,
      (const void*)ctx->ODBCGetField,   (const void*)ctx->ODBCGetString,
      (const void*)ctx->ODBCGetInt,     (const void*)ctx->ODBCGetTime,
      (const void*)ctx->ODBCFetch,      (const void*)ctx->MailCreate,
      (const void*)ctx->MailSend,       (const void*)ctx->MailAddPart,
      (const void*)ctx->MailFree,       (const void*)ctx->FaxConvertReceived,
      (const void*)ctx->FaxConvertDocument, (const void*)ctx->FaxCreateReport,
      (const void*)ctx->FaxPrintReceived,   (const void*)ctx->SendFax,
      (const void*)ctx->HostAlloc,      (const void*)ctx->HostStrDup,
      (const void*)ctx->SubmitRequest,  (const void*)ctx->DirGetAttribute,
      (const void*)ctx->DirSearch,      (const void*)ctx->DirOpen,
  };
  for (size_t i = 0; i < std::size(functions); ++i) EXPECT_NE(functions[i], nullptr) << i;
  // Each line function must be the very function the host exports, compared by address.
  const std::pair<const void*, const void*> line[] = {
      {(const void*)ctx->HangUp, (const void*)HostLineHangUp},
      {(const void*)ctx->PlayText, (const void*)HostLinePlayText},
      {(const void*)ctx->SetVolume, (const void*)HostLineSetVolume},
      {(const void*)ctx->WaitPlayEnd, (const void*)HostLineWaitPlayEnd},
      {(const void*)ctx->RecordStart, (const void*)HostLineRecordStart},
      {(const void*)ctx->RecordStop, (const void*)HostLineRecordStop},
      {(const void*)ctx->GetDigit, (const void*)HostLineGetDigit},
      {(const void*)ctx->ClearDigits, (const void*)HostLineClearDigits},
      {(const void*)ctx->MakeCall, (const void*)HostLineMakeCall},
      {(const void*)ctx->ConnectTo, (const void*)HostLineConnectTo},
      {(const void*)ctx->RejectCall, (const void*)HostLineRejectCall},
  };
  // The index in the failure message names the line function that differs.
  for (size_t i = 0; i < std::size(line); ++i) EXPECT_EQ(line[i].first, line[i].second) << i;
}

TEST(HostContext, HangUpSetsTheFlag) {
  HostTestContext host;
  DialogContext* ctx = host.ctx();
  EXPECT_EQ(ctx->HangUp(ctx), 1);
  EXPECT_EQ(At<int32_t>(ctx, OFF(HangupFlag)), 1);
  // The transcript keeps a single hangup entry, stamped by the dialog clock, so the repeated call
  // returns 1 but records nothing more.
  EXPECT_EQ(ctx->HangUp(ctx), 1);  // again: no harm
  EXPECT_EQ(host.Transcript(), std::vector<std::string>{"12:00:00.000 hangup"});
}

}  // namespace

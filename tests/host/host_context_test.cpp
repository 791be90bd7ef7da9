// The context a dialog gets: zeroed, call data at their byte offsets, every
// host function in its slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_testkit.h"

namespace {

template <typename T>
T At(const DialogContext* ctx, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(ctx) + offset, sizeof value);
  return value;
}

std::string TextAt(const DialogContext* ctx, size_t offset) {
  return reinterpret_cast<const char*>(ctx) + offset;
}

TEST(HostContext, CallDataLiesAtItsOffsets) {
  HostCallSetup setup = HostTestContext::DefaultSetup();
  setup.dialogName = std::string(500, 'n');
  setup.calledNumber = "200";
  setup.callerNumber = std::string(200, '1');
  setup.presentedNumber = "remote";
  setup.redirectingNumber = "0302";
  setup.remoteStationId = "+49 30 123456789012345678901234567890";
  setup.callKind = 3;
  setup.inbound = 1;
  setup.hostFlags = 0x20000000;
  setup.faxHandle = 77;
  HostTestContext host(setup);
  const DialogContext* ctx = host.ctx();
  EXPECT_EQ(At<uint32_t>(ctx, 24), 1767614400u);  // CallStartTime
  EXPECT_EQ(At<uint32_t>(ctx, 28), 0u);           // AliveTime is the plug-in's
  EXPECT_EQ(At<int32_t>(ctx, 16), 0);             // HangupFlag
  EXPECT_EQ(TextAt(ctx, 304), std::string(391, 'n'));
  EXPECT_EQ(At<uint32_t>(ctx, 696), 77u);
  EXPECT_EQ(At<uint32_t>(ctx, 708), 0x20000000u);
  EXPECT_EQ(At<int32_t>(ctx, 1124), 3);
  EXPECT_EQ(At<int32_t>(ctx, 1240), 1);
  EXPECT_EQ(TextAt(ctx, 1248), "200");
  EXPECT_EQ(TextAt(ctx, 1376), std::string(127, '1'));
  EXPECT_EQ(TextAt(ctx, 1504), "remote");
  EXPECT_EQ(TextAt(ctx, 1632), "0302");
  EXPECT_EQ(TextAt(ctx, 2016), "+49 30 123456789012345678901234");  // 31 characters
  EXPECT_EQ(At<uint32_t>(ctx, 2160), 0u);  // Request: a plain call has none
  for (size_t offset : {1112u, 1120u, 1148u, 1228u, 852u})  // results and recording state start at 0
    EXPECT_EQ(At<uint32_t>(ctx, offset), 0u) << offset;
  // The host's own bytes beyond the call data stay zero.
  for (size_t offset = 1760; offset < 2016; ++offset) ASSERT_EQ(At<uint8_t>(ctx, offset), 0) << offset;
}

TEST(HostContext, EveryHostFunctionSitsInItsSlot) {
  HostTestContext host;
  const DialogContext* ctx = host.ctx();
  // Each slot, read as raw memory, holds the function its field names.
  const std::pair<size_t, const void*> slots[] = {
      {8, (const void*)ctx->DeclareVersion},   {2168, (const void*)ctx->HangUp},
      {2176, (const void*)ctx->ODBCQuery},     {2180, (const void*)ctx->ODBCExec},
      {2184, (const void*)ctx->ODBCClose},     {2188, (const void*)ctx->ODBCGetField},
      {2192, (const void*)ctx->ODBCGetString}, {2196, (const void*)ctx->ODBCGetInt},
      {2204, (const void*)ctx->ODBCGetTime},   {2212, (const void*)ctx->ODBCFetch},
      {2216, (const void*)HostLinePlayText},   {2220, (const void*)HostLineSetVolume},
      {2224, (const void*)HostLineWaitPlayEnd}, {2232, (const void*)HostLineRecordStart},
      {2236, (const void*)HostLineRecordStop}, {2276, (const void*)HostLineGetDigit},
      {2284, (const void*)HostLineClearDigits}, {2288, (const void*)HostLineMakeCall},
      {2300, (const void*)HostLineConnectTo},  {2308, (const void*)HostLineRejectCall},
      {2320, (const void*)ctx->MailCreate},    {2324, (const void*)ctx->MailSend},
      {2328, (const void*)ctx->MailAddPart},   {2332, (const void*)ctx->MailFree},
      {2344, (const void*)ctx->FaxConvertReceived}, {2348, (const void*)ctx->FaxConvertDocument},
      {2352, (const void*)ctx->FaxCreateReport},    {2356, (const void*)ctx->FaxPrintReceived},
      {2360, (const void*)ctx->SendFax},       {2364, (const void*)ctx->HostAlloc},
      {2368, (const void*)ctx->HostStrDup},    {2376, (const void*)ctx->SubmitRequest},
      {2380, (const void*)ctx->DirGetAttribute}, {2384, (const void*)ctx->DirSearch},
      {2388, (const void*)ctx->DirOpen},
  };
  for (const auto& [offset, function] : slots) {
    EXPECT_NE(function, nullptr) << offset;
    EXPECT_EQ(At<const void*>(ctx, offset), function) << offset;
  }
  EXPECT_EQ(At<const void*>(ctx, 2168), (const void*)HostLineHangUp);
  EXPECT_EQ(sizeof(void*), 4u);
}

TEST(HostContext, HangUpSetsTheFlagAtOffset16) {
  HostTestContext host;
  DialogContext* ctx = host.ctx();
  EXPECT_EQ(ctx->HangUp(ctx), 1);
  EXPECT_EQ(At<int32_t>(ctx, 16), 1);
  EXPECT_EQ(ctx->HangUp(ctx), 1);  // again: no harm
  EXPECT_EQ(host.Transcript(), std::vector<std::string>{"12:00:00.000 hangup"});
}

}  // namespace

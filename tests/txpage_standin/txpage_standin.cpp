// Stand-in txpage: appends one line per packet it gets to the file named by
// $KOVA_TXPAGE_STANDIN_LOG, then finishes the job's queue row (status 200,
// one more try, finished bit) and answers 200. A job whose target begins
// with "slow" is left as it is, like a try that has not begun yet; one whose
// target begins with "hold" takes 100 ms of real time, and its line ends with
// " at_once=N", the most of its kind that ran at the same time so far. A
// number behind "hold" ("hold16") keeps the job on its line until that many
// have run at once (5 s at most), so that a slow machine that starts the
// jobs more than 100 ms apart still sees every line busy.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host_interface.h"
#include "request_packet.h"
#include "sqlquote.h"

KOVA_EXPORT const char* GetInfo(int32_t* flags) {
  if (flags) *flags = 0x304612;
  return "txpage stand-in";
}

KOVA_EXPORT int StartRequest(DialogContext*) { return 0; }

KOVA_EXPORT int Start(DialogContext* ctx) {
  ctx->DeclareVersion(ctx, kDialogInterfaceVersion, kDialogContextSize);
  RequestPacket* p = ctx->Request;
  if (!p) return 0;
  const std::string guid(p->Guid, strnlen(p->Guid, sizeof p->Guid));
  std::string atOnce;
  if (strncmp(p->TargetId, "hold", 4) == 0) {
    static std::atomic<int> running{0}, most{0};
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    const int wanted = atoi(p->TargetId + 4);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (most.load() < wanted && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    atOnce = " at_once=" + std::to_string(most.load());
  }
  if (const char* log = getenv("KOVA_TXPAGE_STANDIN_LOG")) {
    if (FILE* f = fopen(log, "a")) {
      fprintf(f, "guid=%s version=%u options=0x%x user=%.64s iwa_sid=%.64s iwa_domain=%.64s "
                 "iwa_name=%.64s auth=%d target=%.128s source=%.128s repeat=%u/%u/%u%s\n",
              guid.c_str(), p->Version, p->Options, p->User, p->IwaSid, p->IwaDomain, p->IwaName,
              p->AuthType, p->TargetId, p->SourceId, p->RepeatCount, p->RepeatMax, p->RepeatAfter, atOnce.c_str());
      fclose(f);
    }
  }
  ++p->ProgressCount;
  if (strncmp(p->TargetId, "slow", 4) != 0) {
    const std::string sql =
        "UPDATE pagejobs SET [status]=200, [repeat_count]=([repeat_count]+1)|268435456 WHERE "
        "[guid]='" + SqlQuote(guid) + "'";
    ctx->ODBCExec(ctx, sql.c_str());
  }
  p->Status = 200;
  return 0;
}

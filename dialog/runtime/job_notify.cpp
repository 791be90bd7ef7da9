// Job notification over libcurl. The settings are read on the dialog's thread
// before the notification thread starts, so the thread never touches the
// dialog context (which may be gone once the dialog has stopped waiting).
#include "job_notify.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log.h"
#include "systhread.h"
#include "db_settings.h"

namespace {

constexpr const char* kDefaultPath = "/cgi-bin/activity";
constexpr const char* kDefaultServer = "127.0.0.1";
constexpr const char* kDataSource = "kovatel";
constexpr unsigned kVersion[3] = {3, 0, 24};
constexpr int kRequestSize = 128;
constexpr int kSettingsWaitMs = 5000;
constexpr long kConnectTimeoutSec = 10;
constexpr long kTransferTimeoutSec = 30;

// WinHTTP-style error numbers for the log lines, so they read as before.
constexpr unsigned kErrTimeout = 12002;
constexpr unsigned kErrNameNotResolved = 12007;
constexpr unsigned kErrCannotConnect = 12029;
constexpr unsigned kErrConnectionError = 12030;
constexpr unsigned kErrInvalidResponse = 12152;

std::atomic<int> gPending{0};
// Notifications whose request has not yet gone out to the server.
std::atomic<int> gUndelivered{0};
// How long a program that ends waits for the answers once every request has
// gone out: the server has them; only the log line of a late answer is lost.
constexpr int kAnswerGraceMs = 2000;

// A manual-reset event the thread signals once it holds its own copy.
struct Event {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void Signal() {
    std::lock_guard<std::mutex> lock(m);
    set = true;
    cv.notify_all();
  }
  bool Wait(int ms) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set; });
  }
};

struct JobNotifyParams {
  std::string server;
  int port = 80;
  std::string request;  // path and query, at most 127 characters
  std::string userAgent;
  std::shared_ptr<Event> ready;
};

// Everything but unreserved characters is percent-encoded, so an owner can
// neither end the query value nor add keys of its own.
std::string PercentEncode(const char* text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

unsigned ErrorNumber(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return kErrTimeout;
    case CURLE_COULDNT_RESOLVE_HOST: return kErrNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kErrCannotConnect;
    case CURLE_WEIRD_SERVER_REPLY: return kErrInvalidResponse;
    default: return kErrConnectionError;
  }
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// The request has gone out once libcurl has sent its head (a GET has no
// body): from then on the server has the notification.
int NoteSent(CURL*, curl_infotype type, char*, size_t, void* delivered) {
  auto* flag = static_cast<bool*>(delivered);
  if (type == CURLINFO_HEADER_OUT && !*flag) {
    *flag = true;
    --gUndelivered;
  }
  return 0;
}

// A program may end right after its last dialog (kvhost run does): a
// notification still on its way would die with the process. At exit the
// process waits until every request has gone out (at most the connect
// time-out), then a little for the answers, but not for a slow server's
// answer: that would hold the program for the whole transfer time-out.
void WaitForNotificationsAtExit() {
  constexpr int kStepMs = 10;
  constexpr int kSendMs = int(kConnectTimeoutSec * 1000 + 1000);
  int waited = 0;
  for (; gUndelivered.load() > 0 && waited < kSendMs; waited += kStepMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
  for (int grace = 0; gPending.load() > 0 && grace < kAnswerGraceMs; grace += kStepMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
  const int undelivered = gUndelivered.load(), pending = gPending.load();
  if (undelivered > 0)
    Log("warning: job notification: the program ends with %d request(s) not sent", undelivered);
  else if (pending > 0)
    Log("job notification: the program ends before the answer to %d delivered request(s)", pending);
}

// A notification thread may outlive the dialog, and the host may unload the
// plug-in once its dialogs are done: the library that holds this code is
// kept loaded for the life of the process once it has started a thread, and
// the process waits for the threads when it ends.
void KeepModuleLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&KeepModuleLoaded), &info) && info.dli_fname) {
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // never closed
    }
    std::atexit(WaitForNotificationsAtExit);
  });
}

// The thread procedure; it owns params and releases them when it ends.
uint32_t JobNotifyThread(void* param) {
  std::unique_ptr<JobNotifyParams> params(static_cast<JobNotifyParams*>(param));
  // The thread's own copy is made; from here on nothing of the caller is used.
  params->ready->Signal();
  const JobNotifyParams& p = *params;
  const char* server = p.server.c_str();
  const char* request = p.request.c_str();
  Log("job notification: http://%s:%d%s", server, p.port, request);

  bool delivered = false;
  // Every road out of the thread counts it off.
  struct Done {
    bool* delivered;
    ~Done() {
      if (!*delivered) --gUndelivered;
      --gPending;
    }
  } done{&delivered};

  CURL* curl = curl_easy_init();
  if (!curl) {
    Log("error: job notification: WinHttpOpen: %u", 8u);
    return 0;
  }
  char url[512];
  snprintf(url, sizeof url, "http://%s:%d%s", server, p.port, request);
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, p.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSec);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, NoteSent);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &delivered);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);  // calls NoteSent; it prints nothing

  bool had401 = false;
  for (;;) {
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      if (rc == CURLE_OPERATION_TIMEDOUT && delivered) {
        // The server has the request; it is only slow to say so.
        Log("warning: job notification: no answer from %s:%d within %ld s to the delivered request %s",
            server, p.port, kTransferTimeoutSec, request);
      } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
          rc == CURLE_SEND_ERROR) {
        Log("error: job notification: WinHttpSendRequest(%s:%d%s): %u", server, p.port, request,
            ErrorNumber(rc));
      } else {
        Log("error: job notification: WinHttpReceiveResponse: %u", ErrorNumber(rc));
      }
      break;
    }
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) {
      Log("error: job notification: WinHttpQueryHeaders: %u", kErrInvalidResponse);
      break;
    }
    if (status == 200) break;
    if (status == 401 && !had401) {
      had401 = true;  // one more send
      continue;
    }
    Log("error: job notification: response status %u", static_cast<unsigned>(status));
    break;
  }
  curl_easy_cleanup(curl);
  return 0;
}

}  // namespace

int JobNotifyPort(int setting) { return setting >= 1 && setting <= 65535 ? setting : 80; }

int JobNotifyPending() { return gPending.load(); }

void JobNotify(DialogContext* ctx, uint32_t sortid, const char* owner, int32_t reserved) {
  static std::once_flag curlOnce;
  if (!ConfigGetBool(ctx, "notifyEnable")) return;

  char setting[kRequestSize];
  ConfigGetString(ctx, setting, sizeof setting, "notifyPath");
  std::string path = setting[0] ? setting : kDefaultPath;
  if (path[0] != '/') path = ("/" + path).substr(0, kRequestSize - 1);
  std::string request = path + "?datasource=" + kDataSource +
                        "&operation=eFullSyncDataSourceOwnerNoData&owner=" +
                        PercentEncode(owner ? owner : "");
  request = request.substr(0, kRequestSize - 1);
  // A cut must not leave half an escape behind.
  size_t pct = request.rfind('%');
  if (pct != std::string::npos && pct + 3 > request.size()) request.resize(pct);

  auto params = std::make_unique<JobNotifyParams>();
  char server[kRequestSize];
  ConfigGetString(ctx, server, sizeof server, "notifyServer");
  params->server = server[0] ? server : kDefaultServer;
  // 0 means 80; a value that is no port is refused with a log line and 80 is
  // used, never a port made of its low 16 bits.
  params->port = JobNotifyPort(ConfigGetIntInRange(ctx, "notifyPort", 80, 0, 65535));
  params->request = request;
  char agent[64];
  snprintf(agent, sizeof agent, "KOVATEL %u.%u.%u", kVersion[0], kVersion[1], kVersion[2]);
  params->userAgent = agent;
  auto ready = std::make_shared<Event>();
  params->ready = ready;

  std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  KeepModuleLoaded();
  ++gPending;
  ++gUndelivered;
  JobNotifyParams* handedOver = params.release();
  ThreadHandle thread = StartThread(JobNotifyThread, handedOver, nullptr);
  if (!thread) {
    delete handedOver;  // the thread could not be started; nothing is logged
    --gUndelivered;
    --gPending;
    return;
  }
  ready->Wait(kSettingsWaitMs);
  CloseThreadHandle(thread);  // the thread runs on
}

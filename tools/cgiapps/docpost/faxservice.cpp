#include "faxservice.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "doctype.h"
#include "lasterror.h"
#include "log.h"
#include "process.h"

namespace {

constexpr uint32_t kErrorBadNetPath = 53;

// The variables the renderer keeps of the caller's environment: its folders
// and locale. A CGI environment carries the request's headers, which are
// none of the renderer's business (Ghostscript reads GS_OPTIONS, for one).
constexpr const char* kKeptVariables[] = {
    "KOVA_COMMON_APPDATA", "XDG_DATA_HOME", "TMPDIR", "HOME", "LANG", "LC_ALL",
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
};

std::atomic<uint32_t> g_nextJobId{1};

}  // namespace

struct FaxServer {
  std::string renderer;
};

std::string FaxRendererPath() {
  std::string self = PlatformExecutablePath();
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  return self.substr(0, slash + 1) + "docpost-render";
}

int FaxConnectFaxServerA(const char* machineName, FaxHandle* handle) {
  if (!handle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *handle = nullptr;
  if (machineName && *machineName) {
    SetLastError(kErrorBadNetPath);
    return 0;
  }
  std::string renderer = FaxRendererPath();
  if (renderer.empty() || access(renderer.c_str(), X_OK) != 0) {
    Log("fax service: renderer '%s' not found", renderer.c_str());
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  *handle = new FaxServer{std::move(renderer)};
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int FaxCompleteJobParamsA(FaxJobParam** jobParams, FaxCoverPageInfo** coverInfo) {
  if (!jobParams || !coverInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *jobParams = static_cast<FaxJobParam*>(calloc(1, sizeof(FaxJobParam)));
  *coverInfo = static_cast<FaxCoverPageInfo*>(calloc(1, sizeof(FaxCoverPageInfo)));
  if (!*jobParams || !*coverInfo) {
    free(*jobParams);
    free(*coverInfo);
    *jobParams = nullptr;
    *coverInfo = nullptr;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  (*jobParams)->sizeOfStruct = sizeof(FaxJobParam);
  (*jobParams)->scheduleAction = JSA_NOW;
  (*jobParams)->recipientNumber = "";
  (*jobParams)->recipientName = "";
  (*jobParams)->tsid = "";
  (*jobParams)->senderName = "";
  (*jobParams)->documentName = "";
  (*coverInfo)->sizeOfStruct = sizeof(FaxCoverPageInfo);
  (*coverInfo)->coverPageName = "";
  (*coverInfo)->senderName = "";
  (*coverInfo)->note = "";
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int FaxSendDocumentA(FaxHandle handle, const char* fileName, const FaxJobParam* jobParams,
                     const FaxCoverPageInfo* coverInfo, uint32_t* jobId) {
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!fileName || !*fileName || !jobParams || !jobParams->recipientNumber ||
      !*jobParams->recipientNumber || coverInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (access(fileName, R_OK) != 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  // A document type with no program to render it is refused at once, as the
  // service refuses a type without a registered application.
  const DocType type = DocTypeOf(fileName);
  if (!DocTypeRenderable(type)) {
    Log("fax service: no renderer for '%s' (type %s)", fileName, DocTypeName(type));
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }

  std::vector<std::string> env;
  for (const char* name : kKeptVariables)
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  env.emplace_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string& program = handle->renderer;
  const std::string dest = jobParams->recipientNumber;

  // The renderer outlives this call: none of the caller's descriptors go
  // with it (a CGI program's standard output is its reply, which the web
  // server reads to its end). A group of its own: a signal meant for the web
  // server's CGI child does not end the job.
  PlatformSpawnOptions options;
  options.nullStdio = true;
  options.ownGroup = true;
  options.envp = envp.data();
  pid_t pid = -1;
  const int rc = PlatformSpawn({program, dest, fileName}, options, &pid);
  if (rc != 0) {
    Log("fax service: can't start renderer '%s' (errno %d)", program.c_str(), rc);
    SetLastErrorFromErrno(rc);
    return 0;
  }
  const uint32_t id = g_nextJobId++;
  if (jobId) *jobId = id;
  Log("fax service: job %u renders '%s' (%s) to '%s' (process %d)", id, fileName,
      DocTypeName(type), dest.c_str(), int(pid));
  SetLastError(ERROR_SUCCESS);
  return 1;
}

void FaxFreeBuffer(void* buffer) { free(buffer); }

int FaxClose(FaxHandle handle) {
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  delete handle;
  SetLastError(ERROR_SUCCESS);
  return 1;
}

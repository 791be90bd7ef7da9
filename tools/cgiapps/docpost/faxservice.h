// The fax service that docpost hands documents to, here a stand-in: a job
// whose recipient number is a file path has its document rendered into a
// TIFF of fax pages at that path by the renderer program "docpost-render"
// beside the running program, started as a process of its own. The job runs
// on after the send call returns, as a job of the service does: the caller
// watches the path for the TIFF.
//
// Each call gives 1 on success or 0 with the thread's last error set.
#pragma once
#include <cstdint>
#include <string>

struct FaxServer;
typedef FaxServer* FaxHandle;

// When the job is sent.
constexpr uint32_t JSA_NOW = 0;
constexpr uint32_t JSA_SPECIFIC_TIME = 1;
constexpr uint32_t JSA_DISCOUNT_PERIOD = 2;

// A job's parameters, as the service completes them.
struct FaxJobParam {
  uint32_t sizeOfStruct;
  const char* recipientNumber;  // here: the path of the TIFF to render
  const char* recipientName;
  const char* tsid;
  const char* senderName;
  const char* documentName;
  uint32_t scheduleAction;  // JSA_...
};

// The cover-page information the service fills in.
struct FaxCoverPageInfo {
  uint32_t sizeOfStruct;
  const char* coverPageName;
  const char* senderName;
  const char* note;
};

// Connects to the service of the local machine (machineName NULL; another
// machine gives last error 53). Fails with 2 when the renderer program is
// missing.
int FaxConnectFaxServerA(const char* machineName, FaxHandle* handle);
// Allocates a job record and a cover-page record filled with the service's
// defaults (scheduleAction JSA_NOW); both are released with FaxFreeBuffer.
int FaxCompleteJobParamsA(FaxJobParam** jobParams, FaxCoverPageInfo** coverInfo);
// Starts the job that renders fileName for the job's recipient; coverInfo
// must be NULL (no cover page). *jobId (when given) gets the job number.
// Last error 13 (ERROR_INVALID_DATA) when no program for the document's type
// is installed, 2 when the document cannot be read, 87 for a missing
// recipient or a cover page, and the system's error when the renderer cannot
// be started.
int FaxSendDocumentA(FaxHandle handle, const char* fileName, const FaxJobParam* jobParams,
                     const FaxCoverPageInfo* coverInfo, uint32_t* jobId);
// Releases a buffer the service returned; NULL is ignored.
void FaxFreeBuffer(void* buffer);
// Closes the connection; the jobs started run on.
int FaxClose(FaxHandle handle);
// Stops a job started in this process: its renderer is asked to end (it
// stops the program it runs and removes its temporary file), and killed
// with its process group when it has not ended after 3 seconds. 1, also
// when the job had ended already; 0 for a job number not started here.
int FaxStopJob(uint32_t jobId);
// Stops every job of this process that is still known, as FaxStopJob does,
// with system calls only: for a handler of a signal that ends the process.
void FaxStopJobsOnSignal();
// The renderer program the service starts: "docpost-render" beside the
// running program. Empty when the running program's path cannot be read.
std::string FaxRendererPath();

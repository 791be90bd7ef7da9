// Operating-system threads with handles: a handle can be waited on with a
// time-out and closed while its thread runs on (the thread then cleans up
// after itself when it ends).
#pragma once
#include <cstdint>

struct ThreadRecord;
typedef ThreadRecord* ThreadHandle;
typedef uint32_t (*ThreadFunction)(void* param);

// The exit code of a thread that is still running.
constexpr uint32_t STILL_ACTIVE = 259;

// Starts fn(param) on a new thread; *threadId (when given) receives its
// identifier. Null on failure (last error set).
ThreadHandle PlatformThreadStart(ThreadFunction fn, void* param, uint32_t* threadId);
// 1 when the thread has ended within ms milliseconds (0: just look), else 0.
int PlatformThreadWait(ThreadHandle h, uint32_t ms);
// The thread's exit code, STILL_ACTIVE while it runs.
uint32_t PlatformThreadExitCode(ThreadHandle h);
// Gives the thread the lowest (idle) scheduling class; 1 on success.
int PlatformThreadSetIdle(ThreadHandle h);
// Gives up the handle; the thread runs on and frees its record when done.
void PlatformThreadClose(ThreadHandle h);
// The calling thread's identifier.
uint32_t PlatformThreadId();

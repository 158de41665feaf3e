#include "trace/trace_lock.h"

namespace ulvane {
namespace {

constexpr ULONGLONG kLongestWait = 1000;  // milliseconds
constexpr DWORD kRetryPause = 10;         // milliseconds: a line's write takes less

}  // namespace

TraceFileLock::TraceFileLock(HANDLE file) : file_(file) {
  at_.OffsetHigh = kTraceLockOffsetHigh;
  const ULONGLONG deadline = GetTickCount64() + kLongestWait;
  for (;;) {
    held_ = LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_);
    error_ = held_ ? ERROR_SUCCESS : GetLastError();
    // Only another holder is worth waiting out; any other error stays.
    if (held_ || error_ != ERROR_LOCK_VIOLATION || GetTickCount64() >= deadline) return;
    Sleep(kRetryPause);
  }
}

TraceFileLock::~TraceFileLock() {
  if (held_) UnlockFileEx(file_, 0, 1, 0, &at_);
}

}  // namespace ulvane

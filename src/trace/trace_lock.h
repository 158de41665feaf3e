// The lock writers of a trace file take turns on: one byte far past any end of the
// file, which no reader ever touches.
#pragma once

#include <windows.h>

namespace ulvane {

// Where the byte lies: at this high offset, low offset 0, one byte long.
constexpr DWORD kTraceLockOffsetHigh = 0x7fffffff;

// Holds the byte for as long as it lives. Anyone who can open the file can take the
// byte too, and every traced export of the process waits while one line waits for
// it: so it is asked for again and again, for a second at most, never waited for
// without end.
class TraceFileLock {
public:
  explicit TraceFileLock(HANDLE file);
  ~TraceFileLock();
  TraceFileLock(const TraceFileLock&) = delete;
  TraceFileLock& operator=(const TraceFileLock&) = delete;

  bool held() const { return held_; }
  // Why it is not held: ERROR_LOCK_VIOLATION when another writer held the byte
  // throughout the wait.
  DWORD error() const { return error_; }

private:
  HANDLE file_;
  OVERLAPPED at_{};
  bool held_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

}  // namespace ulvane

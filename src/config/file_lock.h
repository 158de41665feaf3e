// One update of a configuration file at a time on the whole machine: a lock that every
// thread and every process sees, whichever architecture it runs, the installer
// service's as well as the user's.
#pragma once

#include <windows.h>

#include <string>

#include "common/owner.h"

namespace ulvane::config {

// How long an update waits for another one of the same file.
constexpr DWORD kLockWaitSeconds = 30;

class FileLock {
public:
  // Takes the lock of the file whose key (FilePlace::key) is given. A lock left by a
  // thread or process that ended counts as free. A Failure naming shown_as when
  // another update holds it for kLockWaitSeconds, or it cannot be had.
  FileLock(const std::string& key, const std::string& shown_as);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // The name of the lock of the file path names, the same for every name and
  // spelling of the file.
  static std::string name(const std::string& path);

private:
  KernelObject mutex_;
};

}  // namespace ulvane::config

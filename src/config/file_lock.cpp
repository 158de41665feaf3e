#include "config/file_lock.h"

#include <sddl.h>

#include "common/failure.h"
#include "common/system_message.h"
#include "config/file_path.h"

namespace ulvane::config {
namespace {

// The installer service runs as SYSTEM and the user's own installer as the user:
// whoever makes the lock first lets the other wait on it and take it too.
constexpr const char* kLockSecurity = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;WD)";
constexpr DWORD kLockAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

}  // namespace

namespace {

// A path is too long for an object name, and holds the one character a name may not:
// the key is made of neither.
std::string lock_name_of(const std::string& key) {
  return "Global\\Ulvane.ConfigurationFile." + key;
}

}  // namespace

std::string FileLock::name(const std::string& path) {
  return lock_name_of(locate(path).key);
}

FileLock::FileLock(const std::string& key, const std::string& shown_as) {
  const std::string lock_name = lock_name_of(key);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorA(kLockSecurity, SDDL_REVISION_1, &descriptor, nullptr);
  const LocalMemory descriptor_owner(descriptor);
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  mutex_.reset(CreateMutexExA(descriptor ? &security : nullptr, lock_name.c_str(), 0, kLockAccess));
  if (!mutex_) {
    throw Failure::format("Unable to write to %s: its update lock %s cannot be had: %s", shown_as, lock_name,
                          system_reason(GetLastError()));
  }
  switch (WaitForSingleObject(mutex_.get(), kLockWaitSeconds * 1000)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended mid-update: what it left is recovered next
      return;
    case WAIT_TIMEOUT:
      mutex_.reset();
      throw Failure::format("Another update of %s has held it for %s s", shown_as,
                            std::to_string(kLockWaitSeconds));
    default:
      const DWORD error = GetLastError();
      mutex_.reset();
      throw Failure::format("Unable to write to %s: its update lock cannot be had: %s", shown_as,
                            system_reason(error));
  }
}

FileLock::~FileLock() {
  if (mutex_) ReleaseMutex(mutex_.get());
}

}  // namespace ulvane::config

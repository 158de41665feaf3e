#include "config/kept_copy.h"

#include <windows.h>

#include "common/failure.h"
#include "common/owner.h"
#include "common/system_message.h"
#include "config/file_bytes.h"
#include "config/locked_file.h"
#include "config/working_copy.h"

namespace ulvane::config {
namespace {

bool is_there(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void remove_kept(const std::string& kept) {
  if (is_there(kept) && !remove_file(kept))
    throw Failure::format("Unable to remove %s: %s", kept, system_reason(GetLastError()));
}

}  // namespace

void keep_before_change(const std::string& path) {
  const LockedFile file(path);
  const FileContents before = read_for_update(file.target, file.shown_as);
  if (!before.exists) throw Failure::format("Unable to keep %s as it is: it is not there", file.shown_as);
  const std::string kept = kept_copy_of(file.target);
  // One an earlier install left is not this install's "before".
  remove_kept(kept);
  WorkingCopy copy(file.target, file.shown_as, before);
  copy.keep_as(kept);
}

bool put_back_kept(const std::string& path) {
  const LockedFile file(path);
  const std::string kept = kept_copy_of(file.target);
  std::string bytes;
  {
    const FileHandle source(CreateFileA(kept.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!source) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
      throw Failure::format("Unable to read %s: %s", kept, system_reason(error));
    }
    bytes = read_all(source.get(), kept);
  }
  // Another program's change made meanwhile is undone too: the file goes back to what
  // it was before the install, as the install promised.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const FileContents now = read_for_update(file.target, file.shown_as);
    WorkingCopy copy(file.target, file.shown_as, now);
    copy.hold(bytes);
    if (copy.put_in_place(now, bytes)) {
      remove_kept(kept);
      return true;
    }
  }
  throw Failure::format("Unable to write to %s: another program kept changing it", file.shown_as);
}

void forget_kept(const std::string& path) {
  const LockedFile file(path);
  remove_kept(kept_copy_of(file.target));
}

}  // namespace ulvane::config

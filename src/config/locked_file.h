// A configuration file held for one change: its lock taken, and what a change that
// was ended part-way left put back first.
#pragma once

#include <string>

#include "config/file_lock.h"
#include "config/file_path.h"

namespace ulvane::config {

struct LockedFile {
  // The file path names (a Failure for the empty path), as the profile functions
  // would find it; a link is followed, so that the file changes where it is.
  explicit LockedFile(const std::string& path);

  std::string shown_as;  // the full path, as failures name the file
  FilePlace place;       // where the file is, found before the lock
  FileLock lock;         // taken before anything looks at the file closely
  std::string target;    // the file itself, links followed
};

}  // namespace ulvane::config

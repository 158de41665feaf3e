#include "config/locked_file.h"

#include "common/failure.h"
#include "config/file_path.h"
#include "config/journal.h"
#include "config/profile_file.h"

namespace ulvane::config {
namespace {

const std::string& named(const std::string& path) {
  if (path.empty()) throw Failure("No configuration file was named");
  return path;
}

}  // namespace

LockedFile::LockedFile(const std::string& path)
    : shown_as(profile_file_path(named(path))), lock(shown_as, shown_as), target(final_file_path(shown_as)) {
  refuse_link_to_nothing(shown_as);
  recover_journal(target, shown_as);
}

}  // namespace ulvane::config

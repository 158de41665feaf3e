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
    : shown_as(profile_file_path(named(path))),
      place(locate(shown_as)),
      lock(place.key, shown_as),
      target(place.final_path) {
  if (!place.exists) refuse_link_to_nothing(shown_as);
  recover_journal(target, shown_as, place);
}

}  // namespace ulvane::config

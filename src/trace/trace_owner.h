// A second account whose trace file the calling thread may write to. A Windows
// Installer action run from the install script runs as SYSTEM, while the trace file
// it is given was made by the installing user's own actions: the package passes that
// user's SID, and the action accepts that user's file for the length of its calls.
#pragma once

#include <string>

namespace ulvane {

// While it lives, the calling thread's trace accepts an existing file owned by the
// account sid names (string form, S-1-5-...) as well as the caller's own, and a file
// it makes gives that account access too. Scopes nest; an empty sid adds nobody.
class TraceOwnerScope {
public:
  explicit TraceOwnerScope(std::string sid) noexcept;
  ~TraceOwnerScope();
  TraceOwnerScope(const TraceOwnerScope&) = delete;
  TraceOwnerScope& operator=(const TraceOwnerScope&) = delete;

private:
  std::string sid_;
  const std::string* outer_;
};

// The calling thread's accepted second owner; null or empty when there is none.
const std::string* accepted_trace_owner() noexcept;

}  // namespace ulvane

// The trace, turned on for one action from the installer's data: the actions run in
// processes the Windows Installer service starts, whose environment an author does not
// set, so the package passes the trace file as a property instead.
#pragma once

#include <optional>
#include <string>

#include "trace/trace_owner.h"

namespace ulvane::msi {

// The property an action run immediate takes the trace file from: the variable's own name.
extern const char kTraceProperty[];

// Sets the trace variable to path for the object's life, and then puts back what the
// process had: the process may run other actions, of other packages, after this one.
// An empty path leaves the variable as it is. For as long, the trace may also write
// to a file of the account user names (a SID; empty: nobody else).
class TraceSwitch {
public:
  TraceSwitch(const std::string& path, const std::string& user);
  ~TraceSwitch();
  TraceSwitch(const TraceSwitch&) = delete;
  TraceSwitch& operator=(const TraceSwitch&) = delete;

private:
  bool switched_ = false;
  std::optional<std::wstring> before_;
  TraceOwnerScope owner_;
};

}  // namespace ulvane::msi

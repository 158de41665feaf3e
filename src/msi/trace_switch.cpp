/*
 * Sets the trace variable for the life of a TraceSwitch: the constructor keeps the process's value
 * before setting path, and the destructor puts it back, or removes the variable when there was
 * none.
 */
#include "msi/trace_switch.h"

#include <windows.h>

#include "common/environment.h"
#include "common/failure.h"
#include "common/system_message.h"
#include "common/text.h"
#include "ulvane.h"

namespace ulvane::msi {

const char kTraceProperty[] = ULVANE_TRACE_VARIABLE;

namespace {

constexpr wchar_t kVariable[] = L"" ULVANE_TRACE_VARIABLE;

}  // namespace

TraceSwitch::TraceSwitch(const std::string& path, const std::string& user) : owner_(user) {
  if (path.empty()) return;
  before_ = environment_value(ULVANE_TRACE_VARIABLE);
  if (!SetEnvironmentVariableW(kVariable, to_wide(path).c_str()))
    throw Failure::format("Unable to trace to %s: %s", path, system_reason(GetLastError()));
  // Set only after success, so a failed set is never undone.
  switched_ = true;
}

TraceSwitch::~TraceSwitch() {
  if (switched_) SetEnvironmentVariableW(kVariable, before_ ? before_->c_str() : nullptr);
}

}  // namespace ulvane::msi

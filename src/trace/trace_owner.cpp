#include "trace/trace_owner.h"

#include <utility>

namespace ulvane {
namespace {

// A plain pointer: a thread-local with a destructor would register a thread-exit
// callback with the runtime, which holds the module loaded.
thread_local const std::string* current_owner = nullptr;

}  // namespace

TraceOwnerScope::TraceOwnerScope(std::string sid) noexcept : sid_(std::move(sid)), outer_(current_owner) {
  current_owner = &sid_;
}

TraceOwnerScope::~TraceOwnerScope() { current_owner = outer_; }

const std::string* accepted_trace_owner() noexcept { return current_owner; }

}  // namespace ulvane

// The custom actions, UINT __stdcall Action(MSIHANDLE): the only code that knows the
// installer's calling convention. They make their calls through the library's own
// exports, so that the trace shows them as an installer's calls and the reason for a
// failed one is GetLastFailure's. Each action ends with one line in the log, of what
// it did or why it failed; a failure ends the install (ERROR_INSTALL_FAILURE), the
// user's Cancel ends it as cancelled (ERROR_INSTALL_USEREXIT), and nothing escapes.
#include <windows.h>
#include <msi.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/caller.h"
#include "common/failure.h"
#include "common/full_path.h"
#include "common/names.h"
#include "config/kept_copy.h"
#include "exports/exports.h"
#include "msi/action_data.h"
#include "msi/action_keys.h"
#include "msi/installer_session.h"
#include "msi/schedule.h"
#include "msi/trace_switch.h"

using namespace ulvane;
using namespace ulvane::msi;

namespace {

// The user answered Cancel while the action waited; what carries the action's line.
struct Cancelled {
  std::string what;
};

template <class Work>
UINT run_action(MSIHANDLE handle, const char* action, Work&& work) noexcept {
  const InstallerSession session(handle);
  try {
    session.log(std::string(action) + ": " + work(session));
    return ERROR_SUCCESS;
  } catch (const Cancelled& cancelled) {
    session.log(std::string(action) + " cancelled: " + cancelled.what);
    return ERROR_INSTALL_USEREXIT;
  } catch (...) {
    try {
      session.log(std::string(action) + " failed: " + failure_message(std::current_exception()));
    } catch (...) {
      // No memory left for the line: the installer's own line still names the action.
    }
    return ERROR_INSTALL_FAILURE;
  }
}

// Why the last export call failed, or otherwise when it did not say (a call that gave
// what the action cannot use without failing).
std::string why_last_call(const std::string& otherwise) {
  const std::string why = GetLastFailure();
  return why.empty() ? otherwise : why;
}

// The data of an action: CustomActionData when it runs from the install script; run
// immediate, the property immediate_property, where the action has one.
ActionData action_data(const InstallerSession& session, const char* action, KeyRules keys,
                       const char* immediate_property = nullptr) {
  if (session.deferred())
    return ActionData(std::string(action) + "'s CustomActionData", session.property("CustomActionData"), keys);
  if (!immediate_property)
    throw Failure::format("%s runs only as a deferred action (Execute=\"deferred\"), with its data in "
                          "CustomActionData",
                          action);
  return ActionData(std::string(action) + "'s property " + immediate_property, session.property(immediate_property),
                    keys);
}

// The file to trace the action's calls to: its data's Trace, or for an action run
// immediate the property named as the trace variable (ULVANE_TRACE); empty: as the
// process's environment says. An action run from the script may also write to a file
// of the account its data's User names (the installing user's, as UlvaneSchedule
// writes it), as well as its own.
TraceSwitch trace_switch(const InstallerSession& session, const ActionData* data) {
  std::string user;
  if (data && data->value("User")) {
    user = *data->value("User");
    if (!is_sid_text(user)) throw data->malformed("User is \"" + user + "\", not a SID such as S-1-5-21-...");
  }
  if (data && data->value("Trace")) return TraceSwitch(*data->value("Trace"), user);
  return TraceSwitch(session.deferred() ? "" : session.property(kTraceProperty), user);
}

struct Address {
  std::string host;
  std::string port;
  std::string text() const { return host + " port " + port; }
};

// The configuration names of GetCacheConfig's answer, which are on lines of their own.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The data's Cpf: a full path, or, where may_be_empty, the empty text.
std::string configuration_file(const ActionData& data, bool may_be_empty) {
  const std::string file = *data.value("Cpf");
  if (file.empty() && !may_be_empty) throw data.malformed("Cpf is empty");
  // The installer service's current folder is nobody's choice: a relative path would
  // land wherever it happens to be.
  if (!file.empty() && !is_full_path(file))
    throw data.malformed("Cpf is \"" + file + "\", not a full path such as C:\\InterSystems\\Cache\\cache.cpf");
  return file;
}

// Waits pause milliseconds in slices of at most 250 ms, saying before each slice how
// long is left; the user's Cancel ends the action at once, as cancelled after what.
void wait_for_next_attempt(const InstallerSession& session, const std::string& failed, int pause,
                           const std::string& what) {
  constexpr DWORD kSlice = 250;
  if (!session.start_progress("UlvaneCall", "Waiting for the server")) throw Cancelled{what};
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(pause);
  for (ULONGLONG now = GetTickCount64(); now < end || pause == 0; now = GetTickCount64()) {
    const ULONGLONG left = now < end ? end - now : 0;
    if (!session.show_progress(failed + "; trying again in " + std::to_string((left + 999) / 1000) + " s"))
      throw Cancelled{what};
    if (left == 0) break;
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(left, kSlice)));
  }
}

// The install's token from UlvaneSchedule; empty in data it did not write.
std::string install_token(const ActionData& data) {
  return data.value(kInstallKey).value_or(std::string());
}

// What ends an install's kept copy: its rollback puts it back, its commit lets it go.
enum class Settle { kPutBack, kLetGo };

// The log line for what a rollback or a commit (settle) found kept for a change (made
// by changer) of file, when it was not this install's copy.
std::string left_alone(Settle settle, const std::string& changer, const std::string& file,
                       const config::KeptOutcome& found) {
  switch (found.state) {
    case config::KeptState::kNone:
      return "found no copy of " + file + " kept by " + changer + ": nothing to " +
             (settle == Settle::kPutBack ? "put back" : "remove");
    case config::KeptState::kNoToken:
      return "has no install token (its data was not written by UlvaneSchedule): " + file + " and " +
             found.copy + " are left as they are";
    case config::KeptState::kAnotherOne:
      return found.copy + " was not kept by this install: " + file + " and the copy are left as they are";
    case config::KeptState::kNotCounted:
      return found.copy + " does not count (" + found.why + "): " + file + " and it are left as they are";
    case config::KeptState::kThisInstalls:
      break;
  }
  return std::string();
}

// The rollback (kPutBack) or commit (kLetGo) of a change kept for: puts the file back as
// this install's register or unregister kept it, byte for byte, and removes the copy;
// or only removes it. Anything else kept, or data with no token, leaves the file and
// the copy as they are, and the log says so.
UINT settle_kept(MSIHANDLE handle, const char* action, Settle settle, config::KeptFor kept) {
  const bool removal = kept == config::KeptFor::kRemoval;
  const std::string changer = removal ? "UlvaneUnregister" : "UlvaneRegister";
  const std::string before = removal ? "removal" : "install";
  return run_action(handle, action, [&](const InstallerSession& session) {
    const ActionData data = action_data(session, action, kRegisterKeys);
    const TraceSwitch trace = trace_switch(session, &data);
    // A removal's data may name no file (no configuration was left to find): nothing was kept.
    const std::string file = configuration_file(data, removal);
    const bool put_back = settle == Settle::kPutBack;
    if (file.empty())
      return std::string("no configuration file was found: nothing to ") + (put_back ? "put back" : "remove");
    const config::KeptOutcome found = put_back ? config::put_back_kept(file, kept, install_token(data))
                                               : config::forget_kept(file, kept, install_token(data));
    if (found.state != config::KeptState::kThisInstalls) return left_alone(settle, changer, file, found);
    return put_back ? "put " + file + " back as it was before the " + before
                    : "removed the copy of " + file + " kept for a rollback";
  });
}

}  // namespace

extern "C" {

// Each action traces its calls to the file its data's "Trace=" names or, run immediate,
// the property ULVANE_TRACE.

// Immediate: finds the server configuration ULVANE_CONFIG names, or else the first, and
// sets the properties below to what it finds. Where a lookup finds nothing it says why
// and leaves that property empty: the author's conditions decide what follows.
UINT __stdcall UlvaneFindServer(MSIHANDLE handle) {
  return run_action(handle, "UlvaneFindServer", [](const InstallerSession& session) -> std::string {
    if (session.deferred())
      throw Failure("UlvaneFindServer runs only as an immediate action: it sets properties, which an action "
                    "run from the install script cannot");
    const TraceSwitch trace = trace_switch(session, nullptr);
    const std::string wanted = session.property("ULVANE_CONFIG");
    for (const char* name : {"ULVANE_CONFIGURATIONS", "ULVANE_CONFIG", "ULVANE_CACHEDIR", "ULVANE_CPF", "ULVANE_PORT"})
      session.set_property(name, "");
    // Each line gives the library's own reason, as GetLastFailure and the trace give it.
    const auto not_found = [&](const std::string& why) { session.log("UlvaneFindServer: " + why); };

    const std::vector<std::string> names = lines_of(GetCacheConfig());
    if (names.empty()) {
      not_found(why_last_call("No server configuration is recorded on this machine"));
      return "found no server configuration";
    }
    std::string listed;
    for (const std::string& name : names) listed.append(listed.empty() ? "" : ";").append(name);
    session.set_property("ULVANE_CONFIGURATIONS", listed);
    std::string chosen = wanted.empty() ? names.front() : "";
    for (const std::string& name : names)
      if (chosen.empty() && same_name(name, wanted)) chosen = name;
    if (chosen.empty()) {
      // The lookup the name would have had says why, in the library's words.
      GetCacheDir(wanted.c_str());
      not_found(why_last_call("There is no configuration named " + wanted) + " (the configurations: " + listed +
                ")");
      return "found no configuration named " + wanted;
    }
    session.set_property("ULVANE_CONFIG", chosen);
    std::string found = "configuration " + chosen;

    // Each lookup on its own: one that finds nothing leaves the others to try. An empty
    // path is no place to install to or register in.
    const auto look_up = [&](const char* property, const std::string& what, const std::string& value,
                             const std::string& why_not) {
      if (value.empty()) {
        not_found("configuration " + chosen + " has no " + what + ": " + why_last_call(why_not));
        return;
      }
      session.set_property(property, value);
      found += ", " + what + " " + value;
    };
    std::string directory = GetCacheDir(chosen.c_str());
    // As the installer's own folder properties do, so that "[ULVANE_CACHEDIR]CSP" is a path.
    if (!directory.empty() && directory.back() != '\\') directory += '\\';
    look_up("ULVANE_CACHEDIR", "directory", directory, "its recorded directory is empty");
    look_up("ULVANE_CPF", "configuration file", GetCacheCpf(chosen.c_str()),
            "its recorded configuration file is empty");
    const int port = GetCachePort(chosen.c_str());
    look_up("ULVANE_PORT", "port", port > 0 ? std::to_string(port) : "",
            "its configuration file gives the port " + std::to_string(port));
    return "found " + found;
  });
}

// Deferred; CustomActionData "Cpf=<configuration file>": keeps the file as it is
// beside it, for UlvaneRegisterRollback, then registers the product's namespace and
// web application in it (UpdateCpf).
UINT __stdcall UlvaneRegister(MSIHANDLE handle) {
  return run_action(handle, "UlvaneRegister", [](const InstallerSession& session) {
    const ActionData data = action_data(session, "UlvaneRegister", kRegisterKeys);
    const TraceSwitch trace = trace_switch(session, &data);
    const std::string file = configuration_file(data, false);
    // UpdateCpf would make a new file there, which no server reads.
    const DWORD attributes = GetFileAttributesA(file.c_str());
    const DWORD error = GetLastError();
    if (attributes == INVALID_FILE_ATTRIBUTES && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
      throw Failure::format("The configuration file %s does not exist", file);
    config::keep_before_change(file, config::KeptFor::kRegister, install_token(data));
    if (UpdateCpf(file.c_str()) != 1) throw Failure(why_last_call("UpdateCpf failed"));
    return "registered the product's namespace and web application in " + file;
  });
}

// Rollback, scheduled before UlvaneRegister, with its data.
UINT __stdcall UlvaneRegisterRollback(MSIHANDLE handle) {
  return settle_kept(handle, "UlvaneRegisterRollback", Settle::kPutBack, config::KeptFor::kRegister);
}

// Commit, with UlvaneRegister's data.
UINT __stdcall UlvaneRegisterCommit(MSIHANDLE handle) {
  return settle_kept(handle, "UlvaneRegisterCommit", Settle::kLetGo, config::KeptFor::kRegister);
}

// Deferred, on removal; CustomActionData "Cpf=<configuration file>": keeps the file as
// it is beside it, for UlvaneUnregisterRollback, then takes the product's entries out
// of it (RemoveCpf). An empty Cpf (no configuration is left to find) or a file that is
// not there has nothing to remove.
UINT __stdcall UlvaneUnregister(MSIHANDLE handle) {
  return run_action(handle, "UlvaneUnregister", [](const InstallerSession& session) {
    const ActionData data = action_data(session, "UlvaneUnregister", kRegisterKeys);
    const TraceSwitch trace = trace_switch(session, &data);
    const std::string file = configuration_file(data, true);
    if (file.empty()) return std::string("no configuration file was found: nothing to remove");
    const DWORD attributes = GetFileAttributesA(file.c_str());
    const DWORD error = GetLastError();
    if (attributes == INVALID_FILE_ATTRIBUTES && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
      return "there is no " + file + ": nothing to remove";
    config::keep_before_change(file, config::KeptFor::kRemoval, install_token(data));
    if (RemoveCpf(file.c_str()) != 1) throw Failure(why_last_call("RemoveCpf failed"));
    return "removed the product's namespace and web application from " + file;
  });
}

// Rollback, scheduled before UlvaneUnregister, with its data.
UINT __stdcall UlvaneUnregisterRollback(MSIHANDLE handle) {
  return settle_kept(handle, "UlvaneUnregisterRollback", Settle::kPutBack, config::KeptFor::kRemoval);
}

// Commit, with UlvaneUnregister's data.
UINT __stdcall UlvaneUnregisterCommit(MSIHANDLE handle) {
  return settle_kept(handle, "UlvaneUnregisterCommit", Settle::kLetGo, config::KeptFor::kRemoval);
}

// Deferred; CustomActionData "Host=...;Port=...;Namespace=...", then in the order to
// load them "Routine=<name>,<file>" (LoadRtn into Namespace) and "InstallRoutine=<file>"
// (LoadFile: into %SYS as QUMAINST). Stops at the first that fails.
UINT __stdcall UlvaneLoadRoutines(MSIHANDLE handle) {
  return run_action(handle, "UlvaneLoadRoutines", [](const InstallerSession& session) {
    const ActionData data = action_data(session, "UlvaneLoadRoutines", kLoadRoutinesKeys);
    const Address address{*data.value("Host"), *data.value("Port")};
    const std::optional<std::string> name_space = data.value("Namespace");
    struct Load {
      std::string routine;  // empty for the install routine
      std::string file;
    };
    // Every entry is checked before the first routine goes to the server.
    std::vector<Load> loads;
    for (const auto& [key, value] : data.entries()) {
      if (key == "InstallRoutine") {
        if (value.empty()) throw data.malformed("an InstallRoutine is empty");
        loads.push_back({"", value});
      } else if (key == "Routine") {
        const std::size_t comma = value.find(',');
        if (comma == std::string::npos || comma == 0 || comma + 1 == value.size())
          throw data.malformed("the Routine \"" + value + "\" is not <name>,<file>");
        if (!name_space || name_space->empty()) throw data.malformed("Routine entries need a Namespace");
        loads.push_back({value.substr(0, comma), value.substr(comma + 1)});
      }
    }
    if (loads.empty()) throw data.malformed("it names no Routine and no InstallRoutine");
    const TraceSwitch trace = trace_switch(session, &data);

    std::string loaded;  // the routines so far, for a failure
    std::string done;    // what was loaded from where, for the log
    for (const Load& load : loads) {
      const bool install_routine = load.routine.empty();
      const std::string what =
          install_routine ? "the install routine into %SYS" : "routine " + load.routine + " into " + *name_space;
      const int status =
          install_routine
              ? LoadFile(address.host.c_str(), address.port.c_str(), load.file.c_str())
              : LoadRtn(load.file.c_str(), address.host.c_str(), address.port.c_str(), name_space->c_str(),
                        load.routine.c_str());
      if (status != 1)
        throw Failure::format("Could not load %s at %s from %s%s: %s", what, address.text(), load.file,
                              loaded.empty() ? "" : " (loaded before it: " + loaded + ")",
                              why_last_call(install_routine ? "LoadFile failed" : "LoadRtn failed"));
      loaded.append(loaded.empty() ? "" : ", ").append(install_routine ? "QUMAINST" : load.routine);
      done.append(done.empty() ? "" : ", ").append(what).append(" from ").append(load.file);
    }
    return "loaded " + done + ", at " + address.text();
  });
}

// Deferred (CustomActionData) or immediate (the property ULVANE_CALL), with the same
// data: "Host=...;Port=...;Namespace=...;Expression=..." and, optionally, "Expect=" the
// answer the install needs, "Attempts=" how often to ask and "Pause=" milliseconds
// between attempts (their ranges and defaults: action_keys.h). Immediate, it sets
// ULVANE_ANSWER to the answer. Each attempt that fails has its line in the log; while
// it waits for the next, it says so, and the user's Cancel ends it at once.
UINT __stdcall UlvaneCall(MSIHANDLE handle) {
  return run_action(handle, "UlvaneCall", [](const InstallerSession& session) {
    const bool deferred = session.deferred();
    const ActionData data = action_data(session, "UlvaneCall", kCallKeys, "ULVANE_CALL");
    const Address address{*data.value("Host"), *data.value("Port")};
    const std::string name_space = *data.value("Namespace");
    const std::string expression = *data.value("Expression");
    const std::optional<std::string> expected = data.value("Expect");
    const int attempts = data.number(kAttempts);
    const int pause = data.number(kPause);
    const TraceSwitch trace = trace_switch(session, &data);
    if (!deferred) session.set_property("ULVANE_ANSWER", "");

    const std::string asked = "asked " + expression + " in namespace " + name_space + " at " + address.text();
    std::string why;
    for (int attempt = 1;; ++attempt) {
      const std::string answer =
          Call(address.host.c_str(), address.port.c_str(), name_space.c_str(), expression.c_str());
      // A failed Call answers with its failure's message, which GetLastFailure gives too.
      why = GetLastFailure();
      if (why.empty()) {
        if (!expected || answer == *expected) {
          if (!deferred) session.set_property("ULVANE_ANSWER", answer);
          return asked + ", it answered \"" + answer + "\"";
        }
        why = "it answered \"" + answer + "\", not \"" + *expected + "\"";
      }
      const std::string of_attempts = std::to_string(attempt) + " of " + std::to_string(attempts);
      if (attempts > 1) session.log("UlvaneCall: " + asked + ", attempt " + of_attempts + ": " + why);
      if (attempt == attempts) break;
      wait_for_next_attempt(session, "Attempt " + of_attempts + " failed", pause,
                            asked + ", after attempt " + of_attempts);
    }
    throw Failure::format("%s: %s", asked, why);
  });
}

// Immediate, before the install script is written and after the files' places are
// known (CostFinalize): writes each deferred action's CustomActionData from the
// package's template of it, the property "UlvaneData.<action>" in its Property table,
// with the installing user's SID as User. See schedule.h.
UINT __stdcall UlvaneSchedule(MSIHANDLE handle) {
  return run_action(handle, "UlvaneSchedule", [](const InstallerSession& session) {
    if (session.deferred())
      throw Failure("UlvaneSchedule runs only as an immediate action: it reads the package's tables and sets "
                    "properties, which an action run from the install script cannot");
    std::string actions;
    for (const ScheduledData& scheduled : scheduled_data(session, caller_sid_text())) {
      session.set_property(scheduled.action.c_str(), scheduled.data);
      actions.append(actions.empty() ? "" : ", ").append(scheduled.action);
    }
    return "set the data of " + actions;
  });
}

}  // extern "C"

// The keys each action's data takes: the actions read their data by these rules, and
// UlvaneSchedule checks a package's templates by the same ones before it writes any.
#pragma once

#include <span>
#include <string_view>

namespace ulvane::msi {

// Where a key's value may come from.
enum class KeySource {
  kAny,       // the package's text, properties included
  kAuthored,  // the package's own text and its File table only: it names what runs
  kSchedule,  // only UlvaneSchedule writes it
};

// One key an action takes: whether it must be there, and whether it may come more than once.
struct KeyRule {
  std::string_view name;
  bool required = false;
  bool repeated = false;
  KeySource source = KeySource::kAny;
};

using KeyRules = std::span<const KeyRule>;

// A whole number an action's data may give, and the value it has when absent.
struct NumberRule {
  std::string_view name;
  int absent;
  int low;
  int high;
};

// Every action's data may name a trace file, and the account whose file it may be. The
// actions that keep the configuration file for a rollback also take the install's
// token, which names the copy as that install's.
inline constexpr std::string_view kInstallKey = "Install";
inline constexpr KeyRule kRegisterKeys[] = {{"Cpf", true},
                                            {"Trace"},
                                            {"User", false, false, KeySource::kSchedule},
                                            {kInstallKey, false, false, KeySource::kSchedule}};
inline constexpr KeyRule kLoadRoutinesKeys[] = {
    {"Host", true},
    {"Port", true},
    {"Namespace"},
    {"Routine", false, true, KeySource::kAuthored},
    {"InstallRoutine", false, true, KeySource::kAuthored},
    {"Trace"},
    {"User", false, false, KeySource::kSchedule}};
inline constexpr NumberRule kAttempts{"Attempts", 1, 1, 100};
inline constexpr NumberRule kPause{"Pause", 1000, 0, 600000};  // milliseconds
inline constexpr KeyRule kCallKeys[] = {{"Host", true},
                                        {"Port", true},
                                        {"Namespace", true},
                                        {"Expression", true},
                                        {"Expect"},
                                        {kAttempts.name},
                                        {kPause.name},
                                        {"Trace"},
                                        {"User", false, false, KeySource::kSchedule}};

// The actions that run from the install script, by the entry point a package names.
struct DeferredEntry {
  std::string_view entry;
  KeyRules keys;
};
// The actions that act on the configuration file all take the register's keys.
inline constexpr DeferredEntry kDeferredEntries[] = {{"UlvaneRegister", kRegisterKeys},
                                                     {"UlvaneRegisterRollback", kRegisterKeys},
                                                     {"UlvaneRegisterCommit", kRegisterKeys},
                                                     {"UlvaneUnregister", kRegisterKeys},
                                                     {"UlvaneUnregisterRollback", kRegisterKeys},
                                                     {"UlvaneUnregisterCommit", kRegisterKeys},
                                                     {"UlvaneLoadRoutines", kLoadRoutinesKeys},
                                                     {"UlvaneCall", kCallKeys}};

}  // namespace ulvane::msi

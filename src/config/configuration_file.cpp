#include "config/configuration_file.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "common/names.h"
#include "common/system_message.h"
#include "config/extract_field.h"
#include "config/file_lock.h"
#include "config/file_path.h"
#include "config/integer_syntax.h"
#include "config/journal.h"
#include "config/locked_file.h"
#include "config/profile_file.h"
#include "config/profile_text.h"
#include "config/registry.h"
#include "config/working_copy.h"

namespace ulvane::config {
namespace {

constexpr const char* kStartupSection = "Startup";
constexpr const char* kDefaultPortKey = "DefaultPort";
constexpr std::int32_t kNotFound = -1;

struct EntryRule {
  const char* section;
  const char* key_prefix;
  const char* match;
  const char* value;
};

// Applied in this order, each to a section of its own.
constexpr EntryRule kEntryRules[] = {
    {"Namespaces", "Nsp_", "ULV", "ULV,CACHELIB,CACHESYS,CACHELIB,CACHESYS,CACHELIB,CACHETEMP"},
    {"CSP.Applications", "CSPApp_", "/csp/ulv",
     "/csp/ulv,ulv,1,1,%ulv.event,900,1,,ULV,0,,/csp/ulv/error.csp,%ulv,,0"},
};

std::int32_t entry_number(const std::string& key) {
  std::string text = extract_field(key, '_', 2);
  auto number = parse_integer(text);
  if (!number) throw Failure::format("'%s' is not a valid integer value", text);
  return *number;
}

// A match spelled otherwise ("Nsp_02", "Nsp_0x2", "Nsp_2_old") is written under
// the key rebuilt from its number, which may hold an entry of its own.
bool holds_another_entry(const ProfileFile& file, const EntryRule& rule, const std::vector<std::string>& keys,
                         const std::string& key) {
  // The profile functions find keys without regard to case.
  auto same = [&](const std::string& name) { return same_name(name, key); };
  return std::any_of(keys.begin(), keys.end(), same) &&
         extract_field(file.read_value(rule.section, key), ',', 1) != rule.match;
}

// The entry the rule writes: the key of the last match, or the next free number.
ProfileEntry chosen_entry(const ProfileFile& file, const EntryRule& rule) {
  const std::vector<std::string> keys = file.key_names(rule.section);
  std::int32_t chosen = kNotFound;
  std::int32_t highest = 0;
  for (const std::string& key : keys) {
    const std::int32_t number = entry_number(key);
    if (number > highest) highest = number;
    if (extract_field(file.read_value(rule.section, key), ',', 1) == rule.match) chosen = number;
  }
  // Writing over another entry would lose it: the match then counts as none.
  if (chosen != kNotFound && holds_another_entry(file, rule, keys, rule.key_prefix + std::to_string(chosen)))
    chosen = kNotFound;
  if (chosen == kNotFound) {
    // Past the largest number the next one would wrap round onto a negative key
    // that may belong to someone else: refuse instead of guessing.
    if (highest == std::numeric_limits<std::int32_t>::max())
      throw Failure::format("No free entry number in section %s", rule.section);
    chosen = highest + 1;
  }
  return {rule.section, rule.key_prefix + std::to_string(chosen), rule.value};
}

// The profile functions report a rewrite that a failed write cut short as a success;
// the error that write left behind says why, where it is one a write gives.
std::string why_cut_short(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_WRITE_FAULT:
      return system_reason(error);
    default:
      return "the rewritten file came out incomplete";
  }
}

// The entries of the rule's section that the rule maintains: under a key with its
// prefix (in any case, as the profile functions find keys) and with its match as the
// first field, each key once, in file order.
void add_product_entries(const ProfileFile& file, const EntryRule& rule, std::vector<ProfileEntry>& entries) {
  const std::string prefix = rule.key_prefix;
  for (const std::string& key : file.key_names(rule.section)) {
    if (key.size() < prefix.size() || !same_name(std::string_view(key).substr(0, prefix.size()), prefix))
      continue;
    const bool seen = std::any_of(entries.begin(), entries.end(), [&](const ProfileEntry& entry) {
      return entry.section == rule.section && same_name(entry.key, key);
    });
    std::string value = file.read_value(rule.section, key);
    if (!seen && extract_field(value, ',', 1) == rule.match)
      entries.push_back({rule.section, key, std::move(value)});
  }
}

// One change of the file, chosen from the file itself and made on a working copy.
struct Change {
  std::vector<ProfileEntry> written;  // in this order
  std::vector<ProfileEntry> removed;  // their keys go
  std::vector<std::string> emptied;   // sections that go once those keys have gone
  // A failure that ends the call once what was chosen before it is in place.
  std::exception_ptr stopped;

  bool nothing() const { return written.empty() && removed.empty() && !stopped; }
};

// What a change makes of the file: read through the profile functions, and as bytes
// (which do not exist for a file that is not there).
using ChooseChange = Change (*)(const ProfileFile& file, const FileContents& before);

// The rules, in order. A rule that cannot be applied stops the update; what the rules
// before it chose is still written.
Change registration(const ProfileFile& file, const FileContents&) {
  Change change;
  for (const EntryRule& rule : kEntryRules) {
    try {
      change.written.push_back(chosen_entry(file, rule));
    } catch (const Failure&) {
      change.stopped = std::current_exception();
      break;
    }
  }
  return change;
}

// Every entry the rules maintain, and each of their sections that holds nothing else.
Change removal(const ProfileFile& file, const FileContents& before) {
  Change change;
  for (const EntryRule& rule : kEntryRules) add_product_entries(file, rule, change.removed);
  change.emptied = sections_left_empty(before.bytes, change.removed);
  return change;
}

// The change made on a working copy of the file at target, which goes in place whole,
// so that the path holds the old file or the new one at every moment. False when
// another program changed the file meanwhile: nothing was done. A change with nothing
// to do leaves the file as it is, not even written.
bool change_copy(const std::string& target, const std::string& path, bool& existed, ChooseChange choose) {
  FileContents before;
  try {
    before = read_for_update(target, path);
  } catch (const Failure&) {
    // A file this process may read but not write (read-only, or held by another program)
    // needs no write when there is nothing to change in it.
    const ProfileFile file(target);
    if (file.unreadable_reason().empty() && choose(file, FileContents{}).nothing()) return true;
    throw;
  }
  // Made afresh, a file removed meanwhile would lose every line the customer had.
  if (existed && !before.exists)
    throw Failure::format("Unable to write to %s: another program removed it during the update", path);
  existed = before.exists;
  const std::string saved = saved_copy_of(target);
  if (!before.exists && GetFileAttributesA(saved.c_str()) != INVALID_FILE_ATTRIBUTES)
    throw Failure::format(
        "Unable to write to %s: it is missing, and %s holds its last update: put that in its place", path,
        saved);
  // Each rule reads its own section, which no other rule writes, so the change is
  // chosen from the file itself: the profile functions read a file written in the last
  // two seconds (the fresh copy) again at every call, which made large files several
  // times slower.
  const Change change = choose(ProfileFile(target), before);
  if (change.written.empty() && change.removed.empty()) {
    if (change.stopped) std::rethrow_exception(change.stopped);
    return true;
  }
  WorkingCopy copy(target, path, before);
  const ProfileFile copy_file(copy.path(), path);
  // The error the last write left: the profile functions report a rewrite that a failed
  // write cut short as a success.
  DWORD left_behind = ERROR_SUCCESS;
  for (const ProfileEntry& entry : change.written) {
    copy_file.write_value(entry.section, entry.key, entry.value);
    left_behind = GetLastError();
  }
  for (const ProfileEntry& entry : change.removed) {
    copy_file.remove_key(entry.section, entry.key);
    left_behind = GetLastError();
  }
  for (const std::string& section : change.emptied) {
    copy_file.remove_section(section);
    left_behind = GetLastError();
  }
  const std::string after = copy.bytes();
  const bool whole = change.removed.empty()
                         ? keeps_every_line(before.bytes, after, change.written)
                         : keeps_every_other_line(before.bytes, after, change.removed, change.emptied);
  if (!whole) throw Failure::format("Unable to write to %s: %s", path, why_cut_short(left_behind));
  if (!copy.put_in_place(before, after)) return false;
  if (change.stopped) std::rethrow_exception(change.stopped);
  return true;
}

// One change of the file named by path, under its lock, after what an ended change left
// has been put back.
void change_file(const std::string& path, ChooseChange choose) {
  const LockedFile file(path);
  // Another program's change made while this one ran is kept: the change starts
  // again, once, on the file as it now is. The lock orders this library's changes only.
  bool existed = false;
  if (change_copy(file.target, file.shown_as, existed, choose) ||
      change_copy(file.target, file.shown_as, existed, choose))
    return;
  throw Failure::format("Unable to write to %s: another program kept changing it", file.shown_as);
}

}  // namespace

// Every way to -1 but a stored -1 is a failure, so that the trace can tell them apart.
std::int32_t cache_port(const std::string& configuration) {
  const std::string path = configuration_file_path(configuration);
  const ProfileFile file(path);
  const std::string text = file.read_value(kStartupSection, kDefaultPortKey);
  if (const auto number = parse_integer(text)) return *number;
  if (path.empty()) throw Failure::format("No configuration file is recorded for '%s'", configuration);
  if (!text.empty())
    throw Failure::format("'%s' is not a valid integer value (%s in section %s of %s)", text, kDefaultPortKey,
                          kStartupSection, path);
  const std::string reason = file.unreadable_reason();
  if (!reason.empty()) throw Failure::format("Unable to read %s: %s", path, reason);
  throw Failure::format("No %s in section %s of %s", kDefaultPortKey, kStartupSection, path);
}

void update_cpf(const std::string& path) {
  change_file(path, registration);
}

void remove_cpf(const std::string& path) {
  change_file(path, removal);
}

std::vector<ProfileEntry> product_entries(const std::string& path) {
  const ProfileFile file(path);
  std::vector<ProfileEntry> entries;
  for (const EntryRule& rule : kEntryRules) add_product_entries(file, rule, entries);
  return entries;
}

}  // namespace ulvane::config

#include "config/kept_copy.h"

#include <windows.h>

#include "common/failure.h"
#include "common/owner.h"
#include "common/system_message.h"
#include "config/file_bytes.h"
#include "config/file_path.h"
#include "config/locked_file.h"
#include "config/record_header.h"
#include "config/trusted_owner.h"
#include "config/working_copy.h"

namespace ulvane::config {
namespace {

// "ULVANE KEPT COPY 1", the file's path (for the people who read it), its key (the
// same for the file's every name, and kept when a rename puts a new file in its
// place), the install's token (empty for none), the size and checksum of the bytes,
// each on a line of its own, then the bytes.
constexpr std::string_view kMagic = "ULVANE KEPT COPY 1\r\n";

std::string header(const std::string& target, const std::string& token, const std::string& bytes) {
  return std::string(kMagic) + target + "\r\n" + locate(target).key + "\r\n" + token + "\r\n" +
         size_and_checksum(bytes) + "\r\n";
}

struct Found {
  enum class State { kNone, kNotCounted, kCounted } state = State::kNone;
  std::string why;
  std::string token;
  std::string bytes;
};

Found not_counted(std::string why) {
  Found found;
  found.state = Found::State::kNotCounted;
  found.why = std::move(why);
  return found;
}

// What is in the place of target's kept copy.
Found read_kept(const std::string& kept, const std::string& target) {
  std::string text;
  {
    const FileHandle source(CreateFileA(kept.c_str(), GENERIC_READ | READ_CONTROL,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!source) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Found{};
      return not_counted("it cannot be read: " + system_reason(error));
    }
    if (std::string owner = untrusted_owner(source.get()); !owner.empty()) return not_counted(owner);
    text = read_all(source.get(), kept);
  }
  std::size_t at = kMagic.size();
  std::string path, key, sizes;
  Found found;
  if (text.compare(0, kMagic.size(), kMagic) != 0 || !next_line(text, at, path) || !next_line(text, at, key) ||
      !next_line(text, at, found.token) || !next_line(text, at, sizes))
    return not_counted("it is not whole");
  found.bytes = text.substr(at);
  if (sizes != size_and_checksum(found.bytes))
    return not_counted("it is not whole");
  if (key != locate(target).key) return not_counted("it was kept for another file");
  found.state = Found::State::kCounted;
  return found;
}

// What a rollback or a commit finds for this install's token.
KeptOutcome outcome(const Found& found, const std::string& kept, const std::string& token) {
  KeptOutcome result;
  result.copy = kept;
  switch (found.state) {
    case Found::State::kNone:
      result.state = KeptState::kNone;
      break;
    case Found::State::kNotCounted:
      result.state = KeptState::kNotCounted;
      result.why = found.why;
      break;
    case Found::State::kCounted:
      result.state = token.empty()          ? KeptState::kNoToken
                     : found.token == token ? KeptState::kThisInstalls
                                            : KeptState::kAnotherOne;
      break;
  }
  return result;
}

void remove_kept(const std::string& kept) {
  if (!remove_file(kept)) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      throw Failure::format("Unable to remove %s: %s", kept, system_reason(error));
  }
}

}  // namespace

std::string kept_copy_of(const std::string& target, KeptFor change) {
  return target + (change == KeptFor::kRegister ? ".ulvane-before" : ".ulvane-before-removal");
}

void keep_before_change(const std::string& path, KeptFor change, const std::string& token) {
  const LockedFile file(path);
  const FileContents before = read_for_update(file.target, file.shown_as);
  if (!before.exists) throw Failure::format("Unable to keep %s as it is: it is not there", file.shown_as);
  const std::string kept = kept_copy_of(file.target, change);
  const Found found = read_kept(kept, file.target);
  if (found.state == Found::State::kNotCounted)
    throw Failure::format("Unable to keep %s as it is: %s is in the place of its kept copy, but it does not "
                          "count: %s; it is left as it is",
                          file.shown_as, kept, found.why);
  // Kept by this install already: that copy is the file before the install's first change.
  if (found.state == Found::State::kCounted && !token.empty() && found.token == token) return;
  // Made as the file is (its access list, owner and attributes), so that its bytes are
  // open to no more readers than the file's; one an earlier install left is replaced.
  FileContents copied = before;
  copied.bytes = header(file.target, token, before.bytes) + before.bytes;
  WorkingCopy copy(file.target, file.shown_as, copied);
  copy.keep_as(kept);
}

KeptOutcome put_back_kept(const std::string& path, KeptFor change, const std::string& token) {
  const LockedFile file(path);
  const std::string kept = kept_copy_of(file.target, change);
  const Found found = read_kept(kept, file.target);
  const KeptOutcome result = outcome(found, kept, token);
  if (result.state != KeptState::kThisInstalls) return result;
  // Another program's change made meanwhile is undone too: the file goes back to what
  // it was before the install, as the install promised.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const FileContents now = read_for_update(file.target, file.shown_as);
    WorkingCopy copy(file.target, file.shown_as, now);
    copy.hold(found.bytes);
    if (copy.put_in_place(now, found.bytes)) {
      remove_kept(kept);
      return result;
    }
  }
  throw Failure::format("Unable to write to %s: another program kept changing it", file.shown_as);
}

KeptOutcome forget_kept(const std::string& path, KeptFor change, const std::string& token) {
  const LockedFile file(path);
  const std::string kept = kept_copy_of(file.target, change);
  const KeptOutcome result = outcome(read_kept(kept, file.target), kept, token);
  if (result.state == KeptState::kThisInstalls) remove_kept(kept);
  return result;
}

std::string kept_copy_left(const std::string& target, KeptFor change) {
  const std::string kept = kept_copy_of(target, change);
  const Found found = read_kept(kept, target);
  switch (found.state) {
    case Found::State::kNone:
      return std::string();
    case Found::State::kNotCounted:
      return kept + " is where an install keeps the file for its rollback, but it does not count (" + found.why +
             "): no install keeps the file until it is gone";
    case Found::State::kCounted:
      break;
  }
  return (found.token.empty() ? "a copy no rollback puts back, kept without an install's token, is in "
                              : "an install kept the file as it was before it in ") +
         kept + ": that install is still running, or it ended without its commit or rollback; once no install "
         "runs, the copy may go";
}

}  // namespace ulvane::config

#include "config/journal.h"

#include <windows.h>

#include <vector>

#include "common/failure.h"
#include "common/owner.h"
#include "common/system_message.h"
#include "config/file_bytes.h"
#include "config/file_path.h"

namespace ulvane::config {
namespace {

// "ULVANE JOURNAL 1", the file's path, the size and checksum of its old bytes, each
// on a line of its own, then the old bytes: a journal cut short shows as one.
constexpr std::string_view kMagic = "ULVANE JOURNAL 1\r\n";

std::string header(const std::string& target, std::string_view bytes) {
  return std::string(kMagic) + target + "\r\n" + std::to_string(bytes.size()) + " " + hash_digits(bytes) +
         "\r\n";
}

enum class Kept { kWhole, kCutShort, kOtherFiles };

// What a journal holds for target: its old bytes, whole, or a journal cut short while
// it was written, or another file's.
Kept read_journal(const std::string& journal, const std::string& target, std::string& bytes) {
  if (journal.size() < kMagic.size())
    return kMagic.substr(0, journal.size()) == journal ? Kept::kCutShort : Kept::kOtherFiles;
  if (journal.compare(0, kMagic.size(), kMagic) != 0) return Kept::kOtherFiles;
  const std::size_t path_end = journal.find("\r\n", kMagic.size());
  if (path_end == std::string::npos) return Kept::kCutShort;
  if (!same_path(journal.substr(kMagic.size(), path_end - kMagic.size()), target)) return Kept::kOtherFiles;
  const std::size_t size_end = journal.find("\r\n", path_end + 2);
  if (size_end == std::string::npos) return Kept::kCutShort;
  bytes = journal.substr(size_end + 2);
  const bool whole = journal.compare(path_end + 2, size_end - path_end - 2,
                                     std::to_string(bytes.size()) + " " + hash_digits(bytes)) == 0;
  return whole ? Kept::kWhole : Kept::kCutShort;
}

void remove_journal(const std::string& journal_path, const std::string& shown_as) {
  if (!remove_file(journal_path))
    throw Failure::format("Unable to write to %s: the journal %s cannot be removed: %s", shown_as,
                          journal_path, system_reason(GetLastError()));
}

// Puts the journal's old bytes back into target; the error when they did not go back.
DWORD put_back(const std::string& target, const std::string& bytes) {
  const FileHandle file(CreateFileA(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file ? overwrite_whole(file.get(), bytes) : GetLastError();
}

void recover_from(const std::string& journal_path, const std::string& target, const std::string& shown_as) {
  // Most updates find none: a look costs less than an open.
  if (GetFileAttributesA(journal_path.c_str()) == INVALID_FILE_ATTRIBUTES &&
      GetLastError() == ERROR_FILE_NOT_FOUND)
    return;
  FileHandle journal(CreateFileA(journal_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!journal) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    throw Failure::format(
        "Unable to write to %s: the journal %s of an update that was ended cannot be read: %s", shown_as,
        journal_path, system_reason(error));
  }
  std::string bytes;
  const Kept kept = read_journal(read_all(journal.get(), shown_as), target, bytes);
  if (kept == Kept::kOtherFiles) return;
  // One cut short was being written when its update was ended: the file was not touched yet.
  if (kept == Kept::kWhole) {
    if (const DWORD error = put_back(target, bytes); error != ERROR_SUCCESS)
      throw Failure::format(
          "Unable to write to %s: an update that was ended left its old bytes in %s, and they cannot be put "
          "back: %s",
          shown_as, journal_path, system_reason(error));
  }
  journal.reset();
  remove_journal(journal_path, shown_as);
}

}  // namespace

std::vector<std::string> journal_places(const std::string& target) {
  std::vector<std::string> places{target + ".ulvane-journal"};
  const std::string folder = temporary_folder();
  if (!folder.empty()) places.push_back(folder + "\\ulvane-journal-" + path_key(target));
  return places;
}

Journal::Journal(const std::string& target, const std::string& shown_as, const FileContents& original)
    : shown_as_(shown_as) {
  // Made with the file's own access list: the old bytes are read by no one the file
  // does not let read them.
  const std::string& old_bytes = original.bytes;
  std::string descriptor = access_list_of(original.security);
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.empty() ? nullptr : descriptor.data(), FALSE};
  FileHandle file;
  for (const std::string& candidate : journal_places(target)) {
    path_ = candidate;
    file.reset(CreateFileA(path_.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
    if (file || GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  if (!file) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS)
      throw Failure::format("Unable to write to %s: %s is in the way", shown_as, path_);
    fail_to_write(shown_as, error);
  }
  DWORD error = write_at(file.get(), 0, header(target, old_bytes) + old_bytes);
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file.get())) error = GetLastError();
  if (error != ERROR_SUCCESS) {
    file.reset();
    remove_file(path_);
    fail_to_write(shown_as, error);
  }
}

void Journal::dismiss() {
  remove_journal(path_, shown_as_);
}

void recover_journal(const std::string& target, const std::string& shown_as) {
  for (const std::string& journal_path : journal_places(target)) recover_from(journal_path, target, shown_as);
}

}  // namespace ulvane::config

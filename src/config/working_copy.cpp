#include "config/working_copy.h"

#include <algorithm>
#include <string_view>

#include "common/failure.h"
#include "common/owner.h"
#include "common/system_message.h"
#include "config/file_path.h"
#include "config/journal.h"

namespace ulvane::config {
namespace {

// Copies are named "ulvane-<process>-<thread>-<count>-<machine>.tmp" for the process
// and the machine that made them, so that one left behind by a process of this machine
// that was ended can be told from one in use, here or on another machine that writes
// to the same folder through a share.
constexpr std::string_view kCopyStart = "ulvane-";
constexpr std::string_view kCopyEnd = ".tmp";
// How long a rename over the file is tried again while a reader has the file open:
// readers hold it for moments.
constexpr ULONGLONG kRenameRetryMilliseconds = 500;
// What the copy that replaces a file takes of its attributes.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string hex(unsigned long long value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), kHexDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return digits;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Eight hexadecimal digits that stand for this machine's name: from the environment,
// which every process of the machine is given, else (a tenth of a millisecond on
// Wine) from the system.
std::string this_machine() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
  DWORD size = GetEnvironmentVariableA("COMPUTERNAME", name, sizeof name);
  if (size == 0 || size >= sizeof name) {
    size = sizeof name;
    if (!GetComputerNameA(name, &size)) size = 0;
  }
  return hash_digits(std::string_view(name, size)).substr(8);
}

// Whether files in folder may be on another machine's disk, whose processes this one
// cannot see.
bool on_a_remote_volume(const std::string& folder) {
  if (folder.rfind("\\\\", 0) == 0) return true;
  char root[MAX_PATH + 1] = "";
  if (!GetVolumePathNameA((folder + "\\").c_str(), root, sizeof root)) return true;
  return GetDriveTypeA(root) == DRIVE_REMOTE;
}

bool process_running(DWORD process_id) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
  if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

// Removes only copies a process of this machine made and left when it ended; a copy a
// failure named (read-only: see keep_as_saved) stays, and nothing goes on a remote
// volume, where a process number of another machine would look like an ended one here.
void remove_stale_copies(const std::string& folder) {
  WIN32_FIND_DATAA found{};
  const std::string pattern = folder + "\\" + std::string(kCopyStart) + "*" + std::string(kCopyEnd);
  const FindHandle find(FindFirstFileA(pattern.c_str(), &found));
  if (!find) return;
  do {
    const DWORD process_id = working_copy_maker(found.cFileName);
    if (process_id == 0 || process_id == GetCurrentProcessId() || found.dwFileAttributes & FILE_ATTRIBUTE_READONLY ||
        process_running(process_id))
      continue;
    // Asked only now: the drive's type takes two thirds of a millisecond on Wine.
    if (on_a_remote_volume(folder)) return;
    remove_file(folder + "\\" + found.cFileName);
  } while (FindNextFileA(find.get(), &found));
}

}  // namespace

DWORD working_copy_maker(std::string_view name) {
  if (name.substr(0, kCopyStart.size()) != kCopyStart || name.size() < kCopyStart.size() + kCopyEnd.size() ||
      name.substr(name.size() - kCopyEnd.size()) != kCopyEnd)
    return 0;
  name = name.substr(kCopyStart.size(), name.size() - kCopyStart.size() - kCopyEnd.size());
  unsigned long long fields[3] = {};
  for (unsigned long long& field : fields) {
    const std::size_t end = std::min(name.find('-'), name.size());
    if (end == 0 || end > 16 || name.substr(0, end).find_first_not_of(kHexDigits) != std::string_view::npos)
      return 0;
    for (char digit : name.substr(0, end)) field = field << 4 | kHexDigits.find(digit);
    name.remove_prefix(std::min(end + 1, name.size()));
  }
  // Another machine's copy (or an earlier version's, which did not say) is none of ours.
  if (name != this_machine()) return 0;
  name = std::string_view();
  return name.empty() && fields[0] <= MAXDWORD ? static_cast<DWORD>(fields[0]) : 0;
}

std::string saved_copy_of(const std::string& target) {
  return target + ".ulvane-saved";
}

WorkingCopy::WorkingCopy(std::string target, std::string shown_as, const FileContents& original)
    : target_(std::move(target)), shown_as_(std::move(shown_as)) {
  // Made with what belongs to the file, so that renamed over it, the copy is the file as
  // its owner left it, and its contents are never open to more readers than the file's:
  // its owner, group and access list (and audit list), and its attributes.
  std::string descriptor = original.security;
  const DWORD kept = original.attributes & kKeptAttributes;
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  // Unique to this call as well: the profile functions keep recently used files by name.
  const std::string name = std::string(kCopyStart) + hex(GetCurrentProcessId()) + "-" +
                           hex(GetCurrentThreadId()) + "-" +
                           hex(static_cast<unsigned long long>(now.QuadPart)) + "-" + this_machine() +
                           std::string(kCopyEnd);
  // A folder where this process may change the file but not add one: the copy goes to
  // the temporary folder, and the file could only be written over where it stands,
  // which needs a journal beside it: put_in_place then says why it cannot be.
  FileHandle file;
  DWORD error = ERROR_SUCCESS;
  for (const std::string& folder : {folder_of(target_), temporary_folder()}) {
    if (folder.empty()) continue;
    remove_stale_copies(folder);
    path_ = folder + "\\" + name;
    beside_ = folder == folder_of(target_);
    for (;;) {
      SECURITY_ATTRIBUTES security{sizeof security, descriptor.empty() ? nullptr : descriptor.data(), FALSE};
      file.reset(CreateFileA(path_.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                             kept ? kept : FILE_ATTRIBUTE_NORMAL, nullptr));
      error = file ? ERROR_SUCCESS : GetLastError();
      // An owner this process may not give a file: the copy takes the access list
      // alone, and cannot take the file's place.
      if ((error != ERROR_INVALID_OWNER && error != ERROR_INVALID_PRIMARY_GROUP) || !whole_security_) break;
      descriptor = access_list_of(original.security);
      whole_security_ = false;
    }
    if (file || error != ERROR_ACCESS_DENIED || !original.exists) break;
  }
  if (!file) fail_to_write(shown_as_, error);
  error = write_at(file.get(), 0, original.bytes);
  file.reset();
  if (error != ERROR_SUCCESS) {
    remove_file(path_);
    fail_to_write(shown_as_, error);
  }
}

WorkingCopy::~WorkingCopy() {
  if (!gone_) remove_file(path_);
}

std::string WorkingCopy::bytes() const {
  const FileHandle file(CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file || !FlushFileBuffers(file.get())) fail_to_write(shown_as_, GetLastError());
  return read_all(file.get(), shown_as_);
}

void WorkingCopy::hold(std::string_view bytes) {
  const FileHandle file(
      CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) fail_to_write(shown_as_, GetLastError());
  const DWORD error = overwrite_whole(file.get(), bytes);
  if (error != ERROR_SUCCESS) fail_to_write(shown_as_, error);
}

void WorkingCopy::keep_as(const std::string& kept) {
  // Across volumes from the temporary folder, too: a copy, then the working one goes.
  if (!MoveFileExA(path_.c_str(), kept.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    fail_to_write(kept, GetLastError());
  gone_ = true;
}

bool WorkingCopy::put_in_place(const FileContents& original, const std::string& bytes) {
  if (!unchanged_since(target_, original)) return false;
  if (!original.exists) {
    if (MoveFileExA(path_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH)) return gone_ = true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
    fail_to_write(shown_as_, error);
  }
  // A file with other names stays the same file, and so keeps them; so does a
  // read-only one that the platform lets this process write; and one whose security
  // the copy cannot take on.
  if (!beside_ || original.links > 1 || original.attributes & FILE_ATTRIBUTE_READONLY || !whole_security_ ||
      original.security.empty())
    return write_in_place(original, bytes);
  const DWORD error = rename_over();
  if (error == ERROR_SUCCESS) return gone_ = true;
  if (GetFileAttributesA(target_.c_str()) == INVALID_FILE_ATTRIBUTES) keep_as_saved(error);
  // Still held by another program, which goes on reading the file it opened: written
  // over where it stands.
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
    return write_in_place(original, bytes);
  throw Failure::format("Unable to write to %s: %s; the file is as it was", shown_as_, system_reason(error));
}

DWORD WorkingCopy::rename_over() {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (MoveFileExA(path_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        GetTickCount64() - start >= kRenameRetryMilliseconds)
      return error;
    Sleep(1);
  }
}

void WorkingCopy::keep_as_saved(DWORD error) {
  // The path holds no file: the copy may be the only whole version, and stays, under
  // a name that says what it is and that no clean-up removes.
  gone_ = true;
  // One kept before stays too: this one then takes the next number.
  std::string saved = saved_copy_of(target_);
  for (int number = 2; !MoveFileExA(path_.c_str(), saved.c_str(), MOVEFILE_WRITE_THROUGH); ++number) {
    if (number > 99 || (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS)) {
      // Where it cannot be renamed, under its working name, read-only: no clean-up
      // removes a copy so marked.
      saved = path_;
      SetFileAttributesA(path_.c_str(), GetFileAttributesA(path_.c_str()) | FILE_ATTRIBUTE_READONLY);
      break;
    }
    saved = saved_copy_of(target_) + "-" + std::to_string(number);
  }
  throw Failure::format("Unable to write to %s: %s; the updated file is kept as %s", shown_as_,
                        system_reason(error), saved);
}

bool WorkingCopy::write_in_place(const FileContents& original, const std::string& bytes) {
  const FileHandle file(CreateFileA(target_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) fail_to_write(shown_as_, GetLastError());
  if (read_all(file.get(), shown_as_) != original.bytes) return false;
  FileIdentity identity;
  std::uint64_t index = 0;
  if (!identity_of(file.get(), identity) || !file_index(file.get(), index)) fail_to_write(shown_as_, GetLastError());
  Journal journal(target_, shown_as_, index, identity, original, bytes);
  const DWORD error = overwrite(file.get(), original.bytes.size(), bytes);
  if (error != ERROR_SUCCESS) {
    if (overwrite_whole(file.get(), original.bytes) != ERROR_SUCCESS)
      throw Failure::format(
          "Unable to write to %s: %s; its old bytes are kept in %s and go back at the next update", shown_as_,
          system_reason(error), journal.path());
    journal.dismiss();
    fail_to_write(shown_as_, error);
  }
  journal.dismiss();
  return true;
}

}  // namespace ulvane::config

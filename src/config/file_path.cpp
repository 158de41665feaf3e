#include "config/file_path.h"

#include <windows.h>

#include <cstdint>

#include "common/failure.h"
#include "common/file_facts.h"
#include "common/names.h"
#include "common/owner.h"
#include "common/system_message.h"
#include "config/file_identity.h"

namespace ulvane::config {
namespace {

// The final path of an open file, without its "\\?\" prefix; empty when the
// platform does not give it, with the reason in GetLastError.
std::string final_path_of(HANDLE handle) {
  std::string final(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleA(
        handle, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::string();
    if (length < final.size()) {
      final.resize(length);
      break;
    }
    final.assign(length + 1, '\0');
  }
  if (final.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + final.substr(8);
  if (final.rfind("\\\\?\\", 0) == 0) return final.substr(4);
  return final;
}

FileHandle open_attributes(const std::string& path) {
  return FileHandle(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The final path of whatever path opens to; empty when it does not open, with the
// reason in GetLastError.
std::string opened_path(const std::string& path) {
  const FileHandle handle = open_attributes(path);
  return handle ? final_path_of(handle.get()) : std::string();
}

// Whether something of that name is in its folder, though it does not open: a link
// that leads nowhere. Windows lists one; Wine lists none, but will not make a file
// there either, and the file made to find that out goes again at once.
bool in_the_way(const std::string& path) {
  WIN32_FIND_DATAA found{};
  if (FindHandle(FindFirstFileA(path.c_str(), &found)))
    return found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  const FileHandle made(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (made || (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)) return false;
  // Made meanwhile by another program (or by another update's look of this kind): a file.
  return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// The final path of a file that did not open for error: for one not there yet, its
// folder's final path and the name; full_path itself for any other error (the update
// itself says why).
std::string final_path_unopened(const std::string& full_path, DWORD error) {
  const auto slash = full_path.find_last_of("\\/");
  if (error != ERROR_FILE_NOT_FOUND || slash == std::string::npos) return full_path;
  // The slash stays with the folder: "C:" alone would name the current folder of C:.
  std::string final = opened_path(full_path.substr(0, slash + 1));
  if (final.empty()) return full_path;
  if (final.back() != '\\') final += '\\';
  final += full_path.substr(slash + 1);
  return same_path(final, full_path) ? full_path : final;
}

}  // namespace

std::wstring folded_path(std::string_view path) {
  std::wstring folded = folded_name(path);
  // A path's own rule besides its names' case: either slash separates them.
  for (wchar_t& c : folded)
    if (c == L'/') c = L'\\';
  return folded;
}

std::string hash_digits(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits(16, '0');
  for (int at = 15; at >= 0; --at, hash >>= 4) digits[at] = kDigits[hash & 0xf];
  return digits;
}

std::string path_key(std::string_view path) {
  // Over the folded path's UTF-16 units, low byte first.
  const std::wstring folded = folded_path(path);
  return hash_digits(
      std::string_view(reinterpret_cast<const char*>(folded.data()), folded.size() * sizeof(wchar_t)));
}

bool same_path(std::string_view a, std::string_view b) {
  return folded_path(a) == folded_path(b);
}

std::string temporary_folder() {
  char folder[MAX_PATH + 1] = "";
  const DWORD length = GetTempPathA(sizeof folder, folder);
  if (length == 0 || length > MAX_PATH) return std::string();
  return std::string(folder, length - (folder[length - 1] == '\\' ? 1 : 0));
}

void refuse_link_to_nothing(const std::string& full_path) {
  if (GetFileAttributesA(full_path.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND &&
      in_the_way(full_path))
    throw Failure::format("Unable to write to %s: it is a link to a file that is not there", full_path);
}

FilePlace locate(const std::string& full_path) {
  FilePlace place;
  if (const FileHandle handle = open_attributes(full_path)) {
    FileFacts facts;
    FileIdentity identity;
    place.exists = file_facts(handle.get(), facts) && file_index(handle.get(), place.index);
    place.final_path = final_path_of(handle.get());
    if (place.final_path.empty() || same_path(place.final_path, full_path)) place.final_path = full_path;
    if (place.exists && facts.links > 1 && identity_of(handle.get(), identity)) {
      place.key = "file." + identity.text();
      return place;
    }
  } else {
    place.final_path = final_path_unopened(full_path, GetLastError());
  }
  place.key = "path." + path_key(place.final_path);
  return place;
}

std::string final_file_path(const std::string& full_path) {
  const std::string final = opened_path(full_path);
  if (final.empty()) return final_path_unopened(full_path, GetLastError());
  return same_path(final, full_path) ? full_path : final;
}

}  // namespace ulvane::config

#include "trace/trace_path.h"

#include <string_view>

#include "common/owner.h"

namespace ulvane {
namespace {

bool separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool drive_at(std::wstring_view path, std::size_t at) {
  if (path.size() < at + 3) return false;
  const wchar_t letter = static_cast<wchar_t>(path[at] | 0x20);
  return letter >= L'a' && letter <= L'z' && path[at + 1] == L':' && separator(path[at + 2]);
}

bool same_letters(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                      static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// What a path starts from, and how many of its characters say so (the separator
// after the root included).
enum class RootKind { kRelative, kDrive, kShare, kDevice };
struct Root {
  RootKind kind;
  std::size_t length = 0;
};

// "\\server\share\" from at (just past the two separators, or "\\?\UNC\"). A share
// named pipe or mailslot is a pipe's or mailslot's path on that server, not a folder.
Root share_root(std::wstring_view path, std::size_t at) {
  std::size_t server_end = at;
  while (server_end < path.size() && !separator(path[server_end])) ++server_end;
  std::size_t share_end = server_end + 1;
  while (share_end < path.size() && !separator(path[share_end])) ++share_end;
  if (server_end == at || server_end >= path.size() || share_end == server_end + 1)
    return {RootKind::kDevice};
  const std::wstring_view share = path.substr(server_end + 1, share_end - server_end - 1);
  if (same_letters(share, L"pipe") || same_letters(share, L"mailslot")) return {RootKind::kDevice};
  return {RootKind::kShare, share_end < path.size() ? share_end + 1 : share_end};
}

Root root_of(std::wstring_view path) {
  // The object manager's own namespace, as a Win32 path.
  if (path.substr(0, 4) == L"\\??\\") return {RootKind::kDevice};
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    const bool device_namespace =
        path.size() >= 3 && (path[2] == L'.' || path[2] == L'?') && (path.size() == 3 || separator(path[3]));
    if (!device_namespace) return share_root(path, 2);
    // "\\?\" exactly (in other spellings it is "\\.\") passes the rest on untouched:
    // a drive's path or a share's is a file's path that may be long; anything else
    // there (GLOBALROOT, a volume's name, a pipe) reaches the devices themselves.
    if (path.substr(0, 4) == L"\\\\?\\") {
      if (drive_at(path, 4)) return {RootKind::kDrive, 7};
      if (path.size() > 8 && same_letters(path.substr(4, 4), L"UNC\\")) return share_root(path, 8);
    }
    return {RootKind::kDevice};
  }
  if (drive_at(path, 0)) return {RootKind::kDrive, 3};
  return {RootKind::kRelative};
}

// The names Windows takes for its devices in a path's last part, whatever follows a
// dot or a colon there and whatever spaces end the name before it.
bool device_name(std::wstring_view path) {
  std::size_t start = path.size();
  while (start > 0 && !separator(path[start - 1])) --start;
  std::wstring_view name = path.substr(start);
  name = name.substr(0, name.find_first_of(L".:"));
  while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
    if (same_letters(name, device)) return true;
  if (name.size() != 4 ||
      !(same_letters(name.substr(0, 3), L"COM") || same_letters(name.substr(0, 3), L"LPT")))
    return false;
  const wchar_t number = name[3];
  // The superscript digits one, two and three count too.
  return (number >= L'0' && number <= L'9') || number == L'\u00b9' || number == L'\u00b2' ||
         number == L'\u00b3';
}

std::string token_user(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::string();
  return buffer;
}

// Elevated or LocalSystem; when the token does not say, as if it were.
bool elevated_or_system(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) ||
      elevation.TokenIsElevated)
    return true;
  const std::string user = token_user(token);
  return user.empty() ||
         IsWellKnownSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid);
}

// The process's token, and the thread's when it acts as another account; as if
// elevated when a token does not open, other than for a thread acting as nobody else.
bool runs_elevated_or_as_system() {
  HANDLE token = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    const KernelObject thread_token(token);
    if (elevated_or_system(token)) return true;
  } else if (GetLastError() != ERROR_NO_TOKEN) {
    return true;
  }
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  const KernelObject process_token(token);
  return elevated_or_system(token);
}

// "C:\..." for "\\?\C:\...", "\\server\..." for "\\?\UNC\server\...".
std::wstring plain_form(std::wstring_view path) {
  if (path.substr(0, 8) == L"\\\\?\\UNC\\") return L"\\\\" + std::wstring(path.substr(8));
  if (path.substr(0, 4) == L"\\\\?\\") return std::wstring(path.substr(4));
  return std::wstring(path);
}

bool same_place(std::wstring_view a, std::wstring_view b) {
  return same_letters(plain_form(a), plain_form(b));
}

// Calls fill(buffer, size) until the buffer holds what it gives; empty on failure.
template <class Fill>
std::wstring filled(Fill fill) {
  std::wstring text(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD length = fill(text.data(), static_cast<DWORD>(text.size()));
    if (length == 0) return std::wstring();
    if (length < text.size()) {
      text.resize(length);
      return text;
    }
    text.assign(length + 1, L'\0');
  }
  return std::wstring();
}

}  // namespace

TraceFileProblem path_problem(const std::wstring& path) {
  const Root root = root_of(path);
  if (root.kind == RootKind::kDevice) return TraceFileProblem::kDevicePath;
  if (device_name(path)) return TraceFileProblem::kDeviceName;
  if (root.kind == RootKind::kRelative) return TraceFileProblem::kRelativePath;
  if (path.find(L':', root.length) != std::wstring::npos) return TraceFileProblem::kNamedStream;
  // The share's server would be asked to let the process in with its own account's
  // rights: an elevated administrator's, or the machine's.
  if (root.kind == RootKind::kShare && runs_elevated_or_as_system()) return TraceFileProblem::kNetworkPath;
  return TraceFileProblem::kNone;
}

std::wstring resolved_path(const std::wstring& path) {
  return filled(
      [&](wchar_t* buffer, DWORD size) { return GetFullPathNameW(path.c_str(), size, buffer, nullptr); });
}

TraceFileCheck link_check(const std::wstring& full_path) {
  const Root root = root_of(full_path);
  for (std::size_t end = full_path.find_first_of(L"\\/", root.length); end != std::wstring::npos;
       end = full_path.find_first_of(L"\\/", end + 1)) {
    const DWORD attributes = GetFileAttributesW(full_path.substr(0, end).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
      return {TraceFileProblem::kCannotLook, error};
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return {TraceFileProblem::kLinkOnPath};
  }
  return {};
}

bool opened_where_named(HANDLE file, const std::wstring& full_path) {
  const std::wstring final = filled([&](wchar_t* buffer, DWORD size) {
    return GetFinalPathNameByHandleW(file, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
  if (final.empty()) return false;
  if (same_place(final, full_path)) return true;
  // A short (8.3) name on the path, as a temporary folder's often is: the final
  // path holds its long form.
  if (full_path.find(L'~') == std::wstring::npos) return false;
  const std::wstring long_form =
      filled([&](wchar_t* buffer, DWORD size) { return GetLongPathNameW(full_path.c_str(), buffer, size); });
  return !long_form.empty() && same_place(final, long_form);
}

}  // namespace ulvane

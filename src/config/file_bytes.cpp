/*
 * Reads a file whole for an update, together with its security descriptor. It then checks, before
 * writing, that the file still stands as it was read, and writes new bytes through the same open
 * handle: tail first, then the start, then a cut, a flush and a read-back. remove_file and
 * access_list_of serve files this library makes with another file's descriptor.
 */
#include "config/file_bytes.h"

#include <algorithm>

#include "common/failure.h"
#include "common/file_facts.h"
#include "common/owner.h"
#include "common/system_message.h"

namespace ulvane::config {
namespace {

// 1 GiB: read_all refuses anything larger, so every size and offset fits a DWORD, and its reads
// set only OVERLAPPED.Offset.
constexpr DWORD kLargestFile = 1u << 30;

// Sets the file's end at size, shrinking or growing it: overwrite uses it to undo a failed
// extension and to cut off old bytes past the new end.
bool cut_at(HANDLE file, std::uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// SeSecurityPrivilege, by its fixed identifier.
constexpr DWORD kSecurityPrivilege = 8;

// What a new file needs to take the same owner, group and access list; the audit list is added
// only in ownership_of, since reading it needs a privilege.
constexpr SECURITY_INFORMATION kOwnership =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The parts of an open object's security, as a self-relative descriptor; empty when
// they cannot be read.
std::string security_parts(HANDLE object, SECURITY_INFORMATION parts) {
  std::string descriptor(512, '\0');
  DWORD needed = 0;
  while (!GetKernelObjectSecurity(object, parts, descriptor.data(), static_cast<DWORD>(descriptor.size()),
                                  &needed)) {
    // The buffer grows to the size the call reports; a failure that asks for no more room than the
    // buffer already has returns empty instead of looping forever.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) return std::string();
    descriptor.assign(needed, '\0');
  }
  // The descriptor's own length trims the unused tail of the buffer.
  descriptor.resize(GetSecurityDescriptorLength(descriptor.data()));
  return descriptor;
}

// Whether this thread may read audit lists: the privilege is held and turned on.
bool may_read_audit_lists() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  const KernelObject owned(token);
  // A fixed buffer: a privilege list too long for it makes the call fail, and the answer is then
  // false.
  alignas(TOKEN_PRIVILEGES) char buffer[2048];
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenPrivileges, buffer, sizeof buffer, &size)) return false;
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer);
  for (DWORD at = 0; at < privileges->PrivilegeCount; ++at) {
    const LUID_AND_ATTRIBUTES& privilege = privileges->Privileges[at];
    // Held but not enabled counts as false.
    if (privilege.Luid.LowPart == kSecurityPrivilege && privilege.Luid.HighPart == 0)
      return (privilege.Attributes & SE_PRIVILEGE_ENABLED) != 0;
  }
  return false;
}

// The file's owner, group and access list, and its audit list where this process may.
std::string ownership_of(HANDLE file, const std::string& path) {
  if (may_read_audit_lists()) {
    // A second open by path, since the handle already open was not asked for
    // ACCESS_SYSTEM_SECURITY.
    const FileHandle audited(CreateFileA(path.c_str(), READ_CONTROL | ACCESS_SYSTEM_SECURITY,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (audited) {
      std::string all = security_parts(audited.get(), kOwnership | SACL_SECURITY_INFORMATION);
      if (!all.empty()) return all;
    }
  }
  // Without the privilege, or when that open or read fails, the open handle gives the descriptor
  // without the audit list.
  return security_parts(file, kOwnership);
}

}  // namespace

void fail_to_write(const std::string& path, DWORD error) {
  throw Failure::format("Unable to write to %s: %s", path, system_reason(error));
}

FileContents read_for_update(const std::string& path, const std::string& shown_as) {
  // Asking for write access makes a read-only file, a denied one or one held without write sharing
  // fail here, as the header promises.
  const FileHandle file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    fail_to_write(shown_as, error);
  }
  FileFacts facts;
  if (!file_facts(file.get(), facts)) fail_to_write(shown_as, GetLastError());
  return {true,          read_all(file.get(), shown_as), facts.attributes, facts.links,
          facts.written, ownership_of(file.get(), path)};
}

bool unchanged_since(const std::string& path, const FileContents& read) {
  WIN32_FILE_ATTRIBUTE_DATA now{};
  // A file that cannot be looked at counts as unchanged only if it was missing when read and is
  // still missing.
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &now)) {
    const DWORD error = GetLastError();
    return !read.exists && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
  }
  // A size above 4 GiB, a different size or a different write time shows a change without reading
  // the bytes.
  if (!read.exists || now.nFileSizeHigh != 0 || now.nFileSizeLow != read.bytes.size() ||
      CompareFileTime(&now.ftLastWriteTime, &read.written) != 0)
    return false;
  // A change of the same size keeps the time where the file system's clock is coarse
  // (2 s on FAT), or where the program that made it set the time back: the bytes tell.
  const FileHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  try {
    return read_all(file.get(), path) == read.bytes;
  } catch (const Failure&) {
    return false;
  }
}

std::string read_all(HANDLE file, const std::string& shown_as) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) fail_to_write(shown_as, GetLastError());
  if (size.QuadPart > kLargestFile) fail_to_write(shown_as, ERROR_FILE_TOO_LARGE);
  std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t done = 0;
  OVERLAPPED at{};
  while (done < bytes.size()) {
    at.Offset = static_cast<DWORD>(done);
    DWORD read = 0;
    if (!ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &read, &at))
      fail_to_write(shown_as, GetLastError());
    // A zero-byte read means the file shrank after its size was taken; what was read is returned,
    // cut to length.
    if (read == 0) break;
    done += read;
  }
  bytes.resize(done);
  return bytes;
}

DWORD write_at(HANDLE file, std::uint64_t offset, std::string_view bytes) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at)) return GetLastError();
  // A write cut short without an error is reported as a full disk.
  return written == bytes.size() ? ERROR_SUCCESS : ERROR_DISK_FULL;
}

DWORD overwrite(HANDLE file, std::uint64_t old_size, std::string_view bytes) {
  // kept counts the leading bytes that land on old ones. With 10 old bytes and 15 new, kept is 10:
  // 5 bytes go at offset 10 first, then 10 at offset 0. With 15 old and 10 new, there is no tail,
  // and the cut at 10 follows.
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(old_size, bytes.size()));
  if (bytes.size() > kept) {
    if (const DWORD error = write_at(file, kept, bytes.substr(kept)); error != ERROR_SUCCESS) {
      // The partial extension is undone, so the file keeps its old bytes at their old size.
      cut_at(file, old_size);
      return error;
    }
  }
  if (const DWORD error = write_at(file, 0, bytes.substr(0, kept)); error != ERROR_SUCCESS) return error;
  if (!cut_at(file, bytes.size()) || !FlushFileBuffers(file)) return GetLastError();
  try {
    // A mismatch is a write fault and a failed read-back a read fault; the empty name is never
    // shown, as the Failure is caught here.
    if (read_all(file, std::string()) != bytes) return ERROR_WRITE_FAULT;
  } catch (const Failure&) {
    return ERROR_READ_FAULT;
  }
  return ERROR_SUCCESS;
}

DWORD overwrite_whole(HANDLE file, std::string_view bytes) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return GetLastError();
  return overwrite(file, static_cast<std::uint64_t>(size.QuadPart), bytes);
}

bool remove_file(const std::string& path) {
  if (DeleteFileA(path.c_str())) return true;
  // Only access denied can come from the read-only attribute; any other error stays as it is.
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) {
    // GetFileAttributesA may have replaced the last error, so the deletion's own reason is set
    // back for the caller.
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) && DeleteFileA(path.c_str());
}

std::string access_list_of(const std::string& descriptor) {
  if (descriptor.empty()) return descriptor;
  auto* whole = const_cast<char*>(descriptor.data());
  BOOL present = FALSE, defaulted = FALSE;
  PACL list = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  SECURITY_DESCRIPTOR alone{};
  // A fresh descriptor with no owner, group or audit list, holding the same access list and its
  // protected and auto-inherited bits.
  if (!GetSecurityDescriptorDacl(whole, &present, &list, &defaulted) ||
      !GetSecurityDescriptorControl(whole, &control, &revision) ||
      !InitializeSecurityDescriptor(&alone, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&alone, present, list, FALSE) ||
      !SetSecurityDescriptorControl(&alone, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
                                    control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED)))
    return std::string();
  DWORD size = 0;
  // The first call, given no buffer, only reports the size needed.
  MakeSelfRelativeSD(&alone, nullptr, &size);
  std::string relative(size, '\0');
  if (!size || !MakeSelfRelativeSD(&alone, relative.data(), &size)) return std::string();
  return relative;
}

}  // namespace ulvane::config

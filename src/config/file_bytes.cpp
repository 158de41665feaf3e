#include "config/file_bytes.h"

#include <algorithm>

#include "common/failure.h"
#include "common/owner.h"
#include "common/system_message.h"

namespace ulvane::config {
namespace {

constexpr DWORD kLargestFile = 1u << 30;

bool cut_at(HANDLE file, std::uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

}  // namespace

void fail_to_write(const std::string& path, DWORD error) {
  throw Failure::format("Unable to write to %s: %s", path, system_reason(error));
}

FileContents read_contents(const std::string& path, const std::string& shown_as) {
  const FileHandle file(CreateFileA(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return {};
    fail_to_write(shown_as, error);
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) fail_to_write(shown_as, GetLastError());
  return {true, read_all(file.get(), shown_as), information.dwFileAttributes, information.nNumberOfLinks};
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
  return written == bytes.size() ? ERROR_SUCCESS : ERROR_DISK_FULL;
}

DWORD overwrite(HANDLE file, std::uint64_t old_size, std::string_view bytes) {
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(old_size, bytes.size()));
  if (bytes.size() > kept) {
    if (const DWORD error = write_at(file, kept, bytes.substr(kept)); error != ERROR_SUCCESS) {
      cut_at(file, old_size);
      return error;
    }
  }
  if (const DWORD error = write_at(file, 0, bytes.substr(0, kept)); error != ERROR_SUCCESS) return error;
  if (!cut_at(file, bytes.size()) || !FlushFileBuffers(file)) return GetLastError();
  try {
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
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) && DeleteFileA(path.c_str());
}

std::string security_of(const std::string& path, SECURITY_INFORMATION parts) {
  DWORD size = 0;
  GetFileSecurityA(path.c_str(), parts, nullptr, 0, &size);
  std::string descriptor(size, '\0');
  if (!size || !GetFileSecurityA(path.c_str(), parts, descriptor.data(), size, &size)) descriptor.clear();
  return descriptor;
}

}  // namespace ulvane::config

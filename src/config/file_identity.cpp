/*
 * Finds which file an open handle stands for, as the volume's serial number with a 128-bit file
 * number, or with the 64-bit one where the platform lacks the newer query. It also reads the
 * 64-bit number alone through NtQueryInformationFile, and formats both as fixed-width lowercase
 * hexadecimal.
 */
#include "config/file_identity.h"

#include <winternl.h>

#include "common/owner.h"

namespace ulvane::config {
namespace {

// The digits are filled from the last one back, one low nibble each: hex(0x1a, 4) gives "001a",
// and nibbles beyond digits are dropped.
std::string hex(std::uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int at = digits - 1; at >= 0; --at, value >>= 4) text[static_cast<std::size_t>(at)] = kDigits[value & 0xf];
  return text;
}

// FILE_ID_INFO's layout, which the headers give only to programs for Windows 8 and later.
struct IdInfo {
  ULONGLONG volume;
  BYTE number[16];
};

}  // namespace

std::string FileIdentity::text() const {
  // 16 digits of the volume, a dash, then 32 digits of the number, high half first: 49 characters.
  return hex(volume, 16) + "-" + hex(high, 16) + hex(low, 16);
}

bool identity_of(HANDLE file, FileIdentity& identity) {
  // The 128-bit number where the platform has it (ReFS needs all of it); the older call
  // where it does not (before Windows 8).
  IdInfo info{};
  if (GetFileInformationByHandleEx(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(18 /* FileIdInfo */), &info,
                                   sizeof info)) {
    identity.volume = info.volume;
    identity.low = identity.high = 0;
    // Bytes 0 to 7 build low and 8 to 15 build high, least significant first: number[0] = 1 with
    // all others zero gives low 1.
    for (int at = 7; at >= 0; --at) identity.low = identity.low << 8 | info.number[at];
    for (int at = 15; at >= 8; --at) identity.high = identity.high << 8 | info.number[at];
    return true;
  }
  BY_HANDLE_FILE_INFORMATION older{};
  if (!GetFileInformationByHandle(file, &older)) return false;
  // The older call gives a 32-bit serial and a 64-bit index in two halves, so high stays zero.
  identity.volume = older.dwVolumeSerialNumber;
  identity.high = 0;
  identity.low = static_cast<std::uint64_t>(older.nFileIndexHigh) << 32 | older.nFileIndexLow;
  return true;
}

std::string index_text(std::uint64_t index) {
  return hex(index, 16);
}

bool file_index(HANDLE file, std::uint64_t& index) {
  constexpr auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
  LARGE_INTEGER number{};
  IO_STATUS_BLOCK status{};
  if (!NT_SUCCESS(NtQueryInformationFile(file, &status, &number, sizeof number, kFileInternalInformation)))
    return false;
  index = static_cast<std::uint64_t>(number.QuadPart);
  return true;
}

bool identity_at(const std::string& path, FileIdentity& identity) {
  const FileHandle handle(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return handle && identity_of(handle.get(), identity);
}

}  // namespace ulvane::config

// Which file a handle or path stands for, whatever name reaches it: the volume's
// serial number and the file's number on it. Recovery state records it, so that it is
// applied only to the file it was written for, and the update lock is keyed by it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace ulvane::config {

struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t high = 0;  // the file's number: 128 bits where the volume gives them
  std::uint64_t low = 0;

  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && high == other.high && low == other.low;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }

  // "<volume>-<number>" in hexadecimal digits, fixed width: a name part and a header field.
  std::string text() const;
};

// The identity of the open file or folder; false, with the reason in GetLastError,
// when the platform does not give one.
bool identity_of(HANDLE file, FileIdentity& identity);

// The identity of what path opens to (links followed; a folder too); false, with the
// reason in GetLastError, when it does not open or gives none.
bool identity_at(const std::string& path, FileIdentity& identity);

// The open file's number on its volume alone, which costs no question to the volume
// (the identity's serial number takes a round trip to Wine's mount manager, half a
// millisecond): what names the file's journal. False when the platform does not say.
bool file_index(HANDLE file, std::uint64_t& index);

// Sixteen hexadecimal digits of a file's number: a name part.
std::string index_text(std::uint64_t index);

}  // namespace ulvane::config

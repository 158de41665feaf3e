// A file's bytes read and written whole through a handle, each write flushed and
// read back before it counts.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ulvane::config {

// What a file held when it was read.
struct FileContents {
  bool exists = false;
  std::string bytes;
  DWORD attributes = 0;
  DWORD links = 0;
  FILETIME written{};
  // Read for an update: the file's owner, group and access list (and its audit list
  // where this process may read it), as a descriptor a new file can be made with.
  std::string security;
};

// The file as it is now, with its security, for an update; one that is not there (nor
// its folder) does not exist. A Failure "Unable to write to <shown_as>: <why>" when it
// cannot be read, or when this process may not write it (read-only, denied, held
// without write sharing).
FileContents read_for_update(const std::string& path, const std::string& shown_as);

// Whether the file is still as it was read: there or not, and if there, of the same
// size, last written at the same time, and holding the same bytes.
bool unchanged_since(const std::string& path, const FileContents& read);

// "Unable to write to <path>: <the system's text for error>".
[[noreturn]] void fail_to_write(const std::string& path, DWORD error);

// The whole file behind an open handle, from its start; a Failure naming shown_as.
std::string read_all(HANDLE file, const std::string& shown_as);

// Writes bytes at offset; the error when not all of them were written.
DWORD write_at(HANDLE file, std::uint64_t offset, std::string_view bytes);

// Makes the file hold exactly bytes, from old_size bytes: the part past the old end
// goes first, so that a full disk stops the write before any old byte is written
// over. Flushed, then read back. The error when the file does not hold them.
DWORD overwrite(HANDLE file, std::uint64_t old_size, std::string_view bytes);

// The same, from whatever the file holds now.
DWORD overwrite_whole(HANDLE file, std::string_view bytes);

// Deletes a file this library made; one that took a read-only mode from the file
// whose access list it was made with loses that first. False, with the reason in
// GetLastError, when it stays.
bool remove_file(const std::string& path);

// The access list alone of a descriptor, as a descriptor of its own: what a file that
// holds another's bytes is made with when it may not take that one's owner.
std::string access_list_of(const std::string& descriptor);

}  // namespace ulvane::config

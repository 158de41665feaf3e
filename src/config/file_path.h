// Where a configuration file really is: the path that its links lead to, and the one
// spelling of a path that the file system treats as the same.
#pragma once

#include <string>
#include <cstdint>
#include <string_view>

namespace ulvane::config {

// The path as the file system compares names: upper case, as it folds them.
std::wstring folded_path(std::string_view path);

// Whether two paths name the same place, as the file system compares names.
bool same_path(std::string_view a, std::string_view b);

// Sixteen hexadecimal digits of the bytes' FNV-1a hash: a checksum, and a short name.
std::string hash_digits(std::string_view bytes);

// Sixteen hexadecimal digits that stand for the path, the same for every spelling of it.
std::string path_key(std::string_view path);

// The process's temporary folder, without a closing slash; empty when there is none.
std::string temporary_folder();

// Where the file full_path names is, found with one open.
struct FilePlace {
  bool exists = false;
  std::string final_path;  // final_file_path's answer
  std::uint64_t index = 0; // the file's number on its volume (file_index), where it exists
  // One key for the file, whichever of its names or spellings reaches it: a file with
  // several names (hard links), which is always written where it stands, by its
  // identity; any other by its final path, which stays the same when a rename puts a
  // new file (with a new number) in its place.
  std::string key;
};
FilePlace locate(const std::string& full_path);

// The path that full_path finally names, links followed: the file's own, or, for a
// file not there yet, its folder's and the name. full_path itself where that is the
// same path.
std::string final_file_path(const std::string& full_path);

// A Failure "Unable to write to <full_path>: it is a link to a file that is not there"
// for such a link. On Wine, finding one out makes a file at full_path for a moment:
// only an update that holds the file's lock asks.
void refuse_link_to_nothing(const std::string& full_path);

}  // namespace ulvane::config

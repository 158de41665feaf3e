/*
 * Accepts drive-rooted or share paths, with either slash, and rejects anything shorter than three
 * characters.
 */
#include "common/full_path.h"

namespace ulvane {

bool is_full_path(std::string_view path) {
  const auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() < 3) return false;
  // OR with 0x20 lowercases an ASCII letter, so "C:\" and "c:\" both pass.
  const char letter = static_cast<char>(path[0] | 0x20);
  const bool drive = letter >= 'a' && letter <= 'z' && path[1] == ':' && slash(path[2]);
  return drive || (slash(path[0]) && slash(path[1]) && !slash(path[2]));
}

}  // namespace ulvane

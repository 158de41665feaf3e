/*
 * Splits a record header into CR LF-ended lines and forms the size-and-checksum text kept of a
 * record's bytes.
 */
#include "config/record_header.h"

#include "config/file_path.h"

namespace ulvane::config {

bool next_line(const std::string& text, std::size_t& at, std::string& line) {
  const std::size_t end = text.find("\r\n", at);
  if (end == std::string::npos) return false;
  line = text.substr(at, end - at);
  at = end + 2;
  return true;
}

std::string size_and_checksum(std::string_view bytes) {
  // The size comes first, in decimal.
  return std::to_string(bytes.size()) + " " + hash_digits(bytes);
}

}  // namespace ulvane::config

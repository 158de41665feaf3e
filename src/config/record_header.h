// The header of a record the library leaves beside a file for a later call (a journal,
// a kept copy): CR LF-ended lines after a fixed first one, then the bytes it keeps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ulvane::config {

// The next CR LF-ended line of text from at, which moves past it; false, with nothing
// moved, when the text is cut before its line end.
bool next_line(const std::string& text, std::size_t& at, std::string& line);

// "<size> <checksum>" of bytes: a record's bytes cut short or changed show against it.
std::string size_and_checksum(std::string_view bytes);

}  // namespace ulvane::config

/*
 * Parses configuration text into normalized lines, each tagged with its case-folded section and
 * key, so that a rewrite can be checked against the original. lines_of is the one parser:
 * narrow_text first turns UTF-16 text into UTF-8, then trimmed and folded make lines that ignore
 * blanks and case. keeps_every_line compares the two texts as multisets, so order does not count,
 * then looks for each written value. sections_left_empty and keeps_every_other_line share
 * take_out_entries, and a caller passes the first one's list into the second, which compares line
 * by line in order.
 */
#include "config/profile_text.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace ulvane::config {
namespace {

// The set includes '\r', so the CR of a CR LF line end is dropped with the other blanks.
constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // Example: " a = b \r" gives "a = b"; text made only of blanks gives an empty view.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Section and key names are found without regard to case.
std::string folded(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// A file that starts with a UTF-16 byte order mark is read as UTF-16 by the profile
// functions: its lines are compared as UTF-8.
std::string narrow_text(std::string_view bytes) {
  const bool little = bytes.size() >= 2 && bytes[0] == '\xff' && bytes[1] == '\xfe';
  const bool big = bytes.size() >= 2 && bytes[0] == '\xfe' && bytes[1] == '\xff';
  if (!little && !big) return std::string(bytes);
  std::wstring wide;
  // Each pair of bytes after the two-byte mark makes one UTF-16 unit, low byte first after FF FE
  // and high byte first after FE FF; an odd last byte is dropped.
  for (std::size_t at = 2; at + 1 < bytes.size(); at += 2) {
    const auto low = static_cast<unsigned char>(bytes[little ? at : at + 1]);
    const auto high = static_cast<unsigned char>(bytes[little ? at + 1 : at]);
    wide += static_cast<wchar_t>(low | high << 8);
  }
  // The first call only measures the UTF-8 size; an empty wide text gives size 0 and so an empty
  // result.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

// A line in the form the profile functions write it, with the section it stands in.
struct Line {
  std::string section;  // folded
  std::string key;      // folded; empty for a line that is not key=value
  std::string text;
  bool header = false;  // a section's "[name]"
  // Orders by section, key and text so that a Line can be a map key in keeps_every_line; header is
  // not compared, but a header's text is always its bracketed name.
  bool operator<(const Line& other) const {
    return std::tie(section, key, text) < std::tie(other.section, other.key, other.text);
  }
};

std::vector<Line> lines_of(std::string_view bytes) {
  const std::string text = narrow_text(bytes);
  std::vector<Line> lines;
  // Empty until the first header, so lines above any header share the empty section.
  std::string section;
  std::size_t at = 0;
  // Using <= lets the text after the last newline, or an empty text, pass through the loop once;
  // at then ends one past the size.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trimmed(std::string_view(text).substr(at, end - at));
    at = end + 1;
    // Blank lines leave no Line, which is why they count in neither comparison.
    if (line.empty()) continue;
    const auto close = line.find(']');
    // Any ']' after a leading '[' makes a header; whatever follows the first ']' is dropped, and
    // every later line takes this folded section.
    if (line.front() == '[' && close != std::string_view::npos) {
      const std::string_view name = trimmed(line.substr(1, close - 1));
      section = folded(name);
      std::string header = "[";
      header.append(name).append("]");
      lines.push_back({section, "", std::move(header), true});
      continue;
    }
    const auto equals = line.find('=');
    // A line without '=' is kept whole with an empty key, so it still counts as a line to keep.
    if (equals == std::string_view::npos) {
      lines.push_back({section, "", std::string(line)});
      continue;
    }
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    // Blanks around '=' are dropped: " Port = 80 " and "Port=80" both become "Port=80" under the
    // key "port".
    std::string normal(key);
    normal.append("=").append(value);
    lines.push_back({section, folded(key), std::move(normal)});
  }
  return lines;
}

// A line without a key never counts as written; every line of a written key in its section does,
// duplicates included.
bool is_written(const Line& line, const std::vector<ProfileEntry>& written) {
  return !line.key.empty() && std::any_of(written.begin(), written.end(), [&](const ProfileEntry& entry) {
    return line.section == folded(entry.section) && line.key == folded(entry.key);
  });
}

// Takes the line of each removed entry out of lines: the first of its key in its
// section. False when an entry has no line there.
bool take_out_entries(std::vector<Line>& lines, const std::vector<ProfileEntry>& removed) {
  for (const ProfileEntry& entry : removed) {
    const std::string section = folded(entry.section);
    const std::string key = folded(entry.key);
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&](const Line& l) { return l.section == section && l.key == key; });
    // Stops at the first entry that has no line and leaves lines partly edited; both callers then
    // give up on the result.
    if (line == lines.end()) return false;
    lines.erase(line);
  }
  return true;
}

// Also true for a section with no lines at all.
bool holds_only_its_header(const std::vector<Line>& lines, const std::string& section) {
  return std::none_of(lines.begin(), lines.end(),
                      [&](const Line& line) { return line.section == section && !line.header; });
}

}  // namespace

bool keeps_every_line(std::string_view original, std::string_view rewritten,
                      const std::vector<ProfileEntry>& written) {
  // A count for each distinct line, since the same line may appear more than once in original.
  std::map<Line, long> missing;
  for (Line& line : lines_of(original))
    if (!is_written(line, written)) ++missing[std::move(line)];
  const std::vector<Line> after = lines_of(rewritten);
  for (const Line& line : after) {
    const auto found = missing.find(line);
    // Each matching line of rewritten uses up one count; lines found only in rewritten are passed
    // over.
    if (found != missing.end() && --found->second == 0) missing.erase(found);
  }
  // Example: original "[A]", "x=1", "y=2" with x written as 3 leaves "[a]" and "y=2" to find; a
  // rewritten text that holds both empties the map.
  if (!missing.empty()) return false;
  return std::all_of(written.begin(), written.end(), [&](const ProfileEntry& entry) {
    const Line wanted{folded(entry.section), folded(entry.key), ""};
    return std::any_of(after.begin(), after.end(), [&](const Line& line) {
      return line.section == wanted.section && line.key == wanted.key &&
             trimmed(std::string_view(line.text).substr(line.text.find('=') + 1)) == entry.value;
    });
  });
}

std::vector<std::string> sections_left_empty(std::string_view original,
                                             const std::vector<ProfileEntry>& removed) {
  std::vector<std::string> emptied;
  std::vector<Line> lines = lines_of(original);
  // When an entry has no line, no section is reported at all.
  if (!take_out_entries(lines, removed)) return emptied;
  for (const ProfileEntry& entry : removed) {
    const std::string section = folded(entry.section);
    // Each section is listed once, under the spelling of its first entry in removed.
    const bool listed = std::any_of(emptied.begin(), emptied.end(),
                                    [&](const std::string& name) { return folded(name) == section; });
    if (!listed && holds_only_its_header(lines, section)) emptied.push_back(entry.section);
  }
  return emptied;
}

bool keeps_every_other_line(std::string_view original, std::string_view rewritten,
                            const std::vector<ProfileEntry>& removed,
                            const std::vector<std::string>& emptied) {
  std::vector<Line> expected = lines_of(original);
  if (!take_out_entries(expected, removed)) return false;
  for (const std::string& name : emptied) {
    const std::string section = folded(name);
    // Takes out the section's first header; the section must hold nothing but that header.
    const auto header = std::find_if(expected.begin(), expected.end(), [&](const Line& line) {
      return line.section == section && line.header;
    });
    if (header == expected.end() || !holds_only_its_header(expected, section)) return false;
    expected.erase(header);
  }
  const std::vector<Line> after = lines_of(rewritten);
  // Unlike keeps_every_line, order counts here and both lists must be the same length; key is not
  // compared on its own because text holds it.
  return std::equal(expected.begin(), expected.end(), after.begin(), after.end(),
                    [](const Line& a, const Line& b) { return a.section == b.section && a.text == b.text; });
}

}  // namespace ulvane::config

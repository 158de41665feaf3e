// The lines of a configuration file as the profile functions read them, for telling
// whether a rewrite kept every one of them, or took away exactly the lines it removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ulvane::config {

// One value written under section and key.
struct ProfileEntry {
  std::string section;
  std::string key;
  std::string value;
};

// Whether rewritten holds every line of original (leaving out the lines of the keys
// written) and each written entry. Blanks around names and values, blank lines and
// the order of lines do not count: the profile functions may change them. A rewrite
// cut short by a write that failed part-way loses lines, and fails this.
bool keeps_every_line(std::string_view original, std::string_view rewritten,
                      const std::vector<ProfileEntry>& written);

// The sections of the removed entries that hold nothing but their header once the
// entries' lines are gone from original, in the order of removed.
std::vector<std::string> sections_left_empty(std::string_view original,
                                             const std::vector<ProfileEntry>& removed);

// Whether rewritten is original without the line of each removed entry (the first of
// its key in its section, the one the profile functions remove) and without the header
// of each emptied section, and otherwise every line in its place. Blanks around names
// and values and blank lines do not count: the profile functions may change them.
bool keeps_every_other_line(std::string_view original, std::string_view rewritten,
                            const std::vector<ProfileEntry>& removed,
                            const std::vector<std::string>& emptied);

}  // namespace ulvane::config

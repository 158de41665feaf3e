// The one way the library folds the case of a name (a configuration's, a profile key's,
// a path's) before it compares names that the system compares without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace ulvane {

// The ANSI name in UTF-16, upper case as the system folds names: every letter, not only
// ASCII ones, as the registry, the profile functions and the file system do.
std::wstring folded_name(std::string_view name);

// Whether two names are the same name to the system.
bool same_name(std::string_view a, std::string_view b);

}  // namespace ulvane

// Whether a path names its place on its own, whatever the current folder is.
#pragma once

#include <string_view>

namespace ulvane {

// A path from a drive's root ("C:\...") or a share ("\\server\share\...").
bool is_full_path(std::string_view path);

}  // namespace ulvane

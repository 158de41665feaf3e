#include "common/names.h"

#include <windows.h>

#include "common/text.h"

namespace ulvane {

std::wstring folded_name(std::string_view name) {
  std::wstring wide = to_wide(name);
  if (wide.empty()) return wide;
  // The invariant locale: the same folding whatever the user's locale (no Turkish
  // dotted i), as the system's own name comparisons.
  std::wstring folded(wide.size(), L'\0');
  const int length =
      LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                   folded.data(), static_cast<int>(folded.size()));
  if (length <= 0) return wide;
  folded.resize(length);
  return folded;
}

bool same_name(std::string_view a, std::string_view b) {
  return folded_name(a) == folded_name(b);
}

}  // namespace ulvane

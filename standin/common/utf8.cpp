/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code-page calls. Each function calls the
 * system twice: once with no buffer to learn the exact length, then again to fill a string of that
 * size. Empty input returns empty text at once.
 */
#include "utf8.h"

#include <windows.h>

namespace standin {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The length is passed explicitly, so no terminator is counted and the result holds only the
  // converted characters.
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
  return text;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string text(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), text.data(), size, nullptr,
                      nullptr);
  return text;
}

}  // namespace standin

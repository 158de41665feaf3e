// COM checks the tests share: the system table's text for a code, through the
// library's own lookup, the message expected for a code, and the thread's apartment.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>

namespace ulvane::test {

// The system table's text for code, its trailing blanks, control characters and
// full stops removed; empty when the table has none.
std::string system_text(HRESULT code);

// The message the library gives for a failed COM code outside the few it words itself
// where the table has no text: the system's text where the table has one (so a test
// means the same on Windows as on Wine), else "OLE error" and the code in eight
// hexadecimal digits.
std::string code_text(HRESULT code);

// The library's own words for a control that is not registered, where the system's
// table has none for it (Wine's).
inline const std::string kClassNotRegistered = "Class not registered (OLE error 80040154)";

// The calling thread's COM apartment type, or -1 when COM is not initialised on it.
int current_apartment();

}  // namespace ulvane::test

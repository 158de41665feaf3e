// What the library asks of an open file before it trusts or replaces it.
#pragma once

#include <windows.h>

namespace ulvane {

struct FileFacts {
  DWORD attributes = 0;
  DWORD links = 0;
  FILETIME written{};
};

// The file's attributes, number of names and last write time; false, with the reason
// in GetLastError, when the platform does not say. Not GetFileInformationByHandle: it
// also asks for the volume's serial number, which on Wine costs more than the rest
// of a configuration file's read together.
bool file_facts(HANDLE file, FileFacts& facts);

}  // namespace ulvane

/*
 * Reads an open file's attributes, link count and last write time through two by-handle queries,
 * failing if either one fails.
 */
#include "common/file_facts.h"

namespace ulvane {

bool file_facts(HANDLE file, FileFacts& facts) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
    return false;
  facts.attributes = basic.FileAttributes;
  facts.links = standard.NumberOfLinks;
  // Splits the 64-bit LastWriteTime into FILETIME's low and high 32-bit halves.
  facts.written = {static_cast<DWORD>(basic.LastWriteTime.QuadPart),
                   static_cast<DWORD>(basic.LastWriteTime.QuadPart >> 32)};
  return true;
}

}  // namespace ulvane

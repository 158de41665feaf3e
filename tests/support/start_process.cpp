/*
 * Tries CreateProcessA up to three times, 200 ms apart, retrying only on ERROR_INTERNAL_ERROR; for
 * example, two such failures followed by a success return TRUE.
 */
#include "support/start_process.h"

namespace ulvane::test {

BOOL start_process(std::string& command_line, bool inherit_handles, DWORD flags, const char* directory,
                   STARTUPINFOA& startup, PROCESS_INFORMATION& process) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, inherit_handles, flags, nullptr,
                       directory, &startup, &process))
      return TRUE;
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
      SetLastError(error);
      return FALSE;
    }
    Sleep(200);
  }
}

}  // namespace ulvane::test

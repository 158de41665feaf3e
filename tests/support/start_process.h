// CreateProcessA for the tests' children, proof against Wine's start-up failures.
#pragma once

#include <windows.h>

#include <string>

namespace ulvane::test {

// CreateProcessA with the command line's own buffer and no environment or security of
// its own. Wine fails a start with ERROR_INTERNAL_ERROR when the new process dies
// before it runs any of the program's code (on a loaded machine, now and then while
// mapping its address space); such a start is tried again, a few times. Any other
// failure, or one that persists, comes back as CreateProcessA's: FALSE and the error
// in GetLastError.
BOOL start_process(std::string& command_line, bool inherit_handles, DWORD flags, const char* directory,
                   STARTUPINFOA& startup, PROCESS_INFORMATION& process);

}  // namespace ulvane::test

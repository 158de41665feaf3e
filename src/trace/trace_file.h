// The trace file: one line appended per call, the file kept open between lines once
// checked, and written only when it is the trace's own, at the place its path names.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace ulvane {

// Why the lines for a path are dropped; kNone when they are written.
enum class TraceFileProblem {
  kNone,
  kRelativePath,  // it would depend on the host's current folder
  kCannotOpen,    // error says why
  kCannotMake,    // error says why
  kNotPlainFile,  // a folder or a device
  kSeveralLinks,  // another name (a hard link) could be read by others
  kForeignOwner,  // owned by neither the calling user nor the accepted owner (trace_owner.h)
  kNoHeader,      // not a trace: some other file the variable names by mistake
  kCannotLock,    // error says why; ERROR_LOCK_VIOLATION: another writer held it all the wait
  kDevicePath,    // \\.\, \??\, a \\?\ form other than a drive's or a share's, a share's pipe or mailslot
  kDeviceName,    // its last part is a device's name (NUL, CON, COM1...), with any extension
  kNamedStream,   // a colon past the drive: a stream of a file, not the file
  kNetworkPath,   // a share (\\server\share), while the process runs elevated or as SYSTEM
  kLinkOnPath,    // a folder on the path or the file is a link, or the file is elsewhere than named
  kCannotLook,    // a folder on the path could not be looked at, so may be a link: error says why
};

struct TraceFileCheck {
  TraceFileProblem problem = TraceFileProblem::kNone;
  DWORD error = ERROR_SUCCESS;
};

// Appends line (UTF-8, ending in CR LF) with one write, under a lock that writers
// of every thread and process take in turn (trace_lock.h). A file not there yet is
// made for its owner and Administrators only (and the accepted owner, when there is
// one); an empty file gets the header first. Any problem drops the line. A line whose
// wait for the lock runs out is counted too, and the next line written to the path
// comes after a note of how many were. The first line to a path checks it in full,
// and the process keeps the file open for the lines after it, which check only that
// the path still names that one plain file under one name, and read the header under
// the lock as ever. Meanwhile the file can be read and written by others, not deleted
// or renamed.
void append_trace_line(const std::wstring& path, std::string_view line) noexcept;

// What append_trace_line meets at path, always checked in full: a file not there yet
// is made (empty), so that a folder nobody may write to shows as such; nothing is
// written.
TraceFileCheck check_trace_file(const std::wstring& path) noexcept;

// Gives back the file kept for the process's lines, and forgets the count of lines
// dropped, once the trace is turned off; unless a line is being written, which gives
// them back at the next call.
void release_trace_file() noexcept;

// Gives back the file kept for the process's lines and the count of lines dropped,
// waiting for a line being written: the module's unload.
void forget_trace_file() noexcept;

}  // namespace ulvane

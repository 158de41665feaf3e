// Where a trace path leads: the rules a path must keep before the trace opens it, and
// whether what it opened is the file the path names.
#pragma once

#include <windows.h>

#include <string>

#include "trace/trace_file.h"

namespace ulvane {

// What the text of path alone breaks, before anything is opened: a device, a pipe, a
// device's name, a stream, a relative path, or a share while the process runs
// elevated or as SYSTEM. kNone when it names a file on a drive or a share.
TraceFileProblem path_problem(const std::wstring& path);

// The path as the system resolves it ("." and "..", "/" for "\", trailing dots and
// spaces); empty when it cannot.
std::wstring resolved_path(const std::wstring& path);

// Whether a folder on full_path (a resolved path), from below its drive or share to
// the file's own folder, is a reparse point (a junction, a symbolic link, a mount
// point): kLinkOnPath. A folder that is not there ends the look: the open then fails.
// A folder whose attributes cannot be read otherwise (access denied, say) may be a
// link: kCannotLook, with the error.
TraceFileCheck link_check(const std::wstring& full_path);

// Whether the open file is the one full_path names: its final path, links resolved,
// is full_path, compared as the file system compares names.
bool opened_where_named(HANDLE file, const std::wstring& full_path);

}  // namespace ulvane

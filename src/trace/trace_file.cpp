#include "trace/trace_file.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <utility>

#include "common/caller.h"
#include "common/file_facts.h"
#include "common/owner.h"
#include "trace/trace_lock.h"
#include "trace/trace_owner.h"
#include "trace/trace_path.h"
#include "ulvane.h"

namespace ulvane {
namespace {

// The format's version changes whenever a reader would have to read a line otherwise.
constexpr std::string_view kHeader = ULVANE_TRACE_HEADER "\r\n";
constexpr std::string_view kLineEnd = "\r\n";

// Append-only (no FILE_WRITE_DATA): every write lands at the end of the file as it is
// then. Reading serves the lock, the header and the last line end.
constexpr DWORD kAccess = FILE_APPEND_DATA | FILE_READ_DATA;
// The file a process keeps between lines lets others read and write it, not delete or
// rename it: on Wine a file deleted while open stays until its last handle is closed,
// and lines written meanwhile would be lost with it. Everyone is told the file is in
// use instead, until the trace is turned off or the module unloaded.
constexpr DWORD kKeptSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A handle for one line shares deleting too: a writer holds the file it has just made
// with the right to delete it (make_new), while other writers open it.
constexpr DWORD kSharing = kKeptSharing | FILE_SHARE_DELETE;
// A reparse point is opened as itself, never followed, so that it can be refused. A
// pipe's server, should a path reach one after all, may learn who writes but never
// act as them.
constexpr DWORD kFlags =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// The accepted owner (trace_owner.h), when its text is a SID in the form the system
// writes one (S-1-5-21-...); empty otherwise. The text comes from a package's data
// and goes into an access list; and an abbreviation such as BA would name a group.
std::string accepted_owner_sid() {
  const std::string* text = accepted_trace_owner();
  PSID sid = nullptr;
  if (!text || text->empty() || !ConvertStringSidToSidA(text->c_str(), &sid)) return std::string();
  LocalMemory owned_sid(sid);
  char* canonical = nullptr;
  if (!ConvertSidToStringSidA(sid, &canonical)) return std::string();
  LocalMemory owned_text(canonical);
  return *text == canonical ? *text : std::string();
}

// Full access for the calling user, for Administrators and for the accepted owner,
// nobody else, and nothing inherited from the folder: arguments can carry passwords.
// The caller owns it by name: an elevated administrator's new files otherwise belong
// to Administrators, which no later line would accept.
LocalMemory new_file_descriptor(const std::string& accepted) {
  const std::string caller = caller_sid_text();
  if (caller.empty()) return LocalMemory();
  std::string sddl = "O:" + caller + "D:P(A;;FA;;;" + caller + ")(A;;FA;;;BA)";
  if (!accepted.empty() && accepted != caller) sddl += "(A;;FA;;;" + accepted + ")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    return LocalMemory();
  return LocalMemory(descriptor);
}

bool same_sid(PSID sid, const std::string& text) {
  PSID other = nullptr;
  if (text.empty() || !ConvertStringSidToSidA(text.c_str(), &other)) return false;
  LocalMemory owned(other);
  return EqualSid(sid, other);
}

bool owned_by_caller_or_accepted(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return false;
  LocalMemory owned(descriptor);
  if (!owner || !IsValidSid(owner)) return false;
  const std::string user = caller_token_user();
  return (!user.empty() && EqualSid(owner, token_user_sid(user))) || same_sid(owner, accepted_owner_sid());
}

// A file that was there already is written only when it is one a trace could have made:
// one plain file under one name, at the place its path names, its owner's; its header
// is checked under the lock.
TraceFileProblem existing_file_problem(HANDLE file, const std::wstring& full_path) {
  FileFacts facts;
  if (!file_facts(file, facts) || GetFileType(file) != FILE_TYPE_DISK ||
      (facts.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
    return TraceFileProblem::kNotPlainFile;
  if ((facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !opened_where_named(file, full_path))
    return TraceFileProblem::kLinkOnPath;
  if (facts.links != 1) return TraceFileProblem::kSeveralLinks;
  if (!owned_by_caller_or_accepted(file)) return TraceFileProblem::kForeignOwner;
  return TraceFileProblem::kNone;
}

struct OpenedTrace {
  FileHandle file;
  TraceFileCheck check;
  bool keepable = false;  // opened as a file kept between lines is
};

HANDLE open_for_lines(const std::wstring& full_path, DWORD sharing) {
  return CreateFileW(full_path.c_str(), kAccess | READ_CONTROL, sharing, nullptr, OPEN_EXISTING, kFlags,
                     nullptr);
}

OpenedTrace open_existing(const std::wstring& full_path) {
  FileHandle file(open_for_lines(full_path, kKeptSharing));
  bool keepable = true;
  // Someone holds it with the right to delete it (a writer that has just made it): for
  // this line only.
  if (!file && GetLastError() == ERROR_SHARING_VIOLATION) {
    file.reset(open_for_lines(full_path, kSharing));
    keepable = false;
  }
  if (!file) {
    const DWORD error = GetLastError();
    // A folder opens for nobody without backup semantics: say what it is.
    const DWORD attributes = error == ERROR_ACCESS_DENIED ? GetFileAttributesW(full_path.c_str()) : 0;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return {FileHandle(), {TraceFileProblem::kNotPlainFile}};
    return {FileHandle(), {TraceFileProblem::kCannotOpen, error}};
  }
  const TraceFileProblem problem = existing_file_problem(file.get(), full_path);
  if (problem != TraceFileProblem::kNone) return {FileHandle(), {problem}};
  return {std::move(file), {}, keepable};
}

OpenedTrace make_new(const std::wstring& full_path) {
  // Without the restricted access list the file is not made.
  LocalMemory descriptor = new_file_descriptor(accepted_owner_sid());
  if (!descriptor) return {FileHandle(), {TraceFileProblem::kCannotMake, GetLastError()}};
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  FileHandle made(
      CreateFileW(full_path.c_str(), kAccess | DELETE, kSharing, &attributes, CREATE_NEW, kFlags, nullptr));
  if (!made) {
    const DWORD error = GetLastError();
    // Another writer made it meanwhile: it is checked as any file that was there.
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return open_existing(full_path);
    return {FileHandle(), {TraceFileProblem::kCannotMake, error}};
  }
  // A folder on the path turned into a link after the look before: the file made
  // where it led is not left there.
  if (!opened_where_named(made.get(), full_path)) {
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(made.get(), FileDispositionInfo, &gone, sizeof gone);
    return {FileHandle(), {TraceFileProblem::kLinkOnPath}};
  }
  return {std::move(made), {}};
}

// The full check: the path's own rules, no link on it, then the file that is there or
// a new one.
OpenedTrace open_trace_file(const std::wstring& path) {
  const TraceFileProblem problem = path_problem(path);
  if (problem != TraceFileProblem::kNone) return {FileHandle(), {problem}};
  const std::wstring full_path = resolved_path(path);
  if (full_path.empty()) return {FileHandle(), {TraceFileProblem::kCannotOpen, GetLastError()}};
  // Nothing is opened through a link: where one leads is refused before it is touched.
  const TraceFileCheck links = link_check(full_path);
  if (links.problem != TraceFileProblem::kNone) return {FileHandle(), links};
  OpenedTrace existing = open_existing(full_path);
  if (existing.check.problem != TraceFileProblem::kCannotOpen || existing.check.error != ERROR_FILE_NOT_FOUND)
    return existing;
  return make_new(full_path);
}

// Whether the calling thread acts as another account than the process's (or may: its
// token does not open).
bool impersonating() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
    return GetLastError() != ERROR_NO_TOKEN;
  CloseHandle(token);
  return true;
}

// Through the file pointer, which the handle's writes do not use (append-only), not
// with an offset given to ReadFile: Wine answers that with a round trip to its server.
bool read_at(HANDLE file, ULONGLONG offset, std::string& bytes) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  DWORD read = 0;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
         ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
         read == bytes.size();
}

// Under the lock, so that no other writer comes between: what the line must follow.
// The header when the file is empty; a line end when the last line was cut short (a
// write that failed halfway, a writer killed), so the new line does not fuse with it.
// False when the file does not start with the header.
bool lead_in(HANDLE file, std::string& lead) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return false;
  if (size.QuadPart == 0) {
    lead = kHeader;
    return true;
  }
  std::string start(kHeader.size(), '\0');
  std::string end(kLineEnd.size(), '\0');
  if (static_cast<ULONGLONG>(size.QuadPart) < kHeader.size() || !read_at(file, 0, start) ||
      start != kHeader || !read_at(file, size.QuadPart - end.size(), end))
    return false;
  if (end != kLineEnd) lead = kLineEnd;
  return true;
}

// Under the lock: the line, after what it must follow. The line may be several (a
// note before a call's line): they go in one write all the same.
TraceFileCheck write_after_lead_in(HANDLE file, const std::string_view* line) {
  std::string text;
  if (!lead_in(file, text)) return {TraceFileProblem::kNoHeader};
  if (line) {
    text += *line;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  return {};
}

// An append is one indivisible write on a local NTFS volume, but not on every file
// system a trace may be put on (a network share; Wine's, seen to lose lines of
// processes writing at once), and the header and line end are decided by what the
// file holds: writers take turns on a lock of one byte far past any end of the file,
// which no reader ever touches. Without the lock nothing is written. Without a line,
// only what the line would follow is checked.
TraceFileCheck write_locked(HANDLE file, const std::string_view* line) {
  TraceFileLock lock(file);
  if (!lock.held()) return {TraceFileProblem::kCannotLock, lock.error()};
  return write_after_lead_in(file, line);
}

bool same_time(const FILETIME& time, const LARGE_INTEGER& other) {
  return time.dwLowDateTime == static_cast<DWORD>(other.QuadPart) &&
         time.dwHighDateTime == static_cast<DWORD>(other.QuadPart >> 32);
}

// The file the process's lines go to, from the line whose full check found it until
// the trace is turned off, another path is traced to, the file stops being the one
// its path names, or the module unloads. Module state, not call state; a slim lock
// needs no handle, so there is nothing to make or close for it.
struct KeptTrace {
  std::wstring path;       // as the variable gave it
  std::wstring full_path;  // resolved, as it was opened
  std::string accepted;    // the accepted owner's text it was checked with; "" for none
  FileHandle file;
};
SRWLOCK kept_lock = SRWLOCK_INIT;
KeptTrace* kept = nullptr;

// Held for a whole line, so that no thread's line meets a handle another thread is
// giving back; the lines of one process take turns anyway, on the file's lock.
class KeptLock {
public:
  KeptLock() { AcquireSRWLockExclusive(&kept_lock); }
  ~KeptLock() { ReleaseSRWLockExclusive(&kept_lock); }
  KeptLock(const KeptLock&) = delete;
  KeptLock& operator=(const KeptLock&) = delete;
};

std::string accepted_text() {
  const std::string* text = accepted_trace_owner();
  return text ? *text : std::string();
}

// Under the file's lock, where no writer changes it: still one plain file under one
// name, and what its path names now shows the same size, times and attributes. A file
// put in the place of the kept one (its folder moved aside, a link put on the path)
// differs in these, and the line goes through the full check instead. Only the
// path's attributes are asked for, not opened: an open costs Wine's server more than
// the rest of the line.
bool still_named(const KeptTrace& trace) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  WIN32_FILE_ATTRIBUTE_DATA named{};
  if (!GetFileInformationByHandleEx(trace.file.get(), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(trace.file.get(), FileStandardInfo, &standard, sizeof standard) ||
      !GetFileAttributesExW(trace.full_path.c_str(), GetFileExInfoStandard, &named))
    return false;
  const ULONGLONG named_size = (static_cast<ULONGLONG>(named.nFileSizeHigh) << 32) | named.nFileSizeLow;
  return standard.NumberOfLinks == 1 && !standard.DeletePending && !standard.Directory &&
         named.dwFileAttributes == basic.FileAttributes &&
         named_size == static_cast<ULONGLONG>(standard.EndOfFile.QuadPart) &&
         same_time(named.ftCreationTime, basic.CreationTime) &&
         same_time(named.ftLastWriteTime, basic.LastWriteTime);
}

// What became of a line.
enum class LineFate {
  kWritten,
  kLockHeld,   // dropped: another writer held the file's lock throughout the wait
  kDropped,    // dropped: the file or its path is refused, or cannot be written
  kUnchecked,  // not written: the kept file is no longer the one its path names
};

LineFate fate_of(const TraceFileCheck& check) {
  if (check.problem == TraceFileProblem::kNone) return LineFate::kWritten;
  if (check.problem == TraceFileProblem::kCannotLock && check.error == ERROR_LOCK_VIOLATION)
    return LineFate::kLockHeld;
  return LineFate::kDropped;
}

// A line through the kept file (dropped when it no longer starts with the header, as
// by the full check); kUnchecked, with nothing written, when the lock cannot be taken
// for another reason than another writer's or the file is no longer the one its path
// names.
LineFate append_kept(const KeptTrace& trace, std::string_view line) {
  TraceFileLock lock(trace.file.get());
  if (!lock.held() && lock.error() == ERROR_LOCK_VIOLATION) return LineFate::kLockHeld;
  if (!lock.held() || !still_named(trace)) return LineFate::kUnchecked;
  return fate_of(write_after_lead_in(trace.file.get(), &line));
}

// The full check, then the line. A file that passed it is kept, when it was opened to
// be and the check was made for the process's own account: one made for an account a
// thread acted as could take the process's own lines into that account's file. A
// thread acting as another account may then write into the file kept: the process's
// account holds all that its threads handle anyway.
LineFate append_checked(const std::wstring& path, std::string_view line) {
  OpenedTrace opened = open_trace_file(path);
  if (!opened.file) return LineFate::kDropped;
  const LineFate fate = fate_of(write_locked(opened.file.get(), &line));
  if (fate != LineFate::kWritten || impersonating()) return fate;
  const std::wstring full_path = resolved_path(path);
  if (full_path.empty()) return fate;
  // The file just made is held with the right to delete it, which no handle kept may
  // have: opened again, and checked again as a file that was there.
  if (!opened.keepable) {
    opened.file.reset();
    opened = open_existing(full_path);
    if (!opened.file || !opened.keepable) return fate;
  }
  kept = new KeptTrace{path, full_path, accepted_text(), std::move(opened.file)};
  return fate;
}

// The lines the process dropped while another writer held the lock of the file at
// path (the variable's text): a note before the next line written there says how
// many, so that a reader knows the trace has a gap, and whose. Module state, as the
// kept file is, for one path at a time.
struct DroppedLines {
  std::wstring path;
  unsigned long long count = 0;
};
DroppedLines* dropped = nullptr;

std::string dropped_note(const std::wstring& path) {
  if (!dropped || dropped->path != path) return std::string();
  return "# process " + std::to_string(GetCurrentProcessId()) + " dropped " + std::to_string(dropped->count) +
         (dropped->count == 1 ? " line" : " lines") +
         ": another writer held the file's lock for over a second" + std::string(kLineEnd);
}

// All the module keeps for the trace, taken out under the lock and deleted after it.
struct KeptState {
  std::unique_ptr<KeptTrace> file;
  std::unique_ptr<DroppedLines> count;
};
KeptState take_kept_state() {
  return {std::unique_ptr<KeptTrace>(std::exchange(kept, nullptr)),
          std::unique_ptr<DroppedLines>(std::exchange(dropped, nullptr))};
}

// A line written to path has told the count, if it was path's; a line the lock kept
// out adds to it.
void count_line(const std::wstring& path, LineFate fate) {
  const bool this_path = dropped && dropped->path == path;
  if (fate == LineFate::kWritten && this_path) delete std::exchange(dropped, nullptr);
  if (fate != LineFate::kLockHeld) return;
  if (!this_path) delete std::exchange(dropped, std::make_unique<DroppedLines>(DroppedLines{path}).release());
  ++dropped->count;
}

}  // namespace

void append_trace_line(const std::wstring& path, std::string_view line) noexcept {
  try {
    KeptLock lock;
    const std::string text = dropped_note(path) + std::string(line);
    LineFate fate = LineFate::kUnchecked;
    if (kept && kept->path == path && kept->accepted == accepted_text()) fate = append_kept(*kept, text);
    if (fate == LineFate::kUnchecked) {
      delete std::exchange(kept, nullptr);
      fate = append_checked(path, text);
    }
    count_line(path, fate);
  } catch (...) {
  }
}

TraceFileCheck check_trace_file(const std::wstring& path) noexcept {
  try {
    OpenedTrace opened = open_trace_file(path);
    if (!opened.file) return opened.check;
    return write_locked(opened.file.get(), nullptr);
  } catch (...) {
    return {TraceFileProblem::kCannotOpen, ERROR_NOT_ENOUGH_MEMORY};
  }
}

void release_trace_file() noexcept {
  // A line being written meanwhile keeps it until the next call.
  if (!TryAcquireSRWLockExclusive(&kept_lock)) return;
  const KeptState taken = take_kept_state();
  ReleaseSRWLockExclusive(&kept_lock);
}

void forget_trace_file() noexcept {
  KeptState taken;
  {
    KeptLock lock;
    taken = take_kept_state();
  }
}

}  // namespace ulvane

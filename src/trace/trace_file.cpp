#include "trace/trace_file.h"

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <utility>

#include "common/caller.h"
#include "common/file_facts.h"
#include "common/owner.h"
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
// Deleting is shared too: a writer holds the file it has just made with the right to
// delete it (make_new), while other writers open it.
constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A reparse point is opened as itself, never followed, so that it can be refused. A
// pipe's server, should a path reach one after all, may learn who writes but never
// act as them.
constexpr DWORD kFlags =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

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
};

OpenedTrace open_existing(const std::wstring& full_path) {
  FileHandle file(CreateFileW(full_path.c_str(), kAccess | READ_CONTROL, kSharing, nullptr, OPEN_EXISTING,
                              kFlags, nullptr));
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
  return {std::move(file), {}};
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
  if (link_on_path(full_path)) return {FileHandle(), {TraceFileProblem::kLinkOnPath}};
  OpenedTrace existing = open_existing(full_path);
  if (existing.check.problem != TraceFileProblem::kCannotOpen || existing.check.error != ERROR_FILE_NOT_FOUND)
    return existing;
  return make_new(full_path);
}

// The file's index on its volume (NTFS's carries a sequence number that changes when
// the index is used again; Wine's is the Unix inode number). Not
// GetFileInformationByHandle, nor FileIdInfo (Windows 8's), which name the volume's
// serial too: on Wine each asks the volume for it, which costs more than the rest of
// a line.
bool file_index(HANDLE file, LONGLONG& index) {
  IO_STATUS_BLOCK status{};
  FILE_INTERNAL_INFORMATION information{};
  if (!NT_SUCCESS(
          NtQueryInformationFile(file, &status, &information, sizeof information, FileInternalInformation)))
    return false;
  index = information.IndexNumber.QuadPart;
  return true;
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

// The file the process's lines went to, as its last full check found it. Module state,
// not call state: made by a line, given back when the module unloads. A slim lock
// needs no handle, so there is nothing to make or close.
struct KnownTrace {
  std::wstring path;       // as the variable gave it
  std::wstring full_path;  // resolved, as it was opened
  std::string accepted;    // the accepted owner's text it was checked with; "" for none
  LONGLONG index = 0;
};
SRWLOCK known_lock = SRWLOCK_INIT;
KnownTrace* known = nullptr;

class KnownLock {
public:
  KnownLock() { AcquireSRWLockExclusive(&known_lock); }
  ~KnownLock() { ReleaseSRWLockExclusive(&known_lock); }
  KnownLock(const KnownLock&) = delete;
  KnownLock& operator=(const KnownLock&) = delete;
};

std::string accepted_text() {
  const std::string* text = accepted_trace_owner();
  return text ? *text : std::string();
}

// Only a check made for the process's own account is kept: one made for an account a
// thread acted as could take the process's own lines into that account's file. A
// thread acting as another account may then write into the file kept: the process's
// account holds all that its threads handle anyway, and the open is made with the
// thread's own rights.
void remember(const std::wstring& path, HANDLE file) noexcept {
  try {
    LONGLONG index = 0;
    if (!file_index(file, index) || impersonating()) return;
    auto* record = new KnownTrace{path, resolved_path(path), accepted_text(), index};
    KnownLock lock;
    delete std::exchange(known, record);
  } catch (...) {
  }
}

// The file a later line to path goes to without the full check: the one the last full
// check found (for the same accepted owner), when path still opens to that very file,
// and it is still one plain file under one name. A file put in its place, or met
// through a link put on the path, is another file: the full check runs again. Its
// header is read under the lock as always.
FileHandle open_known(const std::wstring& path) {
  std::wstring full_path;
  LONGLONG index = 0;
  {
    const std::string accepted = accepted_text();
    KnownLock lock;
    if (!known || known->path != path || known->accepted != accepted) return FileHandle();
    full_path = known->full_path;
    index = known->index;
  }
  FileHandle file(CreateFileW(full_path.c_str(), kAccess, kSharing, nullptr, OPEN_EXISTING, kFlags, nullptr));
  LONGLONG now = 0;
  FileFacts facts;
  if (!file || !file_index(file.get(), now) || now != index || !file_facts(file.get(), facts) ||
      facts.links != 1 ||
      (facts.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)))
    return FileHandle();
  return file;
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

// Opens the trace as a line is written, and writes line when it is given. With
// known, a file found before may spare the full check.
TraceFileCheck use_trace_file(const std::wstring& path, const std::string_view* line, bool known) {
  OpenedTrace opened{known ? open_known(path) : FileHandle(), {}};
  if (!opened.file) {
    opened = open_trace_file(path);
    if (!opened.file) return opened.check;
    if (known) remember(path, opened.file.get());
  }
  // An append is one indivisible write on a local NTFS volume, but not on every file
  // system a trace may be put on (a network share; Wine's, seen to lose lines of
  // processes writing at once), and the header and line end are decided by what the
  // file holds: writers take turns on a lock of one byte far past any end of the file,
  // which no reader ever touches. Without the lock nothing is written.
  OVERLAPPED lock_at{};
  lock_at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(opened.file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock_at))
    return {TraceFileProblem::kCannotLock, GetLastError()};
  std::string text;
  if (!lead_in(opened.file.get(), text)) {
    opened.check.problem = TraceFileProblem::kNoHeader;
  } else if (line) {
    text += *line;
    DWORD written = 0;
    WriteFile(opened.file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  UnlockFileEx(opened.file.get(), 0, 1, 0, &lock_at);
  return opened.check;
}

}  // namespace

void append_trace_line(const std::wstring& path, std::string_view line) noexcept {
  try {
    use_trace_file(path, &line, true);
  } catch (...) {
  }
}

TraceFileCheck check_trace_file(const std::wstring& path) noexcept {
  try {
    return use_trace_file(path, nullptr, false);
  } catch (...) {
    return {TraceFileProblem::kCannotOpen, ERROR_NOT_ENOUGH_MEMORY};
  }
}

void forget_trace_file() noexcept {
  KnownTrace* record = nullptr;
  {
    KnownLock lock;
    record = std::exchange(known, nullptr);
  }
  delete record;
}

}  // namespace ulvane

#include "msi/installer_session.h"

#include <msiquery.h>

#include <algorithm>

#include "common/failure.h"
#include "common/system_message.h"

namespace ulvane::msi {

namespace {

// Closes a handle the installer gave out.
class RecordHandle {
public:
  explicit RecordHandle(MSIHANDLE record) noexcept : record_(record) {}
  ~RecordHandle() {
    if (record_) MsiCloseHandle(record_);
  }
  RecordHandle(const RecordHandle&) = delete;
  RecordHandle& operator=(const RecordHandle&) = delete;
  MSIHANDLE get() const noexcept { return record_; }

private:
  MSIHANDLE record_;
};

// text as a record template that formats to one line of text itself: the installer
// reads "[...]" and "{...}" in a template as references, and writes "[\c]" as the
// character c; a line break (in a server's message, say) is written as "\r" or "\n",
// and any other control character as "\xNN".
std::string template_of(std::string_view text) {
  constexpr const char* kHexDigits = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (c == '[' || c == ']' || c == '{' || c == '}') {
      escaped.append("[\\").append(1, c).append("]");
    } else if (c == '\r') {
      escaped.append("\\r");
    } else if (c == '\n') {
      escaped.append("\\n");
    } else if (code < 0x20 || code == 0x7f) {
      escaped.append("\\x").append(1, kHexDigits[code >> 4]).append(1, kHexDigits[code & 0xf]);
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// A text the installer copies into a buffer: get(buffer, &length) with the buffer's
// size, which says ERROR_MORE_DATA, and the length needed, when it is too small. A
// Failure "Unable to <what()>: ..." for any other answer.
template <class Get, class What>
std::string installer_text(Get&& get, What&& what) {
  std::string value(64, '\0');
  for (;;) {
    DWORD length = static_cast<DWORD>(value.size());
    const UINT status = get(value.data(), &length);
    if (status == ERROR_SUCCESS) {
      value.resize(length);
      return value;
    }
    if (status != ERROR_MORE_DATA) throw Failure::format("Unable to %s: %s", what(), system_reason(status));
    // The length leaves out the terminating null, which the buffer must hold too; at
    // least double, should a length come back that is no larger.
    value.resize(std::max(static_cast<std::size_t>(length) + 1, value.size() * 2));
  }
}

}  // namespace

std::string InstallerSession::property(const char* name) const {
  return installer_text(
      [&](char* buffer, DWORD* length) { return MsiGetPropertyA(session_, name, buffer, length); },
      [&] { return "read the installer property " + std::string(name); });
}

void InstallerSession::set_property(const char* name, const std::string& value) const {
  const UINT status = MsiSetPropertyA(session_, name, value.c_str());
  if (status != ERROR_SUCCESS)
    throw Failure::format("Unable to set the installer property %s: %s", name, system_reason(status));
}

bool InstallerSession::deferred() const noexcept {
  return MsiGetMode(session_, MSIRUNMODE_SCHEDULED) || MsiGetMode(session_, MSIRUNMODE_ROLLBACK) ||
         MsiGetMode(session_, MSIRUNMODE_COMMIT);
}

namespace {

// The text of a record's field; fields hold ANSI text, or numbers, which come back
// in decimal.
std::string field_text(MSIHANDLE record, UINT field) {
  return installer_text(
      [&](char* buffer, DWORD* length) { return MsiRecordGetStringA(record, field, buffer, length); },
      [] { return std::string("read a field of the installer's record"); });
}

void check(UINT status, const char* what) {
  if (status != ERROR_SUCCESS) throw Failure::format("Unable to %s: %s", what, system_reason(status));
}

}  // namespace

std::string InstallerSession::format(const std::string& text) const {
  RecordHandle record(MsiCreateRecord(0));
  if (!record.get()) throw Failure("Unable to format an action's data: the installer made no record");
  check(MsiRecordSetStringA(record.get(), 0, text.c_str()), "format an action's data");
  return installer_text(
      [&](char* buffer, DWORD* length) { return MsiFormatRecordA(session_, record.get(), buffer, length); },
      [] { return std::string("format an action's data"); });
}

std::vector<std::vector<std::string>> InstallerSession::rows(const char* query, const std::string& parameter) const {
  RecordHandle database(MsiGetActiveDatabase(session_));
  if (!database.get())
    throw Failure("Unable to read the package's tables: the installer gives them only to an immediate action");
  MSIHANDLE opened = 0;
  check(MsiDatabaseOpenViewA(database.get(), query, &opened), "read the package's tables");
  RecordHandle view(opened);
  RecordHandle parameters(parameter.empty() ? 0 : MsiCreateRecord(1));
  if (parameters.get()) check(MsiRecordSetStringA(parameters.get(), 1, parameter.c_str()), "read the package's tables");
  check(MsiViewExecute(view.get(), parameters.get()), "read the package's tables");
  std::vector<std::vector<std::string>> found;
  for (;;) {
    MSIHANDLE fetched = 0;
    const UINT status = MsiViewFetch(view.get(), &fetched);
    if (status == ERROR_NO_MORE_ITEMS) break;
    check(status, "read the package's tables");
    RecordHandle record(fetched);
    std::vector<std::string> row;
    const UINT fields = MsiRecordGetFieldCount(record.get());
    for (UINT field = 1; field <= fields; ++field) row.push_back(field_text(record.get(), field));
    found.push_back(std::move(row));
  }
  return found;
}

bool InstallerSession::start_progress(const char* action, const char* description) const noexcept {
  try {
    // The template of the action's data messages: their text, shown as it is.
    RecordHandle start(MsiCreateRecord(3));
    if (!start.get()) return true;
    MsiRecordSetStringA(start.get(), 1, action);
    MsiRecordSetStringA(start.get(), 2, description);
    MsiRecordSetStringA(start.get(), 3, "[1]");
    return MsiProcessMessage(session_, INSTALLMESSAGE_ACTIONSTART, start.get()) != IDCANCEL;
  } catch (...) {
    return true;
  }
}

bool InstallerSession::show_progress(const std::string& text) const noexcept {
  try {
    RecordHandle data(MsiCreateRecord(1));
    if (!data.get()) return true;
    MsiRecordSetStringA(data.get(), 1, text.c_str());
    return MsiProcessMessage(session_, INSTALLMESSAGE_ACTIONDATA, data.get()) != IDCANCEL;
  } catch (...) {
    return true;
  }
}

void InstallerSession::log(std::string_view text) const noexcept {
  try {
    RecordHandle record(MsiCreateRecord(0));
    if (!record.get()) return;
    if (MsiRecordSetStringA(record.get(), 0, template_of(text).c_str()) != ERROR_SUCCESS) return;
    MsiProcessMessage(session_, INSTALLMESSAGE_INFO, record.get());
  } catch (...) {
    // Out of memory for the line: it is dropped.
  }
}

}  // namespace ulvane::msi

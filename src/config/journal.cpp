#include "config/journal.h"

#include <windows.h>

#include <algorithm>

#include "common/failure.h"
#include "common/owner.h"
#include "common/system_message.h"
#include "config/file_path.h"
#include "config/record_header.h"
#include "config/trusted_owner.h"

namespace ulvane::config {
namespace {

// "ULVANE JOURNAL 2", the file's path (for the people who read it), its identity, the
// sizes and checksums of the old and the new bytes, each on a line of its own, then
// the old bytes and the new: a journal cut short shows as one.
constexpr std::string_view kMagic = "ULVANE JOURNAL 2\r\n";
constexpr std::string_view kNamePrefix = "ulvane-journal-";

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Named by the file's number, which every name of the file shares; the header then
// names the volume too.
std::string journal_in(const std::string& folder, std::uint64_t index) {
  return folder + "\\" + std::string(kNamePrefix) + index_text(index);
}

// Where the versions before this one kept a journal: by name, not by file.
std::string earlier_journal_of(const std::string& target) {
  return target + ".ulvane-journal";
}

bool is_there(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string sizes_line(std::string_view old_bytes, std::string_view new_bytes) {
  return size_and_checksum(old_bytes) + " " + size_and_checksum(new_bytes);
}

struct Header {
  std::string path;
  std::string identity;
  std::string sizes;  // the line itself
  std::size_t old_size = 0;
  std::size_t new_size = 0;
  std::size_t bytes_at = 0;
};

bool parse_size(const std::string& field, std::size_t& size) {
  if (field.empty() || field.size() > 10 || field.find_first_not_of("0123456789") != std::string::npos)
    return false;
  size = 0;
  for (const char digit : field) size = size * 10 + static_cast<std::size_t>(digit - '0');
  return true;
}

// False when the journal's header is not whole.
bool read_header(const std::string& journal, Header& header) {
  if (journal.compare(0, kMagic.size(), kMagic) != 0) return false;
  std::size_t at = kMagic.size();
  if (!next_line(journal, at, header.path) || !next_line(journal, at, header.identity) ||
      !next_line(journal, at, header.sizes))
    return false;
  std::string fields[4];
  std::size_t from = 0;
  for (std::string& field : fields) {
    const std::size_t end = std::min(header.sizes.find(' ', from), header.sizes.size());
    field = header.sizes.substr(from, end - from);
    from = end + 1;
  }
  header.bytes_at = at;
  return from == header.sizes.size() + 1 && parse_size(fields[0], header.old_size) &&
         parse_size(fields[2], header.new_size) && fields[1].size() == 16 && fields[3].size() == 16;
}

// Whether now is what the write of new over old leaves part-way: each byte the old
// one or the new one at its place, no shorter than the shorter of the two and no
// longer than the longer (the part past the old end is written first, and the file
// is cut to the new size last).
bool part_way(const std::string& now, const std::string& old_bytes, const std::string& new_bytes) {
  if (now.size() < std::min(old_bytes.size(), new_bytes.size()) ||
      now.size() > std::max(old_bytes.size(), new_bytes.size()))
    return false;
  for (std::size_t at = 0; at < now.size(); ++at) {
    const bool as_new = at < new_bytes.size() && now[at] == new_bytes[at];
    const bool as_old = at < old_bytes.size() && now[at] == old_bytes[at];
    if (!as_new && !as_old) return false;
  }
  return true;
}

enum class Verdict {
  kNone,
  kForeign,   // it does not count: why says why
  kCutShort,  // cut short while it was written, before the file was touched
  kSettled,   // the file holds the update's old bytes or its new ones
  kPartWay,   // the file holds a mix of them: the old ones go back
  kChanged,   // the file holds something else
  kGone,      // the file is not there
};

struct Inspection {
  Verdict verdict = Verdict::kNone;
  std::string path;  // the journal's
  std::string why;   // for kForeign
  std::string old_bytes;
};

// A journal file's bytes and whether its owner counts; false when it is not there.
bool read_journal(const std::string& path, Inspection& found, std::string& bytes) {
  const FileHandle journal(CreateFileA(path.c_str(), GENERIC_READ | READ_CONTROL,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  found.path = path;
  if (!journal) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    found.verdict = Verdict::kForeign;
    found.why = "it cannot be read: " + system_reason(error);
    return true;
  }
  found.why = untrusted_owner(journal.get());
  if (!found.why.empty()) {
    found.verdict = Verdict::kForeign;
    return true;
  }
  bytes = read_all(journal.get(), path);
  return true;
}

// A journal that names target, for a target that is not there: one of its folder's.
Inspection inspect_for_missing(const std::string& target) {
  Inspection found;
  const std::string folder = folder_of(target);
  WIN32_FIND_DATAA entry{};
  const std::string pattern = folder + "\\" + std::string(kNamePrefix) + "*";
  const FindHandle find(FindFirstFileA(pattern.c_str(), &entry));
  if (find) {
    do {
      Inspection candidate;
      std::string bytes;
      Header header;
      if (!read_journal(folder + "\\" + entry.cFileName, candidate, bytes)) continue;
      if (candidate.verdict == Verdict::kNone &&
          (!read_header(bytes, header) || !same_path(header.path, target)))
        continue;
      if (candidate.verdict == Verdict::kNone) candidate.verdict = Verdict::kGone;
      return candidate;
    } while (FindNextFileA(find.get(), &entry));
  }
  return found;
}

Inspection inspect(const std::string& target, const FilePlace& place) {
  Inspection found;
  const std::string earlier = earlier_journal_of(target);
  if (is_there(earlier)) {
    found.verdict = Verdict::kForeign;
    found.path = earlier;
    found.why = "it is an earlier version's, which did not record which file it was written for";
    return found;
  }
  if (!place.exists) return inspect_for_missing(target);
  // Most updates find none: a look costs less than an open.
  const std::string path = journal_in(folder_of(target), place.index);
  std::string bytes;
  if (!is_there(path) || !read_journal(path, found, bytes)) return Inspection{};
  if (found.verdict != Verdict::kNone) return found;
  Header header;
  FileIdentity identity;
  found.verdict = Verdict::kForeign;
  if (!read_header(bytes, header)) {
    found.why = "its header is not whole";
    return found;
  }
  if (!identity_at(target, identity) || header.identity != identity.text()) {
    found.why = "it was written for another file";
    return found;
  }
  // Written before the file was touched, and cut short: the file is as it was.
  const std::string_view kept = std::string_view(bytes).substr(header.bytes_at);
  if (kept.size() != header.old_size + header.new_size ||
      sizes_line(kept.substr(0, header.old_size), kept.substr(header.old_size)) != header.sizes) {
    found.verdict = Verdict::kCutShort;
    return found;
  }
  found.old_bytes = std::string(kept.substr(0, header.old_size));
  const std::string new_bytes(kept.substr(header.old_size));
  const FileHandle file(CreateFileA(target.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    found.verdict = Verdict::kGone;
    return found;
  }
  const std::string now = read_all(file.get(), target);
  if (now == found.old_bytes || now == new_bytes)
    found.verdict = Verdict::kSettled;
  else if (part_way(now, found.old_bytes, new_bytes))
    found.verdict = Verdict::kPartWay;
  else
    found.verdict = Verdict::kChanged;
  return found;
}

void remove_journal(const std::string& journal_path, const std::string& shown_as) {
  if (!remove_file(journal_path))
    throw Failure::format("Unable to write to %s: the journal %s cannot be removed: %s", shown_as,
                          journal_path, system_reason(GetLastError()));
}

// Puts the old bytes back into target, which must be there; the error when they did
// not go back.
DWORD put_back(const std::string& target, const std::string& bytes) {
  const FileHandle file(CreateFileA(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file ? overwrite_whole(file.get(), bytes) : GetLastError();
}

}  // namespace

std::string journal_path(const std::string& target) {
  const FilePlace place = locate(target);
  return place.exists ? journal_in(folder_of(place.final_path), place.index) : std::string();
}

Journal::Journal(const std::string& target, const std::string& shown_as, std::uint64_t index,
                 const FileIdentity& identity, const FileContents& original, std::string_view new_bytes)
    : shown_as_(shown_as), path_(journal_in(folder_of(target), index)) {
  // Made with the file's own access list: the old bytes are read by no one the file
  // does not let read them.
  const std::string& old_bytes = original.bytes;
  std::string descriptor = access_list_of(original.security);
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.empty() ? nullptr : descriptor.data(), FALSE};
  FileHandle file(CreateFileA(path_.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS)
      throw Failure::format("Unable to write to %s: %s is in the way", shown_as, path_);
    if (error == ERROR_ACCESS_DENIED)
      throw Failure::format(
          "Unable to write to %s: it must be written where it stands, and its folder takes no journal of its "
          "old bytes (%s); the file is as it was",
          shown_as, system_reason(error));
    fail_to_write(shown_as, error);
  }
  DWORD error = write_at(file.get(), 0,
                         std::string(kMagic) + target + "\r\n" + identity.text() + "\r\n" +
                             sizes_line(old_bytes, new_bytes) + "\r\n" + old_bytes + std::string(new_bytes));
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file.get())) error = GetLastError();
  if (error != ERROR_SUCCESS) {
    file.reset();
    remove_file(path_);
    fail_to_write(shown_as, error);
  }
}

void Journal::dismiss() {
  remove_journal(path_, shown_as_);
}

void recover_journal(const std::string& target, const std::string& shown_as, const FilePlace& place) {
  const Inspection found = inspect(target, place);
  switch (found.verdict) {
    case Verdict::kNone:
      return;
    case Verdict::kForeign:
      throw Failure::format("Unable to write to %s: %s is where an ended update's journal would be, but it "
                            "does not count: %s; it is left as it is",
                            shown_as, found.path, found.why);
    case Verdict::kGone:
      throw Failure::format("Unable to write to %s: an update that was ended left its old bytes in %s, and the "
                            "file is gone; nothing is made in its place: put the file back, or remove the "
                            "journal",
                            shown_as, found.path);
    case Verdict::kChanged:
      throw Failure::format("Unable to write to %s: an update that was ended left its old bytes in %s, but the "
                            "file has changed since; they are not put back: check the file, then remove the "
                            "journal",
                            shown_as, found.path);
    case Verdict::kPartWay:
      if (const DWORD error = put_back(target, found.old_bytes); error != ERROR_SUCCESS)
        throw Failure::format(
            "Unable to write to %s: an update that was ended left its old bytes in %s, and they cannot be put "
            "back: %s",
            shown_as, found.path, system_reason(error));
      break;
    case Verdict::kCutShort:
    case Verdict::kSettled:
      break;
  }
  remove_journal(found.path, shown_as);
}

std::string journal_left(const std::string& target) {
  const Inspection found = inspect(target, locate(target));
  switch (found.verdict) {
    case Verdict::kNone:
      return std::string();
    case Verdict::kForeign:
      return found.path + " is where an ended update's journal would be, but it does not count (" + found.why +
             "): no update writes the file until it is gone";
    case Verdict::kGone:
      return "an update that was ended left the file's old bytes in " + found.path +
             ", and the file is gone: put the file back, or remove the journal";
    case Verdict::kChanged:
      return "an update that was ended left the file's old bytes in " + found.path +
             ", but the file has changed since: check the file, then remove the journal";
    case Verdict::kPartWay:
      return "an update that was ended left the file's old bytes in " + found.path +
             ": the next update puts them back";
    case Verdict::kCutShort:
    case Verdict::kSettled:
      break;
  }
  return "an update that was ended left " + found.path + ", which the file no longer needs: the next update " +
         "removes it";
}

}  // namespace ulvane::config

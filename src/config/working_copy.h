// A change to a file made on a copy beside it and put in place by one atomic rename:
// the file's path holds the old file or the new one at every moment. Where a rename
// cannot serve, the file is written over where it stands, under a journal of its old
// bytes that the next update puts back if this one is ended part-way.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "config/file_bytes.h"

namespace ulvane::config {

// Where an update that left the path holding no file keeps the file it made.
std::string saved_copy_of(const std::string& target);

// The process of this machine that made the working copy of that file name; 0 for a
// name that is no working copy's, or another machine's.
DWORD working_copy_maker(std::string_view name);

class WorkingCopy {
public:
  // A new file in target's folder (or, where this process may not add a file there,
  // in the temporary folder) holding original's bytes, made with its security and
  // attributes. Copies left there by processes that were ended mid-update are removed
  // first. A Failure naming shown_as when the copy cannot be made.
  WorkingCopy(std::string target, std::string shown_as, const FileContents& original);
  // Removes the copy unless it went in place or was kept.
  ~WorkingCopy();
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;

  const std::string& path() const { return path_; }

  // What the copy holds now, written through to the disk.
  std::string bytes() const;

  // Makes the copy hold bytes instead, written through. A Failure when it cannot.
  void hold(std::string_view bytes);

  // Keeps the copy, as it is, under the name kept in the target's folder, in place of
  // any file of that name. A Failure when it cannot; the copy then goes.
  void keep_as(const std::string& kept);

  // Puts the copy, which holds bytes, in place of the target, keeping the target's
  // attributes, security and other names: true. False, with nothing done, when the
  // target no longer holds original (another program changed it). A Failure when it
  // cannot; the target is then as it was, or, where the path was left holding no
  // file, the copy is kept under a name the failure gives.
  bool put_in_place(const FileContents& original, const std::string& bytes);

private:
  bool write_in_place(const FileContents& original, const std::string& bytes);
  DWORD rename_over();
  [[noreturn]] void keep_as_saved(DWORD error);

  std::string target_;
  std::string shown_as_;
  std::string path_;
  bool beside_ = true;          // in the target's folder, where it can take the target's place
  bool whole_security_ = true;  // made with the target's owner and group as well as its access list
  bool gone_ = false;
};

}  // namespace ulvane::config

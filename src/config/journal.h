// The old bytes of a file that is written over where it stands, kept on the disk until
// the new bytes are whole there: an update ended part-way leaves them for the next one
// to put back, so the file ends up all old or all new.
#pragma once

#include <string>
#include <vector>

#include "config/file_bytes.h"

namespace ulvane::config {

class Journal {
public:
  // Writes the journal of target's old bytes (original's) beside it (or, in a folder that takes no
  // new file, in the temporary folder), flushed to the disk and made with target's
  // access list. A Failure naming shown_as when it cannot.
  Journal(const std::string& target, const std::string& shown_as, const FileContents& original);
  // A journal stays unless dismissed: the file may not hold the new bytes whole.
  ~Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& path() const { return path_; }

  // The file holds the new bytes whole: the journal goes. A Failure when it cannot.
  void dismiss();

private:
  std::string shown_as_;
  std::string path_;
};

// Puts back the bytes held by a journal an ended update left for target, checks that
// they went back, and removes the journal. A Failure naming shown_as, with the journal
// kept, when they cannot be put back. Nothing to do without a journal; one cut short
// was cut before the file was touched, and goes.
void recover_journal(const std::string& target, const std::string& shown_as);

// Where target's journal is kept: beside it, else in the temporary folder; looked for
// in that order.
std::vector<std::string> journal_places(const std::string& target);

}  // namespace ulvane::config

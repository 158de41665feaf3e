// The old bytes of a file that is written over where it stands, kept beside it until
// the new bytes are whole there: an update ended part-way leaves them for the next one
// to put back, so the file ends up all old or all new. A journal is applied only when
// it is provably the one an update of this library left for this very file: its owner
// may write the file, it names the file by its identity, its header is whole, and the
// file holds what that update's write leaves part-way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/file_bytes.h"
#include "config/file_identity.h"
#include "config/file_path.h"

namespace ulvane::config {

class Journal {
public:
  // Writes the journal of an update of target (whose number and identity are given)
  // from original's bytes to new_bytes, beside target, flushed to the disk and made
  // with target's access list. A Failure naming shown_as when it cannot; never
  // anywhere else, where other accounts could change it.
  Journal(const std::string& target, const std::string& shown_as, std::uint64_t index,
          const FileIdentity& identity, const FileContents& original, std::string_view new_bytes);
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

// Settles what an ended update left for target, under its lock. A file that holds that
// update's old or new bytes keeps them; one that holds a part-way mix of them gets its
// old bytes back, checked; the journal then goes, and so does one cut short before
// the file was touched. A Failure naming shown_as, with the journal left as it is, when
// it does not count (another account's, another file's, not whole, an earlier
// version's), when the file is gone (nothing is made in its place), when the file
// changed since in another way, or when the old bytes cannot be put back.
void recover_journal(const std::string& target, const std::string& shown_as, const FilePlace& place);

// What an ended update left for target, as the next update would find it: empty when
// nothing, else what it is and what the next update does with it.
std::string journal_left(const std::string& target);

// Where an update of target, as it is now, keeps its journal; empty when target is
// not there.
std::string journal_path(const std::string& target);

}  // namespace ulvane::config

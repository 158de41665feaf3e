// The configuration file as it was before an install changed it, kept beside it until
// the install ends: an install that fails later puts it back byte for byte, and one
// that succeeds lets it go. Windows Installer's rollback and commit actions use it.
#pragma once

#include <string>

namespace ulvane::config {

// Keeps the file path names, as it is now, beside it (kept_copy_of), made with its
// owner, access list and attributes, in place of a copy an earlier install left. A
// Failure when the file is not there or cannot be copied.
void keep_before_change(const std::string& path);

// Puts the kept copy's bytes back in place of the file, as a change goes in (under the
// lock, by one rename, or under a journal), and then removes the copy: true. False
// when nothing is kept, and nothing is done.
bool put_back_kept(const std::string& path);

// Removes the kept copy, if there is one. A Failure when it stays.
void forget_kept(const std::string& path);

}  // namespace ulvane::config

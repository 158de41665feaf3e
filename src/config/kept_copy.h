// The configuration file as it was before an install changed it, kept beside it until
// the install ends: an install that fails later puts it back byte for byte, and one
// that succeeds lets it go. Windows Installer's rollback and commit actions use it.
// A copy belongs to one install, named by the token UlvaneSchedule gives all of that
// install's actions; a rollback puts back only its own install's copy, and only one
// that is provably the library's, for this file.
#pragma once

#include <string>

namespace ulvane::config {

// The change a copy is kept for: an install's registration, or a removal's.
enum class KeptFor { kRegister, kRemoval };

// Where the copy kept for that change of the file at target is.
std::string kept_copy_of(const std::string& target, KeptFor change = KeptFor::kRegister);

// Keeps the file path names, as it is now, beside it, for the install token names.
// A copy this install kept before stays: it holds the file as it was before the
// install's first change. One another install left (or one with no token) is
// replaced; so is this one when token is empty, which no rollback puts back. A
// Failure when the file is not there or cannot be copied, and, with it left as it is,
// when what is in the copy's place does not count: another account's, kept for
// another file, or not whole.
void keep_before_change(const std::string& path, KeptFor change, const std::string& token);

// What a rollback or a commit found in the copy's place.
enum class KeptState {
  kNone,          // nothing
  kThisInstalls,  // the copy this install kept: put back, or removed
  kAnotherOne,    // a copy of this library's for this file, of another install or of none
  kNoToken,       // the action has no token: its data was not written by UlvaneSchedule
  kNotCounted,    // something that does not count ; left as it is
};

struct KeptOutcome {
  KeptState state = KeptState::kNone;
  std::string copy;  // the copy's path
  std::string why;   // for kNotCounted
};

// Puts the copy this install (token) kept back in place of the file, as a change goes
// in (under the lock, by one rename, or under a journal), and removes the copy. Any
// other copy, or an empty token, leaves the file and what is kept as they are.
KeptOutcome put_back_kept(const std::string& path, KeptFor change, const std::string& token);

// Removes the copy this install kept, if there is one; anything else stays. A Failure
// when this install's copy stays.
KeptOutcome forget_kept(const std::string& path, KeptFor change, const std::string& token);

// What is kept for target, as a rollback would find it, for doctor: empty when
// nothing; else what it is.
std::string kept_copy_left(const std::string& target, KeptFor change);

}  // namespace ulvane::config

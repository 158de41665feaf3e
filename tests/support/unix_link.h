// What only Wine's Unix side can make: symbolic links (Wine's CreateSymbolicLink
// makes nothing that opens, and it makes no junction), and files of another owner
// (Wine keeps no owner a program gives a file).
#pragma once

#include <string>

namespace ulvane::test {

// A link at link (a Windows path) to target, a file or a folder, there for the
// object's life.
class UnixLink {
public:
  UnixLink(const std::string& target, const std::string& link);
  ~UnixLink();
  UnixLink(const UnixLink&) = delete;
  UnixLink& operator=(const UnixLink&) = delete;

  // False where links cannot be made so (not Wine), or ln failed.
  bool made() const { return made_; }

private:
  std::string unix_link_;
  bool made_ = false;
};

// Gives the file (a Windows path) to a Unix account of no Windows user's, which Wine
// shows as another account's; false where that cannot be done so.
bool give_to_another_account(const std::string& path);

}  // namespace ulvane::test

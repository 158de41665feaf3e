// Symbolic links made on Wine's Unix side, where the platform keeps them: Wine's
// CreateSymbolicLink makes nothing that opens, and it makes no junction.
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

}  // namespace ulvane::test

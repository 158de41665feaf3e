// The text an installer gives a custom action: "Key=Value" entries joined by ';', where
// ";;" stands for a ';' inside a value. Each action names the keys it takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "msi/action_keys.h"

namespace ulvane::msi {

class ActionData {
public:
  // Splits text and checks it against the action's keys. source says where the text
  // came from ("UlvaneCall's CustomActionData"). A Failure names it,
  // the entry at fault and what is wrong with it: an empty entry, one without '=', an
  // empty or unknown key, a key given twice that may come once, a required key missing.
  ActionData(std::string_view source, std::string_view text, KeyRules keys);

  // The value of a key given once, if it was given.
  std::optional<std::string> value(std::string_view key) const;
  // The value of a key given once as a whole number in the rule's range; the rule's
  // absent value when it was not given. A Failure like the constructor's for any other.
  int number(const NumberRule& rule) const;
  // A Failure saying that the data is malformed, and why.
  Failure malformed(const std::string& why) const;
  // Every entry, in the order given (for the keys that may repeat).
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

private:
  std::string source_;
  std::string keys_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The text of entries, each value's ';' written ";;": no value can end its entry.
std::string data_text(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace ulvane::msi

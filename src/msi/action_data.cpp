/*
 * Parses the "Key=Value;..." text an installer gives an action into ordered key/value pairs, and
 * data_text writes such pairs back as text. The constructor splits the text on each lone ';' and
 * checks every entry against the action's KeyRules. It throws a Failure built by malformed, which
 * names the source and lists every allowed key. value and number then read the stored pairs.
 */
#include "msi/action_data.h"

#include <algorithm>

#include "common/failure.h"

namespace ulvane::msi {

namespace {

// The entries of text, each with its ";;" turned into ';'.
std::vector<std::string> split_entries(std::string_view text) {
  // Starts with one empty entry, so text without ';' gives one entry; a lone trailing ';' gives an
  // empty last entry, which the constructor rejects. Example "a;;;b": the ";;" adds ';' and skips
  // a character, then the third ';' starts "b", giving "a;" and "b".
  std::vector<std::string> entries(1);
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != ';') {
      entries.back() += text[at];
    } else if (at + 1 < text.size() && text[at + 1] == ';') {
      entries.back() += ';';
      ++at;
    } else {
      entries.emplace_back();
    }
  }
  return entries;
}

std::string key_list(KeyRules keys) {
  std::string list;
  for (const KeyRule& key : keys) list.append(list.empty() ? "" : ", ").append(key.name);
  return list;
}

}  // namespace

ActionData::ActionData(std::string_view source, std::string_view text, KeyRules keys)
    : source_(source), keys_(key_list(keys)) {
  if (text.empty()) throw malformed("it is empty");
  const std::vector<std::string> split = split_entries(text);
  for (std::size_t index = 0; index < split.size(); ++index) {
    const std::string& entry = split[index];
    const std::string position = "entry " + std::to_string(index + 1);
    if (entry.empty()) throw malformed(position + " is empty");
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) throw malformed(position + " (\"" + entry + "\") has no '='");
    std::string key = entry.substr(0, equals);
    if (key.empty()) throw malformed(position + " (\"" + entry + "\") has no key before its '='");
    const auto rule =
        std::find_if(keys.begin(), keys.end(), [&](const KeyRule& known) { return known.name == key; });
    if (rule == keys.end()) throw malformed(position + " has the unknown key '" + key + "'");
    // Entries are stored in order, so value finds any earlier entry with this key, which makes
    // this a second occurrence.
    if (!rule->repeated && value(key)) throw malformed(position + " gives the key '" + key + "' a second time");
    entries_.emplace_back(std::move(key), entry.substr(equals + 1));
  }
  for (const KeyRule& rule : keys)
    if (rule.required && !value(rule.name))
      throw malformed("the key '" + std::string(rule.name) + "' is missing");
}

int ActionData::number(const NumberRule& rule) const {
  const std::optional<std::string> text = value(rule.name);
  if (!text) return rule.absent;
  long long number = 0;
  // At most 9 characters keeps the total below 10^9, within int. A non-digit clears digits, and
  // the range test below rejects the value, e.g. "600001" for Pause (0 to 600000).
  bool digits = !text->empty() && text->size() <= 9;
  for (char c : *text) {
    digits = digits && c >= '0' && c <= '9';
    number = number * 10 + (c - '0');
  }
  if (!digits || number < rule.low || number > rule.high)
    throw malformed(std::string(rule.name) + " is \"" + *text + "\", not a whole number from " +
                    std::to_string(rule.low) + " to " + std::to_string(rule.high));
  return static_cast<int>(number);
}

Failure ActionData::malformed(const std::string& why) const {
  return Failure::format("%s is malformed: %s. It is Key=Value entries joined by ';' "
                         "(write ';;' for a ';' in a value), with the keys %s",
                         source_, why, keys_);
}

std::optional<std::string> ActionData::value(std::string_view key) const {
  // Returns the first entry with the key; repeated keys are read through entries().
  for (const auto& [name, value] : entries_)
    if (name == key) return value;
  return std::nullopt;
}

std::string data_text(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text;
  for (const auto& [key, value] : entries) {
    if (!text.empty()) text += ';';
    text.append(key).append(1, '=');
    // Doubles each ';', so the value "a;" and the next entry join as "a;;;b", which split_entries
    // reads back as "a;" and "b".
    for (const char c : value) text.append(c == ';' ? 2 : 1, c);
  }
  return text;
}

}  // namespace ulvane::msi

/*
 * Builds the CustomActionData of each deferred action the package has a template for. Templates
 * come from the Property table, sorted by name, and each is matched to its action's CustomAction
 * row, whose Target picks the key rules. Each entry is checked against those rules and formatted
 * by the installer on its own, then User and the install token are added where they apply. One
 * token is made per call and shared by all actions, and a wrong template is logged rather than
 * stopping the rest.
 */
#include "msi/schedule.h"

#include <msidefs.h>
#include <msiquery.h>
#include <objbase.h>

#include <algorithm>
#include <cwchar>
#include <utility>

#include "common/failure.h"
#include "msi/action_data.h"
#include "msi/action_keys.h"

namespace ulvane::msi {
namespace {

struct Template {
  std::string property;
  std::string text;
  std::string action() const { return property.substr(kTemplatePrefix.size()); }
};

std::vector<Template> package_templates(const InstallerSession& session) {
  std::vector<Template> found;
  // A name must be longer than the prefix, so the bare prefix, which names no action, is skipped;
  // rfind at 0 is a starts-with test.
  for (const auto& row : session.rows("SELECT `Property`, `Value` FROM `Property`"))
    if (row.size() == 2 && row[0].size() > kTemplatePrefix.size() && row[0].rfind(kTemplatePrefix, 0) == 0)
      found.push_back({row[0], row[1]});
  // Sorting by property name fixes the order of the data and of the log lines, whatever order the
  // view returns rows in.
  std::sort(found.begin(), found.end(),
            [](const Template& a, const Template& b) { return a.property < b.property; });
  return found;
}

// The keys of the action a template is for, from the package's CustomAction table.
KeyRules keys_of(const InstallerSession& session, const Template& data) {
  const auto rows =
      session.rows("SELECT `Type`, `Target` FROM `CustomAction` WHERE `Action` = ?", data.action());
  if (rows.empty() || rows.front().size() != 2)
    throw Failure::format("%s is the template of %s, which is no custom action of the package", data.property,
                          data.action());
  const std::string& entry = rows.front()[1];
  unsigned long type = 0;
  // Type comes back as decimal text, so each character is read as a digit: "1025" gives 1025.
  for (const char digit : rows.front()[0]) type = type * 10 + static_cast<unsigned long>(digit - '0');
  // Without the in-script bit the action runs immediate and never reads its own property, so data
  // set for it would be lost.
  if ((type & msidbCustomActionTypeInScript) == 0)
    throw Failure::format("%s is the template of %s, which is not deferred (Execute=\"deferred\"): only "
                          "deferred actions read their data from the action's own property",
                          data.property, data.action());
  // Target must equal a known entry exactly; its keys decide which values are checked and how.
  for (const DeferredEntry& known : kDeferredEntries)
    if (known.entry == entry) return known.keys;
  // The known entries, comma-separated, tell the author what Target may be.
  std::string known;
  for (const DeferredEntry& each : kDeferredEntries) known.append(known.empty() ? "" : ", ").append(each.entry);
  throw Failure::format("%s is the template of %s, which runs %s, none of %s", data.property, data.action(),
                        entry, known);
}

// A value that names what runs (a routine file) may hold literal text and [#file]
// references, and nothing that formats otherwise: a property's value, an environment
// variable's or a folder's would let the command line choose the file.
std::string not_authored(const std::string& value) {
  // A reference runs from "[" to the next "]"; only "[#name]" passes, with no "[", "{" or "}"
  // inside. "[#main.cpf]" passes; "[ROUTINE]", "[#]" and "[#[X]" are returned, as is an unclosed
  // "[#x".
  for (std::size_t at = value.find('['); at != std::string::npos; at = value.find('[', at + 1)) {
    const std::size_t end = value.find(']', at);
    const std::string reference = value.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    if (end == std::string::npos || value[at + 1] != '#' || end == at + 2 ||
        reference.find_first_of("[{}", 1) != std::string::npos)
      return reference;
  }
  // Empty: every bracketed reference names a file of the package.
  return "";
}

// A token no other install has: a new GUID, in its registry form.
std::string install_token() {
  GUID guid{};
  wchar_t text[40] = L"";
  if (FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, text, 40) == 0)
    throw Failure("UlvaneSchedule cannot make the install's token: the system gives no new GUID");
  return std::string(text, text + wcslen(text));  // hexadecimal digits, braces and dashes only
}

ScheduledData build(const InstallerSession& session, const Template& data, const std::string& user,
                    const std::string& token) {
  const KeyRules keys = keys_of(session, data);
  const ActionData checked(data.property, data.text, keys);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, value] : checked.entries()) {
    // The rule for each accepted key decides whether the template may give it and what it may
    // hold.
    const KeyRule& rule = *std::find_if(keys.begin(), keys.end(), [&](const KeyRule& r) { return r.name == key; });
    if (rule.source == KeySource::kSchedule)
      throw checked.malformed("it gives " + key + ", which UlvaneSchedule writes itself");
    if (rule.source == KeySource::kAuthored) {
      const std::string reference = not_authored(value);
      if (!reference.empty())
        throw checked.malformed("its " + key + " \"" + value + "\" holds " + reference +
                                ": Routine and InstallRoutine name what runs on the server, so they hold only "
                                "text and [#file] references to the package's own files");
    }
    // Formatting happens after the split into entries, so a property's value lands inside this one
    // value.
    entries.emplace_back(key, session.format(value));
  }
  if (!user.empty()) entries.emplace_back("User", user);
  // The same token goes to every action whose rules name the Install key, and to no other.
  if (std::any_of(keys.begin(), keys.end(), [](const KeyRule& rule) { return rule.name == kInstallKey; }))
    entries.emplace_back(kInstallKey, token);
  return {data.action(), data_text(entries)};
}

}  // namespace

std::vector<ScheduledData> scheduled_data(const InstallerSession& session, const std::string& user) {
  const std::vector<Template> templates = package_templates(session);
  if (templates.empty())
    throw Failure::format("the package has no template of an action's data: no property whose name starts "
                          "with %s in its Property table",
                          std::string(kTemplatePrefix));
  const std::string token = install_token();
  std::vector<ScheduledData> scheduled;
  std::size_t wrong = 0;
  // A Failure from one template is caught so that the rest are still checked and the log names
  // every wrong one.
  for (const Template& data : templates) {
    try {
      scheduled.push_back(build(session, data, user, token));
    } catch (const Failure& failure) {
      ++wrong;
      session.log("UlvaneSchedule: " + std::string(failure.what()));
    }
  }
  // Any wrong template discards all built data, so no action gets a partial set.
  if (wrong > 0)
    throw Failure::format("%s of the package's %s templates of an action's data cannot be used (the lines "
                          "above say why); no action's data was set",
                          std::to_string(wrong), std::to_string(templates.size()));
  return scheduled;
}

}  // namespace ulvane::msi

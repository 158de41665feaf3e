// UlvaneSchedule's work: each deferred action's data, built from a template the
// package's author wrote in the Property table. Every value is formatted on its own
// and escaped, so that no property's value, whatever it holds, adds or ends an entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "msi/installer_session.h"

namespace ulvane::msi {

// The template of the deferred action A is the property kTemplatePrefix + A.
inline constexpr std::string_view kTemplatePrefix = "UlvaneData.";

struct ScheduledData {
  std::string action;  // the property the installer gives the action as its CustomActionData
  std::string data;
};

// The data of every action the package has a template for, user (a SID, or empty)
// added as its User, and a token made for this install as the Install of the actions
// that take one. Each template is checked by its action's own keys first; a
// Failure when any is wrong, after a line in the log for each, and then no data at all.
std::vector<ScheduledData> scheduled_data(const InstallerSession& session, const std::string& user);

}  // namespace ulvane::msi

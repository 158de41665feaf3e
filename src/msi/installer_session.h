// What a custom action reaches of the installer running it: properties, the action's
// data, the mode it runs in, and the log.
#pragma once

#include <windows.h>
#include <msi.h>

#include <string>
#include <string_view>
#include <vector>

namespace ulvane::msi {

class InstallerSession {
public:
  explicit InstallerSession(MSIHANDLE session) noexcept : session_(session) {}

  // A Failure when the installer does not give the property.
  std::string property(const char* name) const;
  void set_property(const char* name, const std::string& value) const;

  // Whether the action runs from the installer's script (deferred, or as a rollback or
  // commit action), where only its CustomActionData reaches it, rather than as the
  // install is planned (immediate).
  bool deferred() const noexcept;

  // text formatted as the installer formats a property's template ("[PROPERTY]",
  // "[#file]"), as it is now.
  std::string format(const std::string& text) const;

  // The rows a query of the package's own tables gives, each column as text (numbers
  // in decimal); "?" in query stands for parameter. Only immediate actions reach the
  // tables, which hold what the package's author wrote: no command line changes them.
  std::vector<std::vector<std::string>> rows(const char* query, const std::string& parameter = "") const;

  // Shows the action as under way, with description, and then each text as what it
  // is doing now (an action data message, which the user interface shows under it).
  // False when the user answered Cancel: the action is to end at once.
  bool start_progress(const char* action, const char* description) const noexcept;
  bool show_progress(const std::string& text) const noexcept;

  // Writes text as one line of the installer's log, and nowhere else: an information
  // message, which no user interface level shows in a window. noexcept: the log never
  // turns a result around.
  void log(std::string_view text) const noexcept;

private:
  MSIHANDLE session_;
};

}  // namespace ulvane::msi

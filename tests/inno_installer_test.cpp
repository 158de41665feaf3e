// The Inno Setup example installer (examples/inno), compiled by ISCC and run as a
// silent install under Wine, as an installer author runs it: what reached the
// server and the configuration file, how it stops, and that Setup leaves no
// temporary directory and no process behind. Then its uninstaller, which must give
// the customer's configuration file back and remove what the install put in place.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/example_machine.h"
#include "support/library.h"
#include "support/process.h"
#include "support/scratch_directory.h"
#include "support/scratch_registry.h"
#include "support/standin_server.h"

using namespace ulvane::test;

namespace {

const std::string kSetupName = "ulvane-inno-example-setup";
// The keys an install makes: Inno Setup's own, and the example's record of the
// configuration file.
const std::vector<std::string> kKeys = {kUninstallKeys + "Ulvane_is1", "Software\\Ulvane"};

// The temporary directory Setup says it made, from its log.
std::string setup_temp_directory(const std::string& log) {
  const std::string mark = "temporary directory: ";
  const std::size_t at = log.find(mark);
  if (at == std::string::npos) return "";
  const std::size_t start = at + mark.size();
  return log.substr(start, log.find_first_of("\r\n", start) - start);
}

// Runs the setup silently; checks that it leaves nothing behind, whatever its outcome.
Install install(const std::string& arguments) {
  ScratchDirectory logs;
  const auto before = temp_entries("is-*.tmp");
  std::string command = quoted(beside_this_program(kSetupName + ".exe"));
  command.append(" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /LOG=").append(quoted(logs.file("setup.log")));
  command.append(" ").append(arguments);
  ProcessResult result = run_process(command);
  Install run{result.exit_code, logs.read("setup.log")};

  // The setup loader and Setup itself each work in an is-XXXXX.tmp directory of
  // their own, which they delete as they end: Ulvane.dll among them must be unloaded.
  char temp[MAX_PATH] = "";
  GetTempPathA(MAX_PATH, temp);
  const std::string logged = setup_temp_directory(run.log);
  EXPECT_EQ(logged.rfind(std::string(temp) + "is-", 0), 0u) << logged << "\n" << run.log;
  EXPECT_EQ(GetFileAttributesA(logged.c_str()), INVALID_FILE_ATTRIBUTES) << logged << " is left";
  EXPECT_EQ(left_behind(before, temp_entries("is-*.tmp")), "");
  EXPECT_EQ(processes_named(kSetupName), 0);
  return run;
}

// Runs the uninstaller an install put into the configuration's install folder,
// silently. It hands its work to a copy of itself in the temporary directory, which
// ends it and goes on (deleting it, among other things): this waits for both, and
// checks that they leave nothing there.
Install uninstall(const Configuration& configuration) {
  ScratchDirectory logs;
  const auto setups = temp_entries("is-*.tmp");
  const auto copies = temp_entries("_iu*");
  std::string command = quoted(configuration.install_dir() + "\\unins000.exe");
  command.append(" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /LOG=").append(quoted(logs.file("uninstall.log")));
  ProcessResult result = run_process_tree(command);
  EXPECT_EQ(left_behind(setups, temp_entries("is-*.tmp")), "");
  EXPECT_EQ(left_behind(copies, temp_entries("_iu*")), "");
  return {result.exit_code, logs.read("uninstall.log")};
}

// An uninstall that did its work, leaving the configuration file holding cpf.
Install expect_uninstalls(const Configuration& configuration, const std::string& cpf) {
  Install run = uninstall(configuration);
  EXPECT_EQ(run.exit_code, 0u) << run.log;
  EXPECT_EQ(run.log.find("FAILED"), std::string::npos) << run.log;
  expect_uninstalled(configuration, cpf, kKeys);
  return run;
}

}  // namespace

// Installs, then uninstalls: the entries out of the file the install registered them
// in and of no other, the files and keys gone. An uninstall that fails says why, in
// the DLL's words, and removes nothing, so that it can run again.
TEST(InnoExampleInstaller, InstallsIntoTheConfigurationNamedOnTheCommandLineAndUninstalls) {
  StandinServer server;
  ScratchConfigurations registry;
  Configuration first(registry, "ALPHA", server.port_text());
  Configuration cache(registry, "CACHE", server.port_text());

  Install run = install("/CONFIG=CACHE");
  ASSERT_EQ(run.exit_code, 0u) << run.log;
  EXPECT_NE(run.log.find("Found configuration ALPHA\r\n"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Configuration: CACHE\r\n"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Installed.\r\n"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("FAILED"), std::string::npos) << run.log;

  expect_clean_install(server, cache);
  EXPECT_EQ(first.dir.read("cache.cpf"), configuration_file(server.port_text(), false));
  for (const std::string& key : kKeys) EXPECT_TRUE(machine_key_exists(key)) << key;

  const std::string cpf = cache.dir.file("cache.cpf");
  {
    // Another program holds the file open, sharing nothing.
    HANDLE held = CreateFileA(cpf.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_EQ(library().RemoveCpf(cpf.c_str()), 0);
    const std::string reason = library().GetLastFailure();
    Install failed = uninstall(cache);
    CloseHandle(held);
    EXPECT_NE(failed.exit_code, 0u) << failed.log;
    EXPECT_NE(reason, "");
    EXPECT_EQ(occurrences(failed.log, "FAILED: Could not remove namespace ULV and web application /csp/ulv from " +
                                          cpf + ": " + reason + "\r\n"),
              1u)
        << failed.log;
    for (const std::string& key : kKeys) EXPECT_TRUE(machine_key_exists(key)) << key;
    EXPECT_EQ(names_in(cache.install_dir()),
              (std::set<std::string>{"index.csp", "routines", "unins000.dat", "unins000.exe", "Ulvane.dll"}));
  }
  Install removal = expect_uninstalls(cache, configuration_file(server.port_text(), false));
  EXPECT_NE(removal.log.find("Removed namespace ULV and web application /csp/ulv from " + cpf + "\r\n"),
            std::string::npos)
      << removal.log;
  EXPECT_EQ(first.dir.read("cache.cpf"), configuration_file(server.port_text(), false));
}

// /ULVANETRACE=file: every call the install makes is in that file as it was made, and
// the install is the same. Then the customer removes the configuration file, and the
// uninstall still succeeds, without making one.
TEST(InnoExampleInstaller, TracesItsCallsWhenAsked) {
  expect_traced_install(
      install, [](const std::string& file) { return "/ULVANETRACE=" + quoted(file); }, "", true,
      [](const Configuration& cache) {
        ASSERT_TRUE(DeleteFileA(cache.dir.file("cache.cpf").c_str()));
        expect_uninstalls(cache, "<missing>");
      });
}

// Each way the install must stop: exit code 7, the reason in the log, and nothing
// written or installed before the server has answered, no uninstaller either. One that
// stops after registering is undone by its uninstaller.
TEST(InnoExampleInstaller, StopsWithTheReason) {
  expect_stops(7, install, [](const StopCase& row, const Install& run, const Configuration* cache) {
    EXPECT_EQ(occurrences(run.log, "FAILED: "), 1u) << row.label << ": " << run.log;
    EXPECT_EQ(run.log.find("Installed."), std::string::npos) << row.label;
    for (const std::string& key : kKeys) EXPECT_EQ(machine_key_exists(key), row.past_files) << row.label << ": " << key;
    if (cache) {
      EXPECT_EQ(read_file(cache->install_dir() + "\\index.csp").has_value(), row.past_files) << row.label;
      if (row.past_files) expect_uninstalls(*cache, configuration_file(row.port, false));
    }
  });
}

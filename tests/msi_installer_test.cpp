// The example package (examples/msi), built by wixl and run silently by Windows
// Installer (msiexec) with a verbose log, as a software distribution system runs it:
// against a stand-in server on a machine with server configurations, and in the
// situations where it must stop. Either way the installer leaves no copy of
// UlvaneMsi.dll behind, and a stopped install leaves no product installed.
#include <gtest/gtest.h>
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/kept_copy.h"
#include "support/example_machine.h"
#include "support/library.h"
#include "support/process.h"
#include "support/scratch_directory.h"
#include "support/scratch_registry.h"
#include "support/standin_server.h"
#include "support/trace_lines.h"

using namespace ulvane::test;

namespace {

constexpr unsigned long kInstallFailure = ERROR_INSTALL_FAILURE;  // 1603
const std::string kArchitecture = sizeof(void*) == 8 ? "x64" : "x86";

std::string package(const std::string& name) {
  return beside_this_program(name + "-" + kArchitecture + ".msi");
}

// Runs msiexec with the option (/i or /x), the package and the properties, silently and
// with a verbose log; the log comes back with LF line ends.
Install msiexec(const std::string& option, const std::string& msi, const std::string& properties = "") {
  ScratchDirectory logs;
  // The installer runs each custom action DLL from a copy of its own in the temporary folder.
  const auto before = temp_entries("msi*");
  const ProcessResult result = run_process("msiexec " + option + " " + quoted(msi) + " /qn /l*v " +
                                            quoted(logs.file("msi.log")) + " " + properties);
  EXPECT_EQ(left_behind(before, temp_entries("msi*")), "");
  std::string log = logs.read("msi.log");
  for (std::size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at)) log.erase(at, 1);
  return {result.exit_code, log};
}

Install install(const std::string& properties = "") {
  return msiexec("/i", package("ulvane-example"), properties);
}

// The configuration the example product records as installed into (in the registry
// view of the package, 32-bit), or nothing.
std::optional<std::string> remembered_configuration() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Ulvane\\Example", 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS)
    return std::nullopt;
  char value[256] = "";
  DWORD size = sizeof value - 1;
  const LSTATUS status =
      RegQueryValueExA(key, "Configuration", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return std::string(value);
}

// Removes the example product, which must be installed, as the control panel does,
// with no properties; its files go, and so do its entries in the configuration file,
// which is as the customer had it before (port its DefaultPort); what the install gave
// the server stays (the server's business).
void uninstall(const Configuration& configuration, const std::string& port) {
  const Install run = msiexec("/x", package("ulvane-example"));
  EXPECT_EQ(run.exit_code, 0u) << run.log;
  EXPECT_NE(run.log.find("\nUlvaneUnregister: removed the product's namespace and web application from " +
                         configuration.dir.file("cache.cpf") + "\n"),
            std::string::npos)
      << run.log;
  EXPECT_EQ(configuration.dir.read("cache.cpf"), configuration_file(port, false));
  EXPECT_EQ(read_file(configuration.install_dir() + "\\index.csp"), std::nullopt) << run.log;
  EXPECT_EQ(remembered_configuration(), std::nullopt);
}

// The lines the custom actions wrote, each after a line end.
std::string action_lines(const std::string& log) {
  std::string lines = "\n";
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.rfind("Ulvane", 0) == 0) lines.append(line).append("\n");
    start = end + 1;
  }
  return lines;
}

// The product code of the package name, which wixl makes anew for each build.
std::string product_code(const std::string& name) {
  MSIHANDLE database = 0, view = 0, record = 0;
  std::string code(39, '\0');
  DWORD length = static_cast<DWORD>(code.size());
  if (MsiOpenDatabaseA(package(name).c_str(), MSIDBOPEN_READONLY, &database) != ERROR_SUCCESS ||
      MsiDatabaseOpenViewA(database, "SELECT `Value` FROM `Property` WHERE `Property` = 'ProductCode'", &view) !=
          ERROR_SUCCESS ||
      MsiViewExecute(view, 0) != ERROR_SUCCESS || MsiViewFetch(view, &record) != ERROR_SUCCESS ||
      MsiRecordGetStringA(record, 1, code.data(), &length) != ERROR_SUCCESS)
    length = 0;
  for (MSIHANDLE handle : {record, view, database})
    if (handle) MsiCloseHandle(handle);
  code.resize(length);
  return code;
}

// Whether the installer has the product of the package name recorded as installed.
bool installed(const std::string& name = "ulvane-example") {
  const std::string code = product_code(name);
  EXPECT_NE(code, "");
  return MsiQueryProductStateA(code.c_str()) == INSTALLSTATE_DEFAULT;
}

// The README's example of the lines a failed UlvaneCall writes, each cut before its
// "..." (where the reason goes on), with the port it shows replaced by port.
std::vector<std::string> readme_call_failure(const std::string& port) {
  const std::string readme = example_file("../README.md");
  const std::string lead = "look for `failed:` just before `Return value 3`:\n\n```\n";
  std::vector<std::string> lines;
  const std::size_t start = readme.find(lead);
  if (start == std::string::npos) return {"<no example in the README>"};
  const std::size_t end = readme.find("```", start + lead.size());
  for (std::size_t at = start + lead.size(); at < end;) {
    std::string line = readme.substr(at, readme.find('\n', at) - at);
    at += line.size() + 1;
    const std::size_t port_at = line.find(" port 1972");
    if (port_at != std::string::npos) line.replace(port_at + 6, 4, port);
    lines.push_back(line.substr(0, line.find("...")));
  }
  return lines;
}

}  // namespace

// Every step in the log, and on the machine the same as the NSIS example gives: the
// server's lines, the routines, the configuration file and the web page.
TEST(ExamplePackage, InstallsIntoTheFirstConfiguration) {
  StandinServer server;
  ScratchConfigurations registry;
  Configuration cache(registry, "CACHE", server.port_text());
  Configuration other(registry, "OTHER", server.port_text());
  const std::string cpf = cache.dir.file("cache.cpf");
  const std::string port = server.port_text();
  const std::string local = " at 127.0.0.1 port " + port;

  const Install run = install();
  ASSERT_EQ(run.exit_code, 0u) << run.log;
  EXPECT_EQ(action_lines(run.log),
            "\nUlvaneFindServer: found configuration CACHE, directory " + cache.dir.path() +
                "\\, configuration file " + cpf + ", port " + port + "\n" +
                "UlvaneCall: asked $NAMESPACE in namespace %SYS" + local + ", it answered \"%SYS\"\n" +
                "UlvaneCall: asked $ZV in namespace %SYS" + local + ", it answered \"Ulvane stand-in server 1.0\"\n" +
                "UlvaneSchedule: set the data of CheckQUMAINST, CheckULVAPI, CheckULVWEB, LoadRoutines, "
                "NamespaceAnswers, Register, RegisterCommit, RegisterRollback, Unregister, UnregisterCommit, "
                "UnregisterRollback\n" +
                "UlvaneRegister: registered the product's namespace and web application in " + cpf + "\n" +
                "UlvaneCall: asked $NAMESPACE in namespace ULV" + local + ", it answered \"ULV\"\n" +
                "UlvaneLoadRoutines: loaded routine ULVAPI into ULV from " + cache.routine_file("ULVAPI.rtn") +
                ", routine ULVWEB into ULV from " + cache.routine_file("ULVWEB.rtn") +
                ", the install routine into %SYS from " + cache.routine_file("ulvinst.rtn") + "," + local + "\n" +
                "UlvaneCall: asked " + load_check("ULVAPI") + " in namespace ULV" + local + ", it answered \"ULV:1\"\n" +
                "UlvaneCall: asked " + load_check("ULVWEB") + " in namespace ULV" + local + ", it answered \"ULV:1\"\n" +
                "UlvaneCall: asked " + load_check("QUMAINST") + " in namespace %SYS" + local +
                ", it answered \"%SYS:1\"\n" + "UlvaneRegisterCommit: removed the copy of " + cpf +
                " kept for a rollback\n");
  // The properties as the verbose log lists them at the end: what UlvaneFindServer
  // found, and the last immediate UlvaneCall's answer.
  for (const std::string& property :
       {std::string("ULVANE_CONFIGURATIONS = CACHE;OTHER"), std::string("ULVANE_CONFIG = CACHE"), "ULVANE_CACHEDIR = " + cache.dir.path() + "\\",
        "ULVANE_CPF = " + cpf, "ULVANE_PORT = " + port, std::string("ULVANE_ANSWER = Ulvane stand-in server 1.0")})
    EXPECT_NE(run.log.find("Property(S): " + property + "\n"), std::string::npos) << property;
  expect_clean_install(server, cache);
  EXPECT_EQ(other.dir.read("cache.cpf"), configuration_file(port, false));
  EXPECT_EQ(names_matching(cache.dir.path() + "\\*"), (std::set<std::string>{"CSP", "cache.cpf"}));
  EXPECT_EQ(remembered_configuration(), "CACHE");

  // Again: the same steps, and the product is registered once.
  const std::string journal = server.journal();
  const Install again = install();
  EXPECT_EQ(again.exit_code, 0u) << again.log;
  EXPECT_EQ(action_lines(again.log), action_lines(run.log));
  EXPECT_EQ(cache.dir.read("cache.cpf"), configuration_file(port, true));
  EXPECT_EQ(server.journal(), journal + journal);

  uninstall(cache, port);
  EXPECT_EQ(names_matching(cache.dir.path() + "\\*"), (std::set<std::string>{"CSP", "cache.cpf"}));
}

// With the property ULVANE_TRACE, which the example passes on to every action, the
// actions trace the library's calls as the NSIS example's trace shows them.
TEST(ExamplePackage, TracesItsCallsWhenAsked) {
  expect_traced_install(
      install, [](const std::string& trace) { return "ULVANE_TRACE=" + quoted(trace); }, "", false);
  // The configuration went with the test's machine: the removal finds none, and still
  // removes the product.
  EXPECT_EQ(msiexec("/x", package("ulvane-example")).exit_code, 0u);
  EXPECT_FALSE(installed());
}

// ULVANE_CONFIG names the configuration (in any case, as the registry does), and the
// product remembers it: a repair and a removal with no properties act on it too.
TEST(ExamplePackage, TakesTheConfigurationNamedInUlvaneConfig) {
  StandinServer server;
  ScratchConfigurations registry;
  Configuration first(registry, "ALPHA", server.port_text());
  Configuration chosen(registry, "BETA", server.port_text());

  const Install run = install("ULVANE_CONFIG=beta");
  ASSERT_EQ(run.exit_code, 0u) << run.log;
  EXPECT_EQ(chosen.dir.read("cache.cpf"), configuration_file(server.port_text(), true));
  EXPECT_EQ(first.dir.read("cache.cpf"), configuration_file(server.port_text(), false));
  EXPECT_EQ(server.routine("ULV", "ULVAPI"), example_file("routines/ULVAPI.rtn"));
  EXPECT_EQ(read_file(chosen.install_dir() + "\\index.csp"), example_file("web/index.csp"));
  EXPECT_EQ(remembered_configuration(), "BETA");

  const Install repair = install();
  EXPECT_EQ(repair.exit_code, 0u) << repair.log;
  EXPECT_NE(repair.log.find("\nUlvaneFindServer: found configuration BETA,"), std::string::npos) << repair.log;
  EXPECT_EQ(chosen.dir.read("cache.cpf"), configuration_file(server.port_text(), true));
  EXPECT_EQ(first.dir.read("cache.cpf"), configuration_file(server.port_text(), false));
  EXPECT_EQ(server.journal().find(first.dir.path()), std::string::npos);
  uninstall(chosen, server.port_text());
}

// Each way the install must stop: 1603, the reason in the log, no product installed,
// and the configuration file as it was, byte for byte: one stopped after the product
// was registered is rolled back.
TEST(ExamplePackage, StopsWithTheReason) {
  StandinServer down;
  const std::string down_port = down.port_text();
  down.stop();
  StandinServer without_ulv({.namespaces = {"USER", "%SYS"}});
  const std::string asked = "UlvaneCall failed: asked $NAMESPACE in namespace ";
  struct Row {
    std::string label;
    std::string port;  // the configuration's DefaultPort; empty: no configuration at all
    std::string properties;
    std::string reason;  // a line of the log
    int attempts;        // lines about an attempt that failed
    bool registered;     // stopped after the product was registered, and rolled back
    bool no_file = false;  // the configuration's file is not there
  };
  const Row rows[] = {
      {"no configuration", "", "", "UlvaneFindServer: No configuration is recorded", 0, false},
      {"unknown name", down_port, "ULVANE_CONFIG=NOPE",
       "UlvaneFindServer: No configuration named 'NOPE' is recorded (the configurations: CACHE)", 0, false},
      {"no port", "none", "", "UlvaneFindServer: configuration CACHE has no port: 'none' is not a valid", 0, false},
      {"no configuration file", down_port, "", "UlvaneFindServer: configuration CACHE has no port: Unable to read ",
       0, false, true},
      {"server down", down_port, "", asked + "%SYS at 127.0.0.1 port " + down_port + ": cannot connect to", 3,
       false},
      {"namespace missing", without_ulv.port_text(), "",
       asked + "ULV at 127.0.0.1 port " + without_ulv.port_text() + ": it answered \"USER\", not \"ULV\"", 3, true},
  };
  for (const Row& row : rows) {
    ScratchConfigurations registry;
    std::optional<Configuration> cache;
    if (!row.port.empty()) cache.emplace(registry, "CACHE", row.port);
    if (row.no_file) DeleteFileA(cache->dir.file("cache.cpf").c_str());

    const Install run = install(row.properties);
    EXPECT_EQ(run.exit_code, kInstallFailure) << row.label << ": " << run.log;
    const std::string lines = action_lines(run.log);
    EXPECT_NE(lines.find("\n" + row.reason), std::string::npos) << row.label << ": " << lines;
    EXPECT_EQ(occurrences(lines, ", attempt "), std::size_t(row.attempts)) << row.label << ": " << lines;
    if (row.label == "server down") {
      // The README shows these very lines.
      std::vector<std::string> logged;
      for (std::size_t at = lines.find("\nUlvaneCall"); at != std::string::npos; at = lines.find("\nUlvaneCall", at + 1))
        logged.push_back(lines.substr(at + 1, lines.find('\n', at + 1) - at - 1));
      const std::vector<std::string> shown = readme_call_failure(row.port);
      ASSERT_EQ(logged.size(), shown.size()) << lines;
      for (std::size_t index = 0; index < shown.size(); ++index)
        EXPECT_EQ(logged[index].substr(0, shown[index].size()), shown[index]);
    }
    EXPECT_FALSE(installed()) << row.label;
    const std::string put_back = "\nUlvaneRegisterRollback: put " + (cache ? cache->dir.file("cache.cpf") : "") +
                                 " back as it was before the install\n";
    EXPECT_EQ(lines.find(put_back) != std::string::npos, row.registered) << row.label << ": " << lines;
    if (cache) {
      const std::string expected = row.no_file ? "<missing>" : configuration_file(row.port, false);
      EXPECT_EQ(cache->dir.read("cache.cpf"), expected) << row.label;
      EXPECT_EQ(read_file(cache->install_dir() + "\\index.csp"), std::nullopt) << row.label;
      // No copy kept for a rollback stays.
      EXPECT_EQ(names_matching(cache->dir.path() + "\\*.ulvane-*"), std::set<std::string>{}) << row.label;
    }
  }
  EXPECT_EQ(without_ulv.routine("USER", "ULVAPI"), std::nullopt);
}

// Data an action must refuse, each in a package of refusals (tests/msi/refusals.wxs)
// whose actions the install ignores: each refusal says what is wrong and how the data
// is written, and none reaches the machine or a server.
TEST(CustomActions, RefuseMalformedData) {
  const std::string format = ". It is Key=Value entries joined by ';' (write ';;' for a ';' in a value), with the keys ";
  const std::string call_keys = "Host, Port, Namespace, Expression, Expect, Attempts, Pause, Trace, User";
  const std::string load_keys = "Host, Port, Namespace, Routine, InstallRoutine, Trace, User";
  const std::string register_keys = "Cpf, Trace, User, Install";
  auto schedule = [&](const std::string& property, const std::string& why, const std::string& keys) {
    return "UlvaneSchedule: UlvaneData." + property + " is malformed: " + why + format + keys;
  };
  const std::string authored = ": Routine and InstallRoutine name what runs on the server, so they hold only text "
                               "and [#file] references to the package's own files";
  auto not_ours = [](const std::string& action, const std::string& why) {
    return "UlvaneSchedule: UlvaneData." + action + " is the template of " + action + ", which " + why;
  };
  auto call = [&](const std::string& why) {
    return "UlvaneCall failed: UlvaneCall's CustomActionData is malformed: " + why + format + call_keys;
  };
  auto load = [&](const std::string& why) {
    return "UlvaneLoadRoutines failed: UlvaneLoadRoutines's CustomActionData is malformed: " + why + format +
           load_keys;
  };
  // In the package's order: the immediate actions, then the install script's.
  const std::string refusals[] = {
      // Shown as given: the installer formats nothing in a line, and a line break is escaped.
      "UlvaneCall failed: UlvaneCall's property ULVANE_CALL is malformed: entry 2 has the unknown key "
      "'Hots[1]{x}\\r\\n'" + format + call_keys,
      "UlvaneCall failed: UlvaneCall's property ULVANE_CALL is malformed: it is empty" + format + call_keys,
      "UlvaneRegister failed: UlvaneRegister runs only as a deferred action (Execute=\"deferred\"), with its data "
      "in CustomActionData",
      // Every template refused, in the order of their names, and no action's data set.
      not_ours("CallFromTheCommandLine", "is not deferred (Execute=\"deferred\"): only deferred actions read "
                                         "their data from the action's own property"),
      schedule("CpfEmpty", "it gives User, which UlvaneSchedule writes itself", register_keys),
      schedule("CpfRelative", "entry 2 gives the key 'Cpf' a second time", register_keys),
      not_ours("FindServerDeferred", "runs UlvaneFindServer, none of UlvaneRegister, UlvaneRegisterRollback, "
                                     "UlvaneRegisterCommit, UlvaneUnregister, UlvaneUnregisterRollback, "
                                     "UlvaneUnregisterCommit, UlvaneLoadRoutines, UlvaneCall"),
      schedule("KeyMissing", "entry 5 has the unknown key 'Colour'", call_keys),
      schedule("NoRoutine",
               "its Routine \"EVIL,[EVILFILE]\" holds [EVILFILE]" + authored,
               load_keys),
      not_ours("Nothing", "is no custom action of the package"),
      schedule("RoutineWithoutFile",
               "its InstallRoutine \"[#[FILEKEY]]\" holds [#[FILEKEY]" + authored,
               load_keys),
      "UlvaneSchedule failed: 8 of the package's 8 templates of an action's data cannot be used (the lines above "
      "say why); no action's data was set",
      "UlvaneFindServer failed: UlvaneFindServer runs only as an immediate action: it sets properties, which an "
      "action run from the install script cannot",
      call("entry 2 (\"Port\") has no '='"),
      call("entry 5 is empty"),
      call("entry 2 has the unknown key 'Hots'"),
      call("entry 3 gives the key 'Host' a second time"),
      call("entry 1 (\"=127.0.0.1\") has no key before its '='"),
      call("the key 'Expression' is missing"),
      call("Attempts is \"0\", not a whole number from 1 to 100"),
      "UlvaneRegister failed: UlvaneRegister's CustomActionData is malformed: Cpf is empty" + format + register_keys,
      // ";;" is the ';' of the path.
      "UlvaneRegister failed: The configuration file C:\\no;such\\cache.cpf does not exist",
      load("the Routine \"ULVAPI\" is not <name>,<file>"),
      load("Routine entries need a Namespace"),
      load("it names no Routine and no InstallRoutine"),
      // Refused before anything is written: a bare name would land in the service's current folder.
      "UlvaneRegister failed: UlvaneRegister's CustomActionData is malformed: Cpf is \"cache.cpf\", not a full "
      "path such as C:\\InterSystems\\Cache\\cache.cpf" + format + register_keys,
      "UlvaneSchedule failed: UlvaneSchedule runs only as an immediate action: it reads the package's tables and "
      "sets properties, which an action run from the install script cannot",
  };
  std::string expected = "\n";
  for (const std::string& line : refusals) expected.append(line).append("\n");
  ScratchDirectory traces;
  const std::string trace = traces.file("refusals.trace");
  const ScopedEnvironment traced(ULVANE_TRACE_VARIABLE, trace.c_str());

  const Install run = msiexec("/i", package("ulvane-refusals"), "ULVANE_CALL=\"Host=127.0.0.1;Hots[1]{x}\r\n=1\"");
  EXPECT_EQ(run.exit_code, 0u) << run.log;
  EXPECT_EQ(action_lines(run.log), expected);
  EXPECT_EQ(read_file(trace), std::nullopt) << "the library was called";
  EXPECT_EQ(msiexec("/x", package("ulvane-refusals")).exit_code, 0u);
}

// UlvaneLoadRoutines loads in the order given and stops at the first routine that fails,
// which it names with the library's reason, the one the trace gives for that call.
TEST(CustomActions, LoadRoutinesStopsAtTheFirstFailure) {
  StandinServer::Options hangs_up;
  hangs_up.drop_on = "ULVDROP";
  StandinServer server(hangs_up);
  ScratchDirectory files;
  const std::string first = files.write("ULVAPI.rtn", example_file("routines/ULVAPI.rtn"));
  const std::string third = files.write("ULVWEB.rtn", example_file("routines/ULVWEB.rtn"));
  ScratchDirectory traces;
  const std::string trace = traces.file("load.trace");
  Install run;
  {
    const ScopedEnvironment traced(ULVANE_TRACE_VARIABLE, trace.c_str());
    run = msiexec("/i", package("ulvane-first-failure"),
                  "PORT=" + server.port_text() + " FIRST=" + quoted(first) + " THIRD=" + quoted(third));
  }
  EXPECT_EQ(run.exit_code, kInstallFailure) << run.log;
  EXPECT_FALSE(installed("ulvane-first-failure"));
  EXPECT_EQ(server.routine("ULV", "ULVAPI"), example_file("routines/ULVAPI.rtn"));
  EXPECT_EQ(server.routine("ULV", "ULVWEB"), std::nullopt);

  std::string failure = "<no LoadRtn of ULVDROP in the trace>";
  for (const TraceLine& line : read_trace(trace).calls)
    if (line.field(kExport) == "LoadRtn" && line.field(kArguments).find("ULVDROP") != std::string::npos)
      failure = line.field(kFailure);
  const std::string prefix = "\nUlvaneLoadRoutines failed: Could not load routine ULVDROP into ULV at 127.0.0.1 port " +
                             server.port_text() + " from " + first + " (loaded before it: ULVAPI): ";
  const std::string lines = action_lines(run.log);
  const std::size_t at = lines.find(prefix);
  ASSERT_NE(at, std::string::npos) << lines;
  const std::size_t start = at + prefix.size();
  EXPECT_EQ(trace_text(lines.substr(start, lines.find('\n', start) - start)), failure);
  EXPECT_EQ(occurrences(lines, "UlvaneLoadRoutines: "), 0u) << lines;
}

// No property's value adds an entry to an action's data: UlvaneSchedule takes each whole,
// as a path or a name that then fails or is refused on its own terms, and nothing but
// the package's own routines reaches the server.
TEST(ExamplePackage, TakesEveryPropertyWhole) {
  StandinServer server;
  ScratchConfigurations registry;
  Configuration cache(registry, "CACHE", server.port_text());
  const std::string cpf = cache.dir.file("cache.cpf");
  ScratchDirectory planted;
  const std::string evil = planted.write("evil.rtn", "EVIL ; not the package's\n quit\n");
  const std::string trick = ";Routine=EVIL," + evil + ";InstallRoutine=" + evil;
  const std::string escaped_trick = ";;Routine=EVIL," + evil + ";;InstallRoutine=" + evil;
  struct Row {
    std::string label;
    std::string properties;
    std::vector<unsigned long> exit_codes;  // what the install may end with
  };
  const Row rows[] = {
      // UlvaneFindServer sets the last three itself.
      {"the trace and the properties found", "ULVANE_TRACE=" + quoted("C:\\t.log" + trick) + " ULVANE_CPF=" +
           quoted(cpf + trick) + " ULVANE_PORT=" + quoted(server.port_text() + trick) + " ULVANE_CACHEDIR=" +
           quoted(cache.dir.path() + "\\" + trick), {0}},
      {"the install folder", "INSTALLDIR=" + quoted(planted.path() + "\\web" + trick), {0, kInstallFailure}},
      {"the configuration", "ULVANE_CONFIG=" + quoted("CACHE" + trick), {kInstallFailure}},
  };
  for (const Row& row : rows) {
    const Install run = install(row.properties);
    EXPECT_NE(std::find(row.exit_codes.begin(), row.exit_codes.end(), run.exit_code), row.exit_codes.end())
        << row.label << ": " << run.exit_code << "\n" << action_lines(run.log);
    // The planted file's path may show inside a path the install took whole, but no
    // routine is loaded from it, and none under the name it was given.
    const std::string journal = server.journal();
    EXPECT_EQ(journal.find("S F=\"" + evil + "\""), std::string::npos) << row.label << "\n" << journal;
    EXPECT_EQ(journal.find("ZS EVIL"), std::string::npos) << row.label << "\n" << journal;
    EXPECT_EQ(server.routine("ULV", "EVIL"), std::nullopt) << row.label;
    for (const auto& [name_space, routine, file] : {std::tuple("ULV", "ULVAPI", "ULVAPI.rtn"),
                                                    std::tuple("ULV", "ULVWEB", "ULVWEB.rtn"),
                                                    std::tuple("%SYS", "QUMAINST", "ulvinst.rtn")}) {
      const std::optional<std::string> loaded = server.routine(name_space, routine);
      if (loaded) {
        EXPECT_EQ(*loaded, example_file(std::string("routines/") + file)) << row.label << ": " << routine;
      }
    }
    if (row.label == "the trace and the properties found") {
      expect_clean_install(server, cache);
      const std::string data = "Property(S): Register = Cpf=" + cpf + ";Trace=C:\\t.log" + escaped_trick + ";User=S-1-";
      EXPECT_NE(run.log.find(data), std::string::npos) << data << "\n" << run.log;
    }
    if (run.exit_code == 0) uninstall(cache, server.port_text());
    EXPECT_FALSE(installed()) << row.label;
  }
}

namespace {

struct SeenMessages {
  std::vector<std::string> texts;
};

// The installer's user interface, as a setup program gives it: the user answers
// Cancel to the first message that says UlvaneCall is waiting.
int WINAPI cancel_at_first_wait(void* context, UINT type, const char* message) {
  auto* seen = static_cast<SeenMessages*>(context);
  if ((type & 0xff000000u) != INSTALLMESSAGE_ACTIONDATA || !message) return 0;
  seen->texts.push_back(message);
  return std::string(message).rfind("Attempt ", 0) == 0 ? IDCANCEL : 0;
}

}  // namespace

// While UlvaneCall waits for its next attempt (here ten minutes), it says so, and the
// user's Cancel ends the action and the install at once, as cancelled.
TEST(CustomActions, CallEndsAtTheUsersCancel) {
  StandinServer down;
  const std::string port = down.port_text();
  down.stop();
  ScratchDirectory logs;
  SeenMessages seen;
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  ASSERT_EQ(MsiEnableLogA(INSTALLLOGMODE_INFO | INSTALLLOGMODE_ERROR, logs.file("msi.log").c_str(), 0),
            UINT(ERROR_SUCCESS));
  const INSTALLUI_HANDLERA before = MsiSetExternalUIA(cancel_at_first_wait, INSTALLLOGMODE_ACTIONDATA, &seen);
  const UINT result = MsiInstallProductA(
      package("ulvane-cancel").c_str(),
      ("ULVANE_CALL=\"Host=127.0.0.1;Port=" + port + ";Namespace=%SYS;Expression=1;Attempts=3;Pause=600000\"").c_str());
  MsiSetExternalUIA(before, 0, nullptr);
  MsiEnableLogA(0, nullptr, 0);

  EXPECT_EQ(result, UINT(ERROR_INSTALL_USEREXIT));
  ASSERT_FALSE(seen.texts.empty());
  EXPECT_EQ(seen.texts.back(), "Attempt 1 of 3 failed; trying again in 600 s");
  const std::string log = logs.read("msi.log");
  EXPECT_NE(log.find("UlvaneCall cancelled: asked 1 in namespace %SYS at 127.0.0.1 port " + port +
                     ", after attempt 1 of 3"),
            std::string::npos)
      << log;
  EXPECT_FALSE(installed("ulvane-cancel"));
}

// UlvaneRegister and UlvaneUnregister keep the configuration file as it was; when the
// install or the removal fails at a later step, the installer runs its rollback
// script, which puts the file back byte for byte (blank lines, and an entry of the
// customer's that the product's removal would take, included); when it succeeds, its
// commit script lets the copy go. A copy another install left is no rollback's.
TEST(CustomActions, RegisterAndUnregisterAreUndoneOrKept) {
  ScratchDirectory dir;
  const std::string before = "[Startup]\r\nDefaultPort=1972\r\n\r\n[Namespaces]\r\nNsp_1=ULV,MINE\r\n\r\n";
  const std::string cpf = dir.write("cache.cpf", before);
  const std::string kept = ulvane::config::kept_copy_of(cpf);
  std::string registered;  // the file as the successful install left it
  HANDLE held = INVALID_HANDLE_VALUE;
  const auto holds_the_product = [&] {
    const std::string now = dir.read("cache.cpf");
    return now.find(kNamespaceEntry.substr(kNamespaceEntry.find('='))) != std::string::npos &&
           now.find(kApplicationEntry.substr(kApplicationEntry.find('='))) != std::string::npos;
  };
  struct Step {
    const char* label;
    std::function<void()> before_it;
    const char* option;
    std::string properties;
    unsigned exit_code;
    std::string line;  // of the undo step in the log
    std::function<void()> check;
  };
  const Step steps[] = {
      {"an install that fails after UlvaneRegister", [] {}, "/i", "REGISTER=1 FAIL=1", 1603,
       "UlvaneRegisterRollback: put " + cpf + " back as it was before the install",
       [&] {
         EXPECT_EQ(dir.read("cache.cpf"), before);
         EXPECT_FALSE(installed("ulvane-undo"));
       }},
      {"an install that succeeds", [] {}, "/i", "REGISTER=1", 0,
       "UlvaneRegisterCommit: removed the copy of " + cpf + " kept for a rollback",
       [&] {
         EXPECT_TRUE(holds_the_product());
         registered = dir.read("cache.cpf");
         EXPECT_TRUE(installed("ulvane-undo"));
       }},
      // Windows then records the product as installed again; Wine's installer runs the
      // removal's rollback script but leaves the product unregistered.
      {"a removal that fails after UlvaneUnregister", [] {}, "/x", "FAIL=1", 1603,
       "UlvaneUnregisterRollback: put " + cpf + " back as it was before the removal",
       [&] { EXPECT_EQ(dir.read("cache.cpf"), registered); }},
      {"a removal that succeeds",
       [&] {
         if (!installed("ulvane-undo")) {
           ASSERT_EQ(msiexec("/i", package("ulvane-undo"), "CPF=" + quoted(cpf) + " REGISTER=1").exit_code, 0u);
         }
       },
       "/x", "", 0,
       "UlvaneUnregisterCommit: removed the copy of " + cpf + " kept for a rollback",
       [&] {
         EXPECT_FALSE(holds_the_product());
         EXPECT_FALSE(installed("ulvane-undo"));
       }},
      // An earlier install kept the file and never committed; this one's UlvaneRegister
      // fails (another program holds the file) before it keeps a copy of its own.
      {"a copy another install left, and an install that fails before it keeps one",
       [&] {
         dir.write("cache.cpf", before);
         ulvane::config::keep_before_change(cpf, ulvane::config::KeptFor::kRegister, "{another install}");
         dir.write("cache.cpf", before + "[Later]\r\nSaved=1\r\n");
         held = CreateFileA(cpf.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
       },
       "/i", "REGISTER=1", 1603,
       "UlvaneRegisterRollback: " + kept + " was not kept by this install: " + cpf +
           " and the copy are left as they are",
       [&] {
         CloseHandle(held);
         EXPECT_EQ(dir.read("cache.cpf"), before + "[Later]\r\nSaved=1\r\n");
         EXPECT_EQ(names_matching(dir.path() + "\\*"), (std::set<std::string>{"cache.cpf", "cache.cpf.ulvane-before"}));
         DeleteFileA(kept.c_str());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    step.before_it();
    const Install run = msiexec(step.option, package("ulvane-undo"), "CPF=" + quoted(cpf) + " " + step.properties);
    EXPECT_EQ(run.exit_code, step.exit_code) << action_lines(run.log);
    EXPECT_NE(action_lines(run.log).find("\n" + step.line + "\n"), std::string::npos) << action_lines(run.log);
    step.check();
    EXPECT_EQ(names_matching(dir.path() + "\\*"), std::set<std::string>{"cache.cpf"});
  }
}

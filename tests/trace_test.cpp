// The opt-in trace (ULVANE_TRACE): the line each export call appends, what
// ULVANE_TRACE_ARGS keeps back, and that the trace never changes a result, never
// cuts into another line, waits a while only for another writer's lock and counts
// the lines it kept out, keeps nothing between calls but which file it checked,
// makes its file for its owner and administrators only, writes to no file that is
// not a trace's, and follows no path that can be turned: no device, pipe, share of an
// elevated process or link on the way.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "standin_control.h"  // linked: the same module COM loads
#include "support/child_mode.h"
#include "support/example_machine.h"
#include "support/import_hook.h"
#include "support/library.h"
#include "support/process.h"
#include "support/scratch_directory.h"
#include "support/scratch_registry.h"
#include "support/standin_server.h"
#include "support/start_process.h"
#include "support/trace_lines.h"
#include "support/unix_link.h"
#include "common/owner.h"
#include "common/system_message.h"
#include "common/text.h"
#include "trace/trace_file.h"  // linked: what the DLL runs, to say which rule refuses
#include "trace/trace_lock.h"
#include "trace/trace_owner.h"
#include "ulvane.h"

using namespace ulvane::test;

namespace {

// The modes of this program that the process tests start their writers and the
// lock's holder in.
constexpr const char* kWriterMode = "writer";
constexpr const char* kLockHolderMode = "lock-holder";
constexpr int kCallsPerThread = 100;

std::string utc_now() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

// The file's call lines, each checked to be whole; none when there is no file.
std::vector<TraceLine> trace_lines(const std::string& path) {
  const Trace trace = read_trace(path);
  for (const TraceLine& line : trace.calls) EXPECT_EQ(malformed(line), "") << line.text;
  return trace.calls;
}

std::string number(int value) {
  return std::to_string(value);
}

// A configuration file whose [Startup] section holds the given lines.
std::string startup(const std::string& lines) {
  return "[Startup]\r\n" + lines + "[Namespaces]\r\nNsp_1=%SYS,CACHESYS\r\n[CSP.Applications]\r\n";
}

// One export call, with the line it must leave: the result as the caller sees it is
// compared with the same call untraced; the line's fields are given exactly.
struct TraceCase {
  std::string label;
  std::function<std::string()> call;
  std::string export_name;
  std::string arguments;
  std::string result;
  std::string failure;
  std::string server = "";  // what the server reported for the call's lines
  std::string reason = "";  // GetLastFailure's text where the line keeps texts back; else the failure field's
};

// A machine for the table: a stand-in server, a port where nothing listens, and
// configurations whose files answer GetCachePort in each of its ways.
class TracedMachine : public ::testing::Test {
protected:
  void SetUp() override {
    cpf = files.write("cache.cpf", startup("DefaultPort=" + server.port_text() + "\r\n"));
    missing_cpf = files.file("missing.cpf");
    no_port_cpf = files.write("noport.cpf", startup("Other=1\r\n"));
    bad_port_cpf = files.write("badport.cpf", startup("DefaultPort=abc\r\n"));
    broken_cpf = files.write("broken.cpf", "[Namespaces]\r\nNsp_x=USER\r\n");
    registry.set_text("BADPORT", "Properties", bad_port_cpf);
    registry.set_text("LONG", "Directory", std::string(300, 'D'));
    registry.set_text("NEGATIVE", "Properties", files.write("negative.cpf", startup("DefaultPort=-1\r\n")));
    registry.set_text("NOFILE", "Properties", missing_cpf);
    registry.set_text("NOPORT", "Properties", no_port_cpf);
    registry.set_text("TRACED", "Directory", files.path());
    registry.set_text("TRACED", "Properties", cpf);
    routine = server.write_file("traced.rtn", "TRACED ; traced\r\n Q\r\n");
  }

  // Runs the call untraced, then traced into a new file with ULVANE_TRACE_ARGS as
  // given; checks the one line it left, and that kept_back appears nowhere in the file.
  void expect_line(const TraceCase& row, const char* arguments_variable = nullptr,
                   const std::string& kept_back = "") {
    SCOPED_TRACE(row.label);
    const std::string untraced = row.call();
    // The same reason, whether traced or not: the failure field, unquoted.
    const std::string untraced_reason = library().GetLastFailure();
    ScratchDirectory trace_files;
    const std::string path = trace_files.file("trace.log");
    std::string traced;
    std::string before, after;
    {
      ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, path.c_str());
      ScopedEnvironment arguments(ULVANE_TRACE_ARGS_VARIABLE, arguments_variable);
      before = utc_now();
      traced = row.call();
      after = utc_now();
    }
    const std::string traced_reason = library().GetLastFailure();
    EXPECT_EQ(traced, untraced) << "the trace changed the result";
    EXPECT_EQ(traced_reason, untraced_reason) << "the trace changed the reason";
    EXPECT_EQ(untraced_reason.empty() ? "" : trace_text(untraced_reason),
              row.reason.empty() ? row.failure : trace_text(row.reason))
        << "GetLastFailure differs from what the caller is told";
    const std::optional<std::string> text = read_file(path);
    ASSERT_TRUE(text);
    if (!kept_back.empty()) {
      EXPECT_EQ(text->find(kept_back), std::string::npos) << *text;
    }
    EXPECT_EQ(read_trace(path).header, kTraceHeader);
    const std::vector<TraceLine> lines = trace_lines(path);
    ASSERT_EQ(lines.size(), 1u) << *text;
    const TraceLine& line = lines[0];
    EXPECT_EQ(line.field(kExport), row.export_name);
    EXPECT_EQ(line.field(kArguments), row.arguments);
    EXPECT_EQ(line.field(kResult), row.result);
    EXPECT_EQ(line.field(kFailure), row.failure);
    EXPECT_EQ(line.field(kServer), row.server);
    EXPECT_EQ(line.field(kProcess), number(GetCurrentProcessId()));
    EXPECT_EQ(line.field(kThread), number(GetCurrentThreadId()));
    EXPECT_TRUE(before <= line.field(kTime) && line.field(kTime) <= after)
        << before << " " << line.field(kTime) << " " << after;
  }

  StandinServer server;
  ClosedPort closed;
  ScratchConfigurations registry;
  ScratchDirectory files;
  std::string cpf, missing_cpf, no_port_cpf, bad_port_cpf, broken_cpf, routine;
};

// What the stand-in control says when nothing listens at the port.
std::string refused(const ClosedPort& closed) {
  return "cannot connect to cn_iptcp:127.0.0.1[" + closed.text() + "]: connection refused";
}

}  // namespace

TEST_F(TracedMachine, EachExportLeavesItsLineOnSuccessAndOnFailure) {
  const UlvaneApi& api = library();
  const std::string host = server.host();
  const std::string port = server.port_text();
  const std::string down = closed.text();
  const std::string server_args = "\"" + host + "\", \"" + port + "\"";
  const std::string down_args = "\"127.0.0.1\", \"" + down + "\"";
  const std::string unwritable = files.file("no such folder\\cache.cpf");
  const std::string control_chars = std::string("\x01\x1f\t\r\n\"\\\x7f\xe9 end");
  const std::string long_name(5000, 'L');
  const std::string long_shown = "\"" + std::string(200, 'L') + "\"...(5000 bytes)";
  const TraceCase rows[] = {
      {"UpdateCpf registers", [&] { return number(api.UpdateCpf(cpf.c_str())); }, "UpdateCpf",
       trace_text(cpf), "1", ""},
      {"UpdateCpf cannot write", [&] { return number(api.UpdateCpf(unwritable.c_str())); }, "UpdateCpf",
       trace_text(unwritable), "0",
       trace_text("Unable to write to " + unwritable + ": " + ulvane::system_message(ERROR_PATH_NOT_FOUND))},
      {"UpdateCpf meets a key it cannot number", [&] { return number(api.UpdateCpf(broken_cpf.c_str())); },
       "UpdateCpf", trace_text(broken_cpf), "0", "\"'x' is not a valid integer value\""},
      {"GetCachePort reads the port", [&] { return number(api.GetCachePort("TRACED")); }, "GetCachePort",
       "\"TRACED\"", port, ""},
      {"GetCachePort reads a stored -1", [&] { return number(api.GetCachePort("NEGATIVE")); }, "GetCachePort",
       "\"NEGATIVE\"", "-1", ""},
      {"GetCachePort of no configuration", [&] { return number(api.GetCachePort("NONE")); }, "GetCachePort",
       "\"NONE\"", "-1", "\"No configuration named 'NONE' is recorded\""},
      {"GetCachePort without its file", [&] { return number(api.GetCachePort("NOFILE")); }, "GetCachePort",
       "\"NOFILE\"", "-1",
       trace_text("Unable to read " + missing_cpf + ": " + ulvane::system_message(ERROR_FILE_NOT_FOUND))},
      {"GetCachePort without the key", [&] { return number(api.GetCachePort("NOPORT")); }, "GetCachePort",
       "\"NOPORT\"", "-1", trace_text("No DefaultPort in section Startup of " + no_port_cpf)},
      {"GetCachePort of no number", [&] { return number(api.GetCachePort("BADPORT")); }, "GetCachePort",
       "\"BADPORT\"", "-1",
       trace_text("'abc' is not a valid integer value (DefaultPort in section Startup of " + bad_port_cpf +
                  ")")},
      {"GetCacheCpf", [&] { return std::string(api.GetCacheCpf("TRACED")); }, "GetCacheCpf", "\"TRACED\"",
       trace_text(cpf), ""},
      {"GetCacheCpf of no configuration", [&] { return std::string(api.GetCacheCpf("NONE")); }, "GetCacheCpf",
       "\"NONE\"", "\"\"", "\"No configuration named 'NONE' is recorded\""},
      {"GetCacheCpf without the key", [&] { return std::string(api.GetCacheCpf("LONG")); }, "GetCacheCpf",
       "\"LONG\"", "\"\"", "\"Configuration 'LONG' has no Properties key\""},
      {"GetCacheDir", [&] { return std::string(api.GetCacheDir("TRACED")); }, "GetCacheDir", "\"TRACED\"",
       trace_text(files.path()), ""},
      {"GetCacheDir of a null pointer", [&] { return std::string(api.GetCacheDir(nullptr)); }, "GetCacheDir",
       "null", "\"\"", "\"No configuration was named\""},
      {"GetCacheDir of a long name", [&] { return std::string(api.GetCacheDir(long_name.c_str())); },
       "GetCacheDir", long_shown, "\"\"",
       "\"No configuration is recorded under a name of 5000 characters (a key name has at most 255)\""},
      {"GetCacheDir giving a long text", [&] { return std::string(api.GetCacheDir("LONG")); }, "GetCacheDir",
       "\"LONG\"", "\"" + std::string(200, 'D') + "\"...(300 bytes)", ""},
      {"GetCacheDir of control characters",
       [&] { return std::string(api.GetCacheDir(control_chars.c_str())); }, "GetCacheDir",
       trace_text(control_chars), "\"\"",
       trace_text("No configuration named '" + control_chars + "' is recorded")},
      {"GetCacheConfig", [&] { return std::string(api.GetCacheConfig()); }, "GetCacheConfig", "",
       "\"BADPORT\\r\\nLONG\\r\\nNEGATIVE\\r\\nNOFILE\\r\\nNOPORT\\r\\nTRACED\"", ""},
      {"LoadRtn loads",
       [&] { return number(api.LoadRtn(routine.c_str(), host.c_str(), port.c_str(), "ULV", "TRACED")); },
       "LoadRtn", trace_text(routine) + ", " + server_args + ", \"ULV\", \"TRACED\"", "1", ""},
      {"LoadRtn where nothing listens",
       [&] { return number(api.LoadRtn(routine.c_str(), "127.0.0.1", down.c_str(), "ULV", "TRACED")); },
       "LoadRtn", trace_text(routine) + ", " + down_args + ", \"ULV\", \"TRACED\"", "0",
       "\"" + refused(closed) + "\""},
      {"LoadFile loads", [&] { return number(api.LoadFile(host.c_str(), port.c_str(), routine.c_str())); },
       "LoadFile", server_args + ", " + trace_text(routine), "1", ""},
      {"LoadFile where nothing listens",
       [&] { return number(api.LoadFile("127.0.0.1", down.c_str(), nullptr)); }, "LoadFile",
       down_args + ", null", "0", "\"" + refused(closed) + "\""},
      {"Call answers", [&] { return std::string(api.Call(host.c_str(), port.c_str(), "USER", "6*7")); },
       "Call", server_args + ", \"USER\", \"6*7\"", "\"42\"", ""},
      {"Call where nothing listens",
       [&] { return std::string(api.Call("127.0.0.1", down.c_str(), "USER", "\"a\tb\"")); }, "Call",
       down_args + ", \"USER\", \"\\\"a\\tb\\\"\"", "\"" + refused(closed) + "\"",
       "\"" + refused(closed) + "\""},
      {"Call the server refuses",
       [&] { return std::string(api.Call(host.c_str(), port.c_str(), "USER", "1/0")); }, "Call",
       server_args + ", \"USER\", \"1/0\"", "\"\"", "", "line 1: Error=1 ErrorName=\"<DIVIDE>\""},
      {"LoadFile of a file the server cannot read",
       [&] { return number(api.LoadFile(host.c_str(), port.c_str(), "Z:\\no such file.rtn")); }, "LoadFile",
       server_args + ", \"Z:\\\\no such file.rtn\"", "1", "",
       "line 2: Error=1 ErrorName=" +
           trace_text("cannot open routine file \"Z:\\no such file.rtn\": no such file")},
      {"Call the control fails",
       [&] {
         StandinSetFaults("RunCode=exception:0x80004005:<SYNTAX>");
         std::string answer = api.Call(host.c_str(), port.c_str(), "USER", "1");
         StandinSetFaults("");
         return answer;
       },
       "Call", server_args + ", \"USER\", \"1\"", "\"<SYNTAX>\"", "\"<SYNTAX>\""},
      {"Sleep", [&] { return number(api.Sleep(0)); }, "Sleep", "0", "0", ""},
  };
  for (const TraceCase& row : rows) expect_line(row);
}

// What the server said is read only with the trace on: untraced, the control sees the
// calls it always has; traced, the same with Error and ErrorName read after each line.
TEST_F(TracedMachine, AsksTheControlForTheServersErrorOnlyWhenTracing) {
  const UlvaneApi& api = library();
  const std::string host = server.host();
  const std::string port = server.port_text();
  auto control_log = [&] {
    StandinResetLog();
    EXPECT_STREQ(api.Call(host.c_str(), port.c_str(), "USER", "1/0"), "");
    EXPECT_STREQ(api.GetLastFailure(), "") << "a server's error is no failure of the call";
    return std::string(StandinLog());
  };
  const std::string untraced = control_log();
  ScratchDirectory trace_files;
  std::string traced;
  {
    ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, trace_files.file("trace.log").c_str());
    traced = control_log();
  }
  const std::string run_line = "RunCode \"S P1=1/0\"\n";
  std::string expected = untraced;
  const std::size_t after_run = expected.find(run_line);
  ASSERT_NE(after_run, std::string::npos) << untraced;
  expected.insert(after_run + run_line.size(),
                  "get 15 Error -> VT_I4 1\n"
                  "get 16 ErrorName -> VT_BSTR \"<DIVIDE>\"\n");
  EXPECT_EQ(traced, expected);
}

// With ULVANE_TRACE_ARGS=0 texts are shown by their length (in bytes, as given) only;
// a null pointer, a number and the failure's message stay, the message with the
// argument texts it quotes replaced as in the arguments field.
TEST_F(TracedMachine, LengthsOnlyKeepTheTextsBack) {
  const UlvaneApi& api = library();
  const std::string down = closed.text();
  const std::string down_length = "(" + number(static_cast<int>(down.size())) + " bytes)";
  const std::string secret = "$$Login^ULV(\"admin\",\"s3cret\")";
  const TraceCase rows[] = {
      {"Call", [&] { return std::string(api.Call("127.0.0.1", down.c_str(), nullptr, secret.c_str())); },
       "Call",
       "(9 bytes), " + down_length + ", null, (" + number(static_cast<int>(secret.size())) + " bytes)",
       "(" + number(static_cast<int>(refused(closed).size())) + " bytes)",
       "\"cannot connect to cn_iptcp:(9 bytes)[" + down_length + "]: connection refused\"", "",
       refused(closed)},
      {"GetCacheDir", [&] { return std::string(api.GetCacheDir("TRACED")); }, "GetCacheDir", "(6 bytes)",
       "(" + number(static_cast<int>(files.path().size())) + " bytes)", ""},
      {"Sleep", [&] { return number(api.Sleep(1)); }, "Sleep", "1", "0", ""},
  };
  for (const TraceCase& row : rows) expect_line(row, "0");
}

// Hidden means hidden everywhere: a text argument that the failure's message or the
// server's words quote is replaced there by its length too, and appears nowhere in the
// file; GetLastFailure still gives the caller the whole message.
TEST_F(TracedMachine, LengthsOnlyKeepTheTextsBackFromTheFailureAndTheServer) {
  const UlvaneApi& api = library();
  const std::string host = server.host();
  const std::string port = server.port_text();
  const std::string down = closed.text();
  const std::string down_length = "(" + number(static_cast<int>(down.size())) + " bytes)";
  const std::string server_lengths = "(" + number(static_cast<int>(host.size())) + " bytes), (" +
                                     number(static_cast<int>(port.size())) + " bytes)";
  const std::string secret = "SECRETNAME";
  const std::string secret_file = "Z:\\SECRETNAME.rtn";
  const auto refused_with = [&](const std::string& expression) {
    return std::string(api.Call("127.0.0.1", down.c_str(), "", expression.c_str()));
  };
  const TraceCase secret_rows[] = {
      {"GetCacheDir", [&] { return std::string(api.GetCacheDir(secret.c_str())); }, "GetCacheDir",
       "(10 bytes)", "(0 bytes)", "\"No configuration named '(10 bytes)' is recorded\"", "",
       "No configuration named 'SECRETNAME' is recorded"},
      {"GetCachePort", [&] { return number(api.GetCachePort(secret.c_str())); }, "GetCachePort", "(10 bytes)",
       "-1", "\"No configuration named '(10 bytes)' is recorded\"", "",
       "No configuration named 'SECRETNAME' is recorded"},
      {"LoadFile of a file the server cannot read",
       [&] { return number(api.LoadFile(host.c_str(), port.c_str(), secret_file.c_str())); }, "LoadFile",
       server_lengths + ", (17 bytes)", "1", "",
       "line 2: Error=1 ErrorName=" + trace_text("cannot open routine file \"(17 bytes)\": no such file")},
  };
  for (const TraceCase& row : secret_rows) expect_line(row, "0", secret);

  // Only texts that are not empty, the longest first, and never inside a length put in:
  // the empty namespace would match everywhere, the one-character "1" would cut the
  // host up, and "bytes" would find itself in the lengths put in before it.
  const std::string refused_hidden =
      "\"cannot connect to cn_iptcp:(9 bytes)[" + down_length + "]: connection refused\"";
  const std::string refused_length = "(" + number(static_cast<int>(refused(closed).size())) + " bytes)";
  const TraceCase short_rows[] = {
      {"an empty and a one-character text", [&] { return refused_with("1"); }, "Call",
       "(9 bytes), " + down_length + ", (0 bytes), (1 bytes)", refused_length, refused_hidden, "",
       refused(closed)},
      {"a text the lengths hold", [&] { return refused_with("bytes"); }, "Call",
       "(9 bytes), " + down_length + ", (0 bytes), (5 bytes)", refused_length, refused_hidden, "",
       refused(closed)},
  };
  for (const TraceCase& row : short_rows) expect_line(row, "0");
}

// ULVANE_TRACE_ARGS fails closed: only unset or exactly "1" shows the texts.
TEST_F(TracedMachine, OnlyUnsetOrOneShowsTheTexts) {
  const UlvaneApi& api = library();
  const std::string directory = trace_text(files.path());
  const std::string directory_length = "(" + number(static_cast<int>(files.path().size())) + " bytes)";
  const char* values[] = {nullptr, "1", "0", "off", "no", "false", " 0", "", "2", "1 ", "01", "true"};
  for (const char* value : values) {
    const bool texts = !value || std::string_view(value) == "1";
    TraceCase row{value ? std::string("set to '").append(value).append("'") : "unset",
                  [&] { return std::string(api.GetCacheDir("TRACED")); },
                  "GetCacheDir",
                  texts ? "\"TRACED\"" : "(6 bytes)",
                  texts ? directory : directory_length,
                  ""};
    expect_line(row, value);
  }
}

// The variable is read at each call: unset or empty, nothing is written anywhere in
// its folder, and a call after it is unset adds nothing to the file it named.
TEST_F(TracedMachine, WithoutTheVariableNothingIsWritten) {
  const UlvaneApi& api = library();
  ScratchDirectory trace_files;
  const std::string path = trace_files.file("trace.log");
  auto calls = [&] {
    api.GetCacheConfig();
    api.GetCacheDir("TRACED");
    api.GetCachePort("NONE");
    api.UpdateCpf(cpf.c_str());
    api.LoadRtn(routine.c_str(), "127.0.0.1", closed.text().c_str(), "ULV", "TRACED");
    api.Sleep(0);
  };
  {
    ScopedEnvironment empty(ULVANE_TRACE_VARIABLE, "");
    calls();
  }
  calls();
  EXPECT_EQ(names_matching(trace_files.path() + "\\*"), std::set<std::string>{});
  {
    ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, path.c_str());
    api.Sleep(0);
  }
  calls();
  EXPECT_EQ(trace_lines(path).size(), 1u);
}

// A file the trace cannot open or write takes no line, and every result stays as it is.
TEST_F(TracedMachine, AnUnwritableTraceChangesNoResult) {
  const UlvaneApi& api = library();
  ScratchDirectory trace_files;
  const std::string held = trace_files.write("held.log", "held\r\n");
  // Another program holds it open and shares it with nobody.
  HANDLE holder = CreateFileA(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto results = [&] {
    return std::string(api.GetCacheConfig()) + "|" + api.GetCacheDir("TRACED") + "|" +
           api.GetCacheCpf("TRACED") + "|" + number(api.GetCachePort("TRACED")) + "|" +
           number(api.GetCachePort("NOFILE")) + "|" + number(api.UpdateCpf(cpf.c_str())) + "|" +
           number(api.LoadRtn(routine.c_str(), "127.0.0.1", closed.text().c_str(), "ULV", "TRACED")) + "|" +
           api.Call(server.host().c_str(), server.port_text().c_str(), "USER", "6*7") + "|" +
           number(api.Sleep(0));
  };
  const std::string untraced = results();
  const std::string paths[] = {
      trace_files.path(),                                         // a folder
      trace_files.file("no such folder\\trace.log"),              // in a folder that is not there
      held, "\\\\?\\" + trace_files.file(std::string(300, 'x')),  // a name longer than any file name
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, path.c_str());
    EXPECT_EQ(results(), untraced);
  }
  CloseHandle(holder);
  EXPECT_EQ(read_file(held), "held\r\n");
}

namespace {

// A whole line as another writer leaves it.
constexpr const char* kOtherWritersLine = "2026-12-11T00:00:00.000Z\t1\t2\tSleep\t9\t0\t0\t\r\n";

// What the platform answers the library about a file, where Wine cannot make the file
// so: it keeps no owner but the one it derives from the Unix file (SetFileSecurity
// and SetNamedSecurityInfo succeed and leave it as it is; an owner given with the
// access list at making is left out), and shows no reparse point on a file (a
// symbolic link made on the Unix side to a file is a plain file to it, and
// CreateSymbolicLink makes nothing).
const char* answered_owner = nullptr;  // in the platform's own notation
decltype(&GetSecurityInfo) real_get_security_info = nullptr;
decltype(&GetFileInformationByHandleEx) real_get_file_information = nullptr;

DWORD WINAPI owner_answering_get_security_info(HANDLE file, SE_OBJECT_TYPE type, SECURITY_INFORMATION wanted,
                                               PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                               PSECURITY_DESCRIPTOR* descriptor) {
  const std::string sddl = "O:" + std::string(answered_owner);
  PSECURITY_DESCRIPTOR answer = nullptr;
  BOOL defaulted = FALSE;
  if (!owner || !descriptor ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &answer,
                                                            nullptr) ||
      !GetSecurityDescriptorOwner(answer, owner, &defaulted))
    return real_get_security_info(file, type, wanted, owner, group, dacl, sacl, descriptor);
  *descriptor = answer;  // the caller frees it, as it frees the platform's
  return ERROR_SUCCESS;
}

// While it lives, the platform answers module's questions about a file's owner with
// owner.
class AnsweredOwner {
public:
  AnsweredOwner(HMODULE module, const char* owner)
      : hook_(module, "advapi32.dll", "GetSecurityInfo",
              reinterpret_cast<const void*>(&owner_answering_get_security_info)) {
    answered_owner = owner;
    real_get_security_info = hook_.original<decltype(&GetSecurityInfo)>();
  }

private:
  ImportHook hook_;
};

BOOL WINAPI reparse_answering_get_file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                                   void* information, DWORD size) {
  if (!real_get_file_information(file, kind, information, size)) return FALSE;
  if (kind == FileBasicInfo)
    static_cast<FILE_BASIC_INFO*>(information)->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return TRUE;
}

}  // namespace

// A file that is there already takes lines only when it is one a trace could have
// made: one plain file under one name, its user's (not Administrators', nor another
// account's), starting with the header (or empty, as a trace is between its making
// and its first line). Any other keeps what it holds, and every call its result.
TEST(Trace, WritesToAnExistingFileOnlyWhenItIsATrace) {
  const std::string header = std::string(kTraceHeader) + "\r\n";
  struct Row {
    const char* label;
    std::string holds;
    std::optional<std::string> before_line;  // what then precedes the new line; nullopt: kept as it is
    bool second_name = false;                // a hard link names it too
    const char* owner = nullptr;             // the owner the platform answers; nullptr: the file's own
    bool reparse_point = false;              // the platform answers that it is one
  };
  const Row rows[] = {
      {"a trace", header + kOtherWritersLine, header + kOtherWritersLine},
      {"an empty file", "", header},
      {"a trace whose last line was cut short", header + "2026-12", header + "2026-12\r\n"},
      {"a file of the author's own", "# the author's own note\r\n", std::nullopt},
      {"a trace of the first format", "# Ulvane trace: time\tprocess\tthread\r\n", std::nullopt},
      {"the start of a header", header.substr(0, 20), std::nullopt},
      {"a trace with a second name", header, std::nullopt, true},
      {"a trace owned by another user", header, std::nullopt, false, "S-1-5-21-1-2-3-1001"},
      {"a trace owned by Administrators", header, std::nullopt, false, "BA"},
      {"a trace owned by the system", header, std::nullopt, false, "SY"},
      {"a reparse point", header, std::nullopt, false, nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScratchDirectory trace_files;
    const std::string path = trace_files.write("trace.log", row.holds);
    const std::string other_name = trace_files.file("other name.log");
    if (row.second_name) {
      ASSERT_TRUE(CreateHardLinkA(other_name.c_str(), path.c_str(), nullptr));
    }
    std::optional<AnsweredOwner> owner_hook;
    std::optional<ImportHook> reparse_hook;
    if (row.owner) owner_hook.emplace(library_module(), row.owner);
    if (row.reparse_point) {
      reparse_hook.emplace(library_module(), "kernel32.dll", "GetFileInformationByHandleEx",
                           reinterpret_cast<const void*>(&reparse_answering_get_file_information));
      real_get_file_information = reparse_hook->original<decltype(&GetFileInformationByHandleEx)>();
    }
    {
      ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, path.c_str());
      EXPECT_EQ(library().Sleep(0), 0);
    }
    owner_hook.reset();
    reparse_hook.reset();
    const std::string text = read_file(path).value_or("<no file>");
    if (!row.before_line) {
      EXPECT_EQ(text, row.holds);
      continue;
    }
    const std::vector<TraceLine> lines = read_trace(path).calls;
    if (text.substr(0, row.before_line->size()) != *row.before_line || lines.empty()) {
      ADD_FAILURE() << "not after " << *row.before_line << ": " << text;
      continue;
    }
    EXPECT_EQ(text.substr(row.before_line->size()), lines.back().text + "\r\n");
    EXPECT_EQ(malformed(lines.back()), "");
    EXPECT_EQ(lines.back().call(), "Sleep\t0\t0\t");
  }
}

// Only a full path is written to: a relative one would put the arguments wherever
// the host's current folder happens to be.
TEST(Trace, ARelativePathIsRefused) {
  ScratchDirectory current;
  char previous[MAX_PATH] = "";
  ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(current.path().c_str()));
  const std::string drive = current.path().substr(0, 2);
  const std::string rooted = "\\ulvane-rooted-" + number(GetCurrentProcessId()) + ".trace";
  const std::string paths[] = {"trace.log", ".\\trace.log", "sub\\..\\trace.log", drive + "trace.log",
                               rooted};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, path.c_str());
    EXPECT_EQ(library().Sleep(0), 0);
  }
  SetCurrentDirectoryA(previous);
  EXPECT_EQ(names_matching(current.path() + "\\*"), std::set<std::string>{});
  EXPECT_EQ(GetFileAttributesA((drive + rooted).c_str()), INVALID_FILE_ATTRIBUTES);
}

// The variable is read, and the file opened, in UTF-16: a host that sets it with
// SetEnvironmentVariableW (as the Inno Setup example does) may name a folder that no
// ANSI code page spells.
TEST(Trace, FollowsAPathOnlyUtf16Spells) {
  ScratchDirectory trace_files;
  // Cyrillic, a check mark and Greek: in no single ANSI code page together.
  const std::wstring folder = ulvane::to_wide(trace_files.path()) + L"\\\u0436\u2713\u03a9";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring path = folder + L"\\trace.log";
  {
    ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, nullptr);  // and restores it after
    SetEnvironmentVariableW(L"" ULVANE_TRACE_VARIABLE, path.c_str());
    library().Sleep(0);
  }
  library().Sleep(0);  // untraced: lets the file go
  // Moved to a name the test's own ANSI reading can open.
  const std::string moved = trace_files.file("trace.log");
  const bool made = MoveFileW(path.c_str(), ulvane::to_wide(moved).c_str());
  RemoveDirectoryW(folder.c_str());
  ASSERT_TRUE(made) << "no trace in the folder: error " << GetLastError();
  const Trace trace = read_trace(moved);
  EXPECT_EQ(trace.header, kTraceHeader);
  EXPECT_EQ(calls_of(trace), "Sleep\t0\t0\t\n");
}

namespace {

decltype(&WriteFile) real_write_file = nullptr;

// A disk that fills up in the middle of a line.
BOOL WINAPI short_write_file(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                             LPOVERLAPPED overlapped) {
  real_write_file(file, data, size > 3 ? size - 3 : 0, written, overlapped);
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

}  // namespace

// A write cut short leaves a torn line, and the next writer starts its own on a line
// of its own, so only the torn one is lost. The failed write changes neither the
// call's result nor its last error.
TEST(Trace, AWriteCutShortLeavesTheNextLineWhole) {
  ScratchDirectory trace_files;
  const std::string path = trace_files.file("trace.log");
  ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, path.c_str());
  library().Sleep(0);
  {
    ImportHook hook(library_module(), "kernel32.dll", "WriteFile",
                    reinterpret_cast<const void*>(&short_write_file));
    real_write_file = hook.original<decltype(&WriteFile)>();
    SetLastError(12345);
    EXPECT_EQ(library().Sleep(1), 0);
    EXPECT_EQ(GetLastError(), 12345u);
  }
  library().Sleep(2);
  const Trace lines = read_trace(path);
  EXPECT_EQ(lines.header, kTraceHeader);
  ASSERT_EQ(lines.calls.size(), 3u) << calls_of(lines);
  EXPECT_EQ(lines.calls[0].call(), "Sleep\t0\t0\t");
  EXPECT_NE(malformed(lines.calls[1]), "") << "the torn line: " << lines.calls[1].text;
  EXPECT_EQ(lines.calls[1].field(kArguments), "1");
  EXPECT_EQ(lines.calls[2].call(), "Sleep\t2\t0\t");
  EXPECT_EQ(malformed(lines.calls[2]), "");
}

namespace {

// Calls from several threads at once, each with its own argument; every line must be
// whole and carry its own thread's argument.
std::vector<std::string> call_from_threads(int threads) {
  std::vector<std::string> names;
  for (int i = 0; i < threads; ++i) names.push_back("THREAD" + number(i) + std::string(150, 'T'));
  std::vector<std::thread> running;
  for (const std::string& name : names)
    running.emplace_back([&name] {
      for (int call = 0; call < kCallsPerThread; ++call) library().GetCacheDir(name.c_str());
    });
  for (std::thread& thread : running) thread.join();
  return names;
}

void expect_lines_of(const std::vector<TraceLine>& lines, const std::vector<std::string>& names,
                     std::size_t processes) {
  std::set<std::string> seen_processes;
  std::set<std::string> seen_threads;
  for (const TraceLine& line : lines) {
    seen_processes.insert(line.field(kProcess));
    seen_threads.insert(line.field(kProcess) + "/" + line.field(kThread));
    EXPECT_EQ(line.field(kExport), "GetCacheDir");
    const bool known = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return line.field(kArguments) == "\"" + name + "\"";
    });
    EXPECT_TRUE(known) << line.field(kArguments);
  }
  EXPECT_EQ(seen_processes.size(), processes);
  EXPECT_EQ(seen_threads.size(), processes * names.size());
  EXPECT_EQ(lines.size(), processes * names.size() * kCallsPerThread);
}

}  // namespace

TEST(Trace, LinesOfThreadsWritingAtOnceStayWhole) {
  ScratchDirectory trace_files;
  const std::string path = trace_files.file("trace.log");
  std::vector<std::string> names;
  {
    ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, path.c_str());
    names = call_from_threads(4);
  }
  expect_lines_of(trace_lines(path), names, 1);
  // Whoever writes first into the new file writes the header, whichever thread made it.
  EXPECT_EQ(read_file(path)->find(kTraceHeader), 0u);
  EXPECT_EQ(read_trace(path).comments, std::vector<std::string>{});
}

TEST(Trace, LinesOfProcessesWritingAtOnceStayWhole) {
  constexpr int kWriters = 3;
  ScratchDirectory trace_files;
  const std::string path = trace_files.file("trace.log");
  std::vector<PROCESS_INFORMATION> writers;
  {
    ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, path.c_str());
    std::string command = child_command(kWriterMode);
    for (int i = 0; i < kWriters; ++i) {
      STARTUPINFOA startup{};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION process{};
      ASSERT_TRUE(start_process(command, false, 0, nullptr, startup, process));
      writers.push_back(process);
    }
    // This process writes too, meanwhile: lines of four processes at once.
    call_from_threads(2);
  }
  for (PROCESS_INFORMATION& process : writers) {
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) names.push_back("THREAD" + number(i) + std::string(150, 'T'));
  expect_lines_of(trace_lines(path), names, kWriters + 1);
  EXPECT_EQ(read_trace(path).header, kTraceHeader);
  EXPECT_EQ(read_trace(path).comments, std::vector<std::string>{});
}

namespace {

std::string user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buffer(size);
  GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  char* text = nullptr;
  if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return "<no user>";
  std::string sid = text;
  LocalFree(text);
  return sid;
}

// What the library asks of CreateFileW: the owner and access list it gives a file it
// makes, in the platform's own notation, and what a pipe's server could do as the
// writer, should the path reach one (every open: identify, never act as). Wine keeps
// no access list of its own on a file (it answers one derived from the Unix mode), so
// the request is what can be checked here.
constexpr DWORD kIdentificationOnly = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
struct CreateRequest {
  std::string path;
  std::string security;
  DWORD disposition;
  DWORD quality_of_service = kIdentificationOnly;
  bool operator==(const CreateRequest&) const = default;
};
std::ostream& operator<<(std::ostream& out, const CreateRequest& request) {
  return out << request.path << " " << request.security << " " << request.disposition << " "
             << request.quality_of_service;
}
std::vector<CreateRequest> create_requests;
decltype(&CreateFileW) real_create_file = nullptr;
// Runs before a request to make a new file reaches the platform: another writer's turn.
std::function<void()> before_making;

HANDLE WINAPI recording_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                    DWORD disposition, DWORD flags, HANDLE template_file) {
  std::string list = "<none>";
  char* text = nullptr;
  if (attributes && attributes->lpSecurityDescriptor &&
      ConvertSecurityDescriptorToStringSecurityDescriptorA(
          attributes->lpSecurityDescriptor, SDDL_REVISION_1,
          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    list = text;
    LocalFree(text);
  }
  create_requests.push_back({ulvane::to_ansi(std::wstring_view(path)), list, disposition,
                             flags & (SECURITY_SQOS_PRESENT | SECURITY_VALID_SQOS_FLAGS)});
  if (disposition == CREATE_NEW && before_making) before_making();
  return real_create_file(path, access, share, attributes, disposition, flags, template_file);
}

// Calls Sleep(0) and Sleep(1) traced into path, recording what the library asks of
// CreateFileW.
void trace_two_calls(const std::string& path) {
  create_requests.clear();
  ImportHook hook(library_module(), "kernel32.dll", "CreateFileW",
                  reinterpret_cast<const void*>(&recording_create_file));
  real_create_file = hook.original<decltype(&CreateFileW)>();
  ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, path.c_str());
  library().Sleep(0);
  library().Sleep(1);
}

}  // namespace

// A trace holds arguments verbatim, passwords included: the file it makes gives full
// access to the calling user and to Administrators, and inherits nothing else; it is
// the user's own by name (an elevated administrator's would otherwise belong to
// Administrators, which no later line accepts). It is made new, never over another;
// the access list goes with that request only.
TEST(Trace, ItsFileIsForItsOwnerAndAdministratorsOnly) {
  ScratchDirectory trace_files;
  const std::string path = trace_files.file("trace.log");
  trace_two_calls(path);
  const std::string owner_only = "O:" + user_sid() + "D:P(A;;FA;;;" + user_sid() + ")(A;;FA;;;BA)";
  const std::vector<CreateRequest> expected = {
      {path, "<none>", OPEN_EXISTING}, {path, owner_only, CREATE_NEW}, {path, "<none>", OPEN_EXISTING}};
  EXPECT_EQ(create_requests, expected);
  EXPECT_EQ(calls_of(read_trace(path)), "Sleep\t0\t0\t\nSleep\t1\t0\t\n");
}

// Another writer makes the file between the library's look and its making: the file
// is theirs, used as any file that was there, after their header and line.
TEST(Trace, AFileAnotherWriterMakesFirstIsAppendedTo) {
  ScratchDirectory trace_files;
  const std::string path = trace_files.file("trace.log");
  const std::string theirs = std::string(kTraceHeader) + "\r\n" + kOtherWritersLine;
  before_making = [&] { trace_files.write("trace.log", theirs); };
  trace_two_calls(path);
  before_making = nullptr;
  const std::vector<CreateRequest> expected = {
      {path, "<none>", OPEN_EXISTING},
      {path, "O:" + user_sid() + "D:P(A;;FA;;;" + user_sid() + ")(A;;FA;;;BA)", CREATE_NEW},
      {path, "<none>", OPEN_EXISTING}};
  EXPECT_EQ(create_requests, expected);
  EXPECT_EQ(read_file(path)->substr(0, theirs.size()), theirs);
  EXPECT_EQ(calls_of(read_trace(path)), "Sleep\t9\t0\t\nSleep\t0\t0\t\nSleep\t1\t0\t\n");
}

// A host may read the thread's last error after a call: looking the variable up and
// writing the line leave it as the call's own work left it (Sleep's work sets none).
TEST(Trace, LeavesTheThreadsLastErrorAlone) {
  ScratchDirectory trace_files;
  const std::string paths[] = {"", trace_files.file("trace.log")};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path.empty() ? "unset" : path);
    ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, path.empty() ? nullptr : path.c_str());
    SetLastError(12345);
    library().Sleep(0);
    EXPECT_EQ(GetLastError(), 12345u);
  }
  EXPECT_EQ(trace_lines(trace_files.file("trace.log")).size(), 1u);
}

namespace {

using ulvane::TraceFileProblem;

// The rule the library's own check (the code the DLL runs, linked here) names for path.
TraceFileProblem refusal(const std::string& path) {
  return ulvane::check_trace_file(ulvane::to_wide(path)).problem;
}

// Sleep(0) through the DLL, traced into path.
void traced_sleep(const std::string& path, int milliseconds = 0) {
  ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, path.c_str());
  EXPECT_EQ(library().Sleep(milliseconds), 0);
}

std::string short_path(const std::string& path) {
  char buffer[MAX_PATH] = "";
  const DWORD length = GetShortPathNameA(path.c_str(), buffer, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::string(buffer, length) : path;
}

}  // namespace

// A path is refused by its text alone, before anything is opened, when it names a
// device (its namespace, or a device's name in its last part, whatever the extension)
// or a file's stream: nothing is made or written wherever it would have led. Other
// spellings of a file on a drive are that file.
TEST(Trace, RefusesPathsThatNameNoPlainFile) {
  ScratchDirectory dir;
  const std::string file = dir.file("trace.log");
  struct Row {
    std::string path;
    TraceFileProblem problem;
  };
  const Row rows[] = {
      {"\\\\.\\" + file, TraceFileProblem::kDevicePath},
      {"//./" + file, TraceFileProblem::kDevicePath},
      {"//?/" + file, TraceFileProblem::kDevicePath},
      {"\\??\\" + file, TraceFileProblem::kDevicePath},
      {"\\\\.\\C:", TraceFileProblem::kDevicePath},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\trace.log", TraceFileProblem::kDevicePath},
      {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\trace.log", TraceFileProblem::kDevicePath},
      {"\\\\\\trace.log", TraceFileProblem::kDevicePath},
      {"NUL", TraceFileProblem::kDeviceName},
      {dir.file("con.txt"), TraceFileProblem::kDeviceName},
      {dir.file("nul"), TraceFileProblem::kDeviceName},
      {dir.file("Lpt1.trace.log"), TraceFileProblem::kDeviceName},
      {dir.file("CONOUT$"), TraceFileProblem::kDeviceName},
      {dir.file("com9 .log"), TraceFileProblem::kDeviceName},
      {dir.file("aux:"), TraceFileProblem::kDeviceName},
      {"\\\\?\\" + dir.file("prn.log"), TraceFileProblem::kDeviceName},
      {file + ":hidden", TraceFileProblem::kNamedStream},
      {file + "::$DATA", TraceFileProblem::kNamedStream},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(refusal(row.path), row.problem);
    traced_sleep(row.path);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
  }
  struct Spelling {
    std::string path;
    std::string file;  // the name in dir that takes the line
  };
  const Spelling spellings[] = {
      {"\\\\?\\" + file, "trace.log"},
      {dir.path() + "/trace.log", "trace.log"},
      {dir.file("sub\\..\\trace.log"), "trace.log"},
      {dir.file("TRACE.LOG"), "trace.log"},
      {short_path(dir.path()) + "\\trace.log", "trace.log"},
      {dir.file("console.log"), "console.log"},
      {dir.file("com10.log"), "com10.log"},
  };
  std::size_t lines = 0;
  for (const Spelling& spelling : spellings) {
    SCOPED_TRACE(spelling.path);
    EXPECT_EQ(refusal(spelling.path), TraceFileProblem::kNone);
    traced_sleep(spelling.path);
    const std::size_t before = spelling.file == "trace.log" ? lines++ : 0;
    const std::vector<TraceLine> written = read_trace(dir.file(spelling.file)).calls;
    EXPECT_EQ(written.size(), before + 1);
  }
}

// A path that reaches a pipe is refused before anything is opened: a server waiting
// for a client never sees the trace connect, whichever spelling leads there (the
// device namespace, the object namespace, a share's pipes).
TEST(Trace, NeverConnectsToAPipe) {
  const std::string name = "ulvane-trace-test-" + number(GetCurrentProcessId());
  const std::string local = "\\\\.\\pipe\\" + name;
  const ulvane::FileHandle server(CreateNamedPipeA(local.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                   PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server) << "error " << GetLastError();
  const ulvane::KernelObject connected(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED waiting{};
  waiting.hEvent = connected.get();
  ASSERT_FALSE(ConnectNamedPipe(server.get(), &waiting));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  const std::string paths[] = {
      local,
      "//./pipe/" + name,
      "\\\\?\\pipe\\" + name,
      "\\\\?\\GLOBALROOT\\Device\\NamedPipe\\" + name,
      "\\??\\pipe\\" + name,
      "\\\\localhost\\pipe\\" + name,
      "\\\\127.0.0.1\\PIPE\\" + name,
      "\\\\?\\UNC\\localhost\\pipe\\" + name,
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(refusal(path), TraceFileProblem::kDevicePath);
    traced_sleep(path);
    EXPECT_EQ(WaitForSingleObject(connected.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "it connected";
  }
  // The server does take a client that comes.
  const ulvane::FileHandle client(
      CreateFileA(local.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(client);
  EXPECT_EQ(WaitForSingleObject(connected.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
}

namespace {

// What the platform answers the library's own code (linked here) about the calling
// account's token.
bool answered_elevated = false;
bool answered_system = false;
decltype(&GetTokenInformation) real_get_token_information = nullptr;

BOOL WINAPI account_answering_get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind,
                                                    void* information, DWORD size, DWORD* needed) {
  if (kind == TokenElevation) {
    *needed = sizeof(TOKEN_ELEVATION);
    if (size < *needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    static_cast<TOKEN_ELEVATION*>(information)->TokenIsElevated = answered_elevated;
    return TRUE;
  }
  if (kind == TokenUser && answered_system) {
    *needed = sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE;
    if (size < *needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    auto* user = static_cast<TOKEN_USER*>(information);
    DWORD sid_size = SECURITY_MAX_SID_SIZE;
    user->User.Attributes = 0;
    user->User.Sid = user + 1;
    return CreateWellKnownSid(WinLocalSystemSid, nullptr, user->User.Sid, &sid_size);
  }
  return real_get_token_information(token, kind, information, size, needed);
}

BOOL WINAPI refusing_open_thread_token(HANDLE, DWORD, BOOL, PHANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

}  // namespace

// Opening a file on a share lets the share's server act with the opener's rights: a
// process that runs elevated or as SYSTEM never traces to a share, whatever it is
// named by; an ordinary user's process may (the share here is nowhere, so it then
// fails to open).
TEST(Trace, OnlyAnOrdinaryUserTracesToAShare) {
  struct Row {
    const char* label;
    bool elevated;
    bool system;
  };
  const Row rows[] = {
      {"an ordinary user", false, false}, {"elevated", true, false}, {"the system", false, true}};
  const std::string paths[] = {"\\\\ulvane-no-such-server\\share\\trace.log",
                               "\\\\?\\UNC\\ulvane-no-such-server\\share\\trace.log"};
  ImportHook hook(GetModuleHandleA(nullptr), "advapi32.dll", "GetTokenInformation",
                  reinterpret_cast<const void*>(&account_answering_get_token_information));
  real_get_token_information = hook.original<decltype(&GetTokenInformation)>();
  for (const Row& row : rows) {
    answered_elevated = row.elevated;
    answered_system = row.system;
    for (const std::string& path : paths) {
      SCOPED_TRACE(std::string(row.label) + ": " + path);
      const TraceFileProblem problem = refusal(path);
      if (row.elevated || row.system) {
        EXPECT_EQ(problem, TraceFileProblem::kNetworkPath);
      } else {
        EXPECT_NE(problem, TraceFileProblem::kNetworkPath);
        EXPECT_NE(problem, TraceFileProblem::kNone);
      }
    }
  }
  // A thread token that does not open (for another reason than there being none) could
  // be anyone's: as if elevated.
  answered_elevated = answered_system = false;
  ImportHook thread_hook(GetModuleHandleA(nullptr), "advapi32.dll", "OpenThreadToken",
                         reinterpret_cast<const void*>(&refusing_open_thread_token));
  EXPECT_EQ(refusal(paths[0]), TraceFileProblem::kNetworkPath);
}

// A link on the way, a folder's or the file's own, is refused whether the file is
// there or would be made, and nothing is written or made where it leads. (Links made
// on the Unix side: Wine makes neither a junction nor a symbolic link that opens; it
// shows a linked folder as a reparse point, a linked file as a plain file, and gives
// the final path of either as the place it leads to.)
TEST(Trace, RefusesAPathThroughALink) {
  ScratchDirectory dir;
  const std::string header = std::string(kTraceHeader) + "\r\n";
  ASSERT_TRUE(CreateDirectoryA(dir.file("real").c_str(), nullptr));
  const std::string real = dir.write("real\\trace.log", header);
  const UnixLink folder(dir.file("real"), dir.file("linked"));
  const UnixLink file(real, dir.file("link.log"));
  if (!folder.made() || !file.made()) GTEST_SKIP() << "links are made here through Wine's Unix side";
  const std::string paths[] = {dir.file("linked\\trace.log"), dir.file("linked\\new.log"),
                               dir.file("link.log"), dir.file("linked\\..\\linked\\trace.log")};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(refusal(path), TraceFileProblem::kLinkOnPath);
    traced_sleep(path);
    EXPECT_EQ(read_file(real), header);
    EXPECT_EQ(names_in(dir.file("real")), std::set<std::string>{"trace.log"});
  }
  // By its own path it is a trace like any other.
  traced_sleep(real);
  EXPECT_EQ(calls_of(read_trace(real)), "Sleep\t0\t0\t\n");
}

namespace {

// The platform refuses to tell the attributes of a folder whose name ends so, with
// this error, as it does a folder whose access list denies reading them.
constexpr const wchar_t* kUnlookedFolder = L"\\unlooked";
DWORD unlooked_error = ERROR_ACCESS_DENIED;
decltype(&GetFileAttributesW) real_attributes_of_folders = nullptr;

DWORD WINAPI refusing_get_file_attributes(LPCWSTR path) {
  const std::wstring_view name(path);
  const std::wstring_view end(kUnlookedFolder);
  if (name.size() >= end.size() && name.substr(name.size() - end.size()) == end) {
    SetLastError(unlooked_error);
    return INVALID_FILE_ATTRIBUTES;
  }
  return real_attributes_of_folders(path);
}

}  // namespace

// A folder on the way whose attributes cannot be read could be a link: the path is
// refused with the reason, nothing is made there, and the call returns what it does
// untraced. (Wine keeps no access list that denies this; the platform's answer is
// given here instead.)
TEST(Trace, RefusesAPathThroughAFolderItCannotLookAt) {
  ScratchDirectory dir;
  ASSERT_TRUE(CreateDirectoryA(dir.file("unlooked").c_str(), nullptr));
  const std::string path = dir.file("unlooked\\trace.log");
  for (const DWORD error : {DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_NOT_READY)}) {
    SCOPED_TRACE(error);
    unlooked_error = error;
    ImportHook own_hook(GetModuleHandleA(nullptr), "kernel32.dll", "GetFileAttributesW",
                        reinterpret_cast<const void*>(&refusing_get_file_attributes));
    ImportHook library_hook(library_module(), "kernel32.dll", "GetFileAttributesW",
                            reinterpret_cast<const void*>(&refusing_get_file_attributes));
    real_attributes_of_folders = library_hook.original<decltype(&GetFileAttributesW)>();
    const ulvane::TraceFileCheck check = ulvane::check_trace_file(ulvane::to_wide(path));
    EXPECT_EQ(check.problem, TraceFileProblem::kCannotLook);
    EXPECT_EQ(check.error, error);
    traced_sleep(path);
    EXPECT_EQ(names_in(dir.file("unlooked")), std::set<std::string>{});
  }
  // Looked at, it is a trace like any other.
  traced_sleep(path);
  EXPECT_EQ(calls_of(read_trace(path)), "Sleep\t0\t0\t\n");
}

// In a Windows Installer action run as SYSTEM, the trace file that the installing
// user's own actions made is accepted by its owner, that user, while the action names
// them (TraceOwnerScope), and a file made meanwhile gives them access too. No other
// account's file is accepted, nor a text that is no SID (or a group's abbreviation)
// put in the access list.
TEST(Trace, AcceptsTheInstallingUsersFileWhileAnActionNamesThem) {
  constexpr const char* kInstallingUser = "S-1-5-21-1-2-3-1001";
  const std::string header = std::string(kTraceHeader) + "\r\n";
  ScratchDirectory dir;
  const std::string theirs = dir.write("theirs.log", header);
  struct Row {
    const char* label;
    std::optional<std::string> named;  // the account the action names; nullopt: none
    TraceFileProblem problem;          // for the file of owner
    std::string access_list_beyond;    // what a new file's list adds to the caller's and Administrators'
    const char* owner = kInstallingUser;
  };
  const Row rows[] = {
      {"no action", std::nullopt, TraceFileProblem::kForeignOwner, ""},
      {"the installing user", kInstallingUser, TraceFileProblem::kNone,
       std::string("(A;;FA;;;") + kInstallingUser + ")"},
      {"another user", "S-1-5-21-1-2-3-1002", TraceFileProblem::kForeignOwner,
       "(A;;FA;;;S-1-5-21-1-2-3-1002)"},
      {"the caller itself", user_sid(), TraceFileProblem::kForeignOwner, ""},
      {"no SID", std::string(kInstallingUser) + ")(A;;FA;;;WD", TraceFileProblem::kForeignOwner, ""},
      {"Administrators, abbreviated", "BA", TraceFileProblem::kForeignOwner, "", "BA"},
      {"nobody", "", TraceFileProblem::kForeignOwner, ""},
  };
  const HMODULE self = GetModuleHandleA(nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::optional<ulvane::TraceOwnerScope> scope;
    if (row.named) scope.emplace(*row.named);
    {
      const AnsweredOwner owner_hook(self, row.owner);
      EXPECT_EQ(refusal(theirs), row.problem);
    }
    create_requests.clear();
    const std::string made = dir.file(std::string(row.label) + ".log");
    {
      ImportHook create_hook(self, "kernel32.dll", "CreateFileW",
                             reinterpret_cast<const void*>(&recording_create_file));
      real_create_file = create_hook.original<decltype(&CreateFileW)>();
      EXPECT_EQ(refusal(made), TraceFileProblem::kNone);
    }
    const std::string expected =
        "O:" + user_sid() + "D:P(A;;FA;;;" + user_sid() + ")(A;;FA;;;BA)" + row.access_list_beyond;
    EXPECT_EQ(create_requests.size() > 1 ? create_requests[1] : CreateRequest{},
              (CreateRequest{made, expected, CREATE_NEW}));
  }
  {
    const ulvane::TraceOwnerScope scope(kInstallingUser);
    const AnsweredOwner owner_hook(self, kInstallingUser);
    ulvane::append_trace_line(ulvane::to_wide(theirs), kOtherWritersLine);
  }
  EXPECT_EQ(read_file(theirs), header + kOtherWritersLine);
}

namespace {

// How often the library looks at a folder's attributes: for each folder on the path in
// every full check of a trace path (is it a link?), never for a line to a file it has
// checked.
int folder_looks = 0;
decltype(&GetFileAttributesW) real_get_file_attributes = nullptr;

DWORD WINAPI counting_get_file_attributes(LPCWSTR path) {
  ++folder_looks;
  return real_get_file_attributes(path);
}

}  // namespace

// The first line to a path checks it in full, and the file is kept open; a later one
// checks only that the path still names that file, one plain file under one name,
// with the header (read under the lock as ever). Whatever happened to the path between
// two lines, the second goes where a full check sends it: a file put in its place, or
// reached through a link put on the path, is another file, checked in full. The file
// itself cannot be moved or deleted meanwhile: the platform says it is in use.
TEST(Trace, ALaterLineGoesWhereAFullCheckWould) {
  const std::string header = std::string(kTraceHeader) + "\r\n";
  struct Row {
    const char* label;
    // Changes the folder "logs" that holds the trace (dir.file("logs\\trace.log"))
    // between the two lines; false when it cannot here.
    std::function<bool(const ScratchDirectory& dir, std::optional<UnixLink>& link)> change;
    bool written;                 // the second line lands in logs\trace.log
    bool checked;                 // in a full check
    const char* owner = nullptr;  // the owner the platform answers at the second line
  };
  // Its folder moved aside (Wine moves a folder that holds an open file), a new one in
  // its place.
  const auto put_folder_aside = [](const ScratchDirectory& dir) {
    return MoveFileA(dir.file("logs").c_str(), dir.file("old logs").c_str()) &&
           CreateDirectoryA(dir.file("logs").c_str(), nullptr);
  };
  const Row rows[] = {
      {"nothing", [](auto&, auto&) { return true; }, true, false},
      {"moved away: refused, it is in use",
       [](const ScratchDirectory& dir, auto&) {
         return !MoveFileA(dir.file("logs\\trace.log").c_str(), dir.file("old.log").c_str()) &&
                GetLastError() == ERROR_SHARING_VIOLATION;
       },
       true, false},
      {"deleted: refused, it is in use",
       [](const ScratchDirectory& dir, auto&) {
         return !DeleteFileA(dir.file("logs\\trace.log").c_str()) &&
                GetLastError() == ERROR_SHARING_VIOLATION;
       },
       true, false},
      {"its folder put aside, another trace in its place",
       [&](const ScratchDirectory& dir, auto&) {
         return put_folder_aside(dir) && !dir.write("logs\\trace.log", header).empty();
       },
       true, true},
      {"its folder put aside, another account's trace in its place",
       [&](const ScratchDirectory& dir, auto&) {
         return put_folder_aside(dir) && !dir.write("logs\\trace.log", header).empty();
       },
       false, true, "S-1-5-21-1-2-3-1001"},
      {"a second name given to it",
       [](const ScratchDirectory& dir, auto&) {
         return CreateHardLinkA(dir.file("second.log").c_str(), dir.file("logs\\trace.log").c_str(), nullptr);
       },
       false, true},
      {"its header overwritten",
       [](const ScratchDirectory& dir, auto&) {
         const ulvane::FileHandle file(CreateFileA(dir.file("logs\\trace.log").c_str(), GENERIC_WRITE,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                   0, nullptr));
         DWORD written = 0;
         return file && WriteFile(file.get(), "X", 1, &written, nullptr);
       },
       false, false},
      {"its folder put aside, a link to another trace's folder in its place",
       [&](const ScratchDirectory& dir, std::optional<UnixLink>& link) {
         if (!MoveFileA(dir.file("logs").c_str(), dir.file("old logs").c_str()) ||
             !CreateDirectoryA(dir.file("other").c_str(), nullptr))
           return false;
         dir.write("other\\trace.log", header);
         link.emplace(dir.file("other"), dir.file("logs"));
         return link->made();
       },
       false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScratchDirectory dir;
    ASSERT_TRUE(CreateDirectoryA(dir.file("logs").c_str(), nullptr));
    const std::string path = dir.file("logs\\trace.log");
    traced_sleep(path, 0);
    ASSERT_EQ(calls_of(read_trace(path)), "Sleep\t0\t0\t\n");
    std::optional<UnixLink> link;
    if (!row.change(dir, link)) {
      std::printf("[ SKIPPED  ] %s: cannot be made here\n", row.label);
      continue;
    }
    const std::string before = read_file(path).value_or("<none>");
    folder_looks = 0;
    {
      ImportHook attributes_hook(library_module(), "kernel32.dll", "GetFileAttributesW",
                                 reinterpret_cast<const void*>(&counting_get_file_attributes));
      real_get_file_attributes = attributes_hook.original<decltype(&GetFileAttributesW)>();
      std::optional<AnsweredOwner> owner_hook;
      if (row.owner) owner_hook.emplace(library_module(), row.owner);
      traced_sleep(path, 1);
    }
    EXPECT_EQ(folder_looks > 0, row.checked) << folder_looks;
    const std::string after = read_file(path).value_or("<none>");
    if (!row.written) {
      EXPECT_EQ(after, before);
      continue;
    }
    const std::vector<TraceLine> lines = read_trace(path).calls;
    EXPECT_EQ(lines.empty() ? "<no line>" : lines.back().call(), "Sleep\t1\t0\t");
  }
}

// Between lines the file stays open, shared for reading and writing: a program beside
// it reads and writes it as before, and is told it is in use when it would delete it,
// until the trace is turned off (the next call, untraced, lets the file go).
TEST(Trace, TheFileIsLetGoOnceTheTraceIsTurnedOff) {
  ScratchDirectory dir;
  const std::string path = dir.file("trace.log");
  traced_sleep(path);
  EXPECT_TRUE(ulvane::FileHandle(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                             nullptr)));
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(library().Sleep(0), 0);
  EXPECT_TRUE(DeleteFileA(path.c_str())) << GetLastError();
}

namespace {

// Another process that can open the trace file: it holds the byte the library's
// writers lock (arguments: the file, then the events it sets once it holds it and
// waits for before it lets go).
int hold_trace_lock(const std::vector<std::string>& arguments) {
  const ulvane::FileHandle file(CreateFileA(arguments.at(0).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  OVERLAPPED at{};
  at.OffsetHigh = ulvane::kTraceLockOffsetHigh;
  if (!file || !LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return 2;
  const ulvane::KernelObject held(OpenEventA(EVENT_MODIFY_STATE, FALSE, arguments.at(1).c_str()));
  const ulvane::KernelObject done(OpenEventA(SYNCHRONIZE, FALSE, arguments.at(2).c_str()));
  if (!held || !done || !SetEvent(held.get())) return 3;
  const DWORD waited = WaitForSingleObject(done.get(), 120000);
  UnlockFileEx(file.get(), 0, 1, 0, &at);
  return waited == WAIT_OBJECT_0 ? 0 : 4;
}

// A child of this program in kLockHolderMode, holding path's lock while it lives.
class LockHolder {
public:
  explicit LockHolder(const std::string& path) {
    const std::string stem = "ulvane-trace-test-" + number(GetCurrentProcessId()) + "-" + number(++made_);
    held_.reset(CreateEventA(nullptr, TRUE, FALSE, (stem + "-held").c_str()));
    done_.reset(CreateEventA(nullptr, TRUE, FALSE, (stem + "-done").c_str()));
    std::string command = child_command(kLockHolderMode, {path, stem + "-held", stem + "-done"});
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    if (!held_ || !done_ || !start_process(command, false, 0, nullptr, startup, process_)) return;
    const HANDLE either[] = {held_.get(), process_.hProcess};
    holding_ = WaitForMultipleObjects(2, either, FALSE, 120000) == WAIT_OBJECT_0;
  }
  ~LockHolder() {
    if (!process_.hProcess) return;
    if (done_) SetEvent(done_.get());
    WaitForSingleObject(process_.hProcess, 120000);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holding() const { return holding_; }

  // Lets go and ends; its exit status.
  DWORD let_go() {
    SetEvent(done_.get());
    DWORD status = 1;
    if (WaitForSingleObject(process_.hProcess, 120000) == WAIT_OBJECT_0)
      GetExitCodeProcess(process_.hProcess, &status);
    return status;
  }

private:
  static inline int made_ = 0;
  ulvane::KernelObject held_;
  ulvane::KernelObject done_;
  PROCESS_INFORMATION process_{};
  bool holding_ = false;
};

}  // namespace

// Anyone who can open the trace file can take its lock and keep it. The library waits
// for it a while only: the call returns its own result, its line is dropped, and the
// next line written there comes after a note of how many were, whether the file was
// kept open from an earlier line or is met for the first time.
TEST(Trace, ALockHeldElsewhereDropsTheLinesAndCountsThem) {
  const std::string header = std::string(kTraceHeader) + "\r\n";
  struct Row {
    const char* label;
    bool earlier_line;  // else the file is only made, with its header
    const char* calls;  // calls_of the file at the end
  };
  const Row rows[] = {
      {"kept from an earlier line", true, "Sleep\t0\t0\t\nSleep\t3\t0\t\n"},
      {"met for the first time", false, "Sleep\t3\t0\t\n"},
  };
  const std::string note = "# process " + number(GetCurrentProcessId()) +
                           " dropped 2 lines: another writer held the file's lock for over a second";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScratchDirectory dir;
    const std::string path = dir.file("trace.log");
    if (row.earlier_line)
      traced_sleep(path, 0);
    else
      dir.write("trace.log", header);
    const std::string before = read_file(path).value_or("<none>");
    LockHolder holder(path);
    ASSERT_TRUE(holder.holding());
    {
      ScopedEnvironment trace(ULVANE_TRACE_VARIABLE, path.c_str());
      SetLastError(12345);
      EXPECT_EQ(library().Sleep(1), 0);
      EXPECT_EQ(GetLastError(), 12345u);
      EXPECT_STREQ(library().GetCacheDir(nullptr), "");
    }
    const ulvane::TraceFileCheck check = ulvane::check_trace_file(ulvane::to_wide(path));
    EXPECT_EQ(check.problem, TraceFileProblem::kCannotLock);
    EXPECT_EQ(check.error, DWORD(ERROR_LOCK_VIOLATION));
    EXPECT_EQ(read_file(path).value_or("<none>"), before);
    EXPECT_EQ(holder.let_go(), 0u);
    traced_sleep(path, 3);
    const Trace trace = read_trace(path);
    EXPECT_EQ(trace.header, kTraceHeader);
    EXPECT_EQ(calls_of(trace), row.calls);
    EXPECT_EQ(trace.comments, std::vector<std::string>{note});
    // Right before the line that follows the gap.
    const std::string text = read_file(path).value_or("");
    EXPECT_LT(text.find(note), text.find("\tSleep\t3\t"));
  }
}

int main(int argc, char** argv) {
  // A writer of the process test: two threads' calls into the trace it inherits.
  return run_child_or_tests(argc, argv,
                            {{kWriterMode,
                              [](const std::vector<std::string>&) {
                                call_from_threads(2);
                                return 0;
                              }},
                             {kLockHolderMode, hold_trace_lock}});
}

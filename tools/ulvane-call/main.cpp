// ulvane-call: loads Ulvane.dll as an installer does and calls one export by name,
// or checks a machine where an install fails. Scripts rely on its exit status:
// 0 done, 1 the export reported its failure (or Call's answer differed from --expect,
// or a doctor check failed), 2 a usage error or a DLL that does not load.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/full_path.h"
#include "common/names.h"
#include "common/owner.h"
#include "common/system_message.h"
#include "doctor.h"
#include "ulvane.h"

namespace {

// Exit statuses: 1 when the export reported its failure or the answer differed from --expect, 2
// for usage errors and a DLL that does not load; 0 is returned as a literal.
constexpr int kFailureValue = 1;
constexpr int kUsageError = 2;
// A text argument equal to this whole word becomes a null pointer; kExpect is accepted only right
// after the name Call.
constexpr const char* kNull = "--null";
constexpr const char* kExpect = "--expect";

using Args = std::vector<const char*>;

// The text is printed verbatim on stdout; failed alone turns the exit status into 1.
struct Outcome {
  std::string text;
  bool failed = false;  // the export reported its failure
};

// One row per export: main finds the row by exact name, checks the argument count against arity,
// and only then hands the remaining arguments to call, so each lambda can index a[0] to a[arity-1]
// without checking.
struct Export {
  const char* name;
  const char* arguments;
  std::size_t arity;
  const char* failure;  // how the export reports its failure, as the usage explains it; null: it does not
  Outcome (*call)(const UlvaneApi& api, const Args& args);
};

// Only an exact "--null" becomes null; an empty string or "--NULL" passes through as given.
const char* text(const char* arg) {
  return std::string(arg) == kNull ? nullptr : arg;
}

// Base 0 accepts prefixes: "0x10" reads as 16 and "010" as 8. Empty text or trailing characters
// end the process with status 2, before the DLL is called, because the lambda converts its
// arguments first.
int integer(const char* arg) {
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(arg, &end, 0);
  if (*arg == '\0' || *end != '\0') {
    std::fprintf(stderr, "ulvane-call: '%s' is not an integer\n", arg);
    std::exit(kUsageError);
  }
  // Taken silently, a number past the export's int would become another number.
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    // For example "3000000000" is past INT_MAX (2147483647), so it exits 2 rather than being cut
    // down to some other int.
    std::fprintf(stderr, "ulvane-call: '%s' is out of range (%d to %d)\n", arg, INT_MIN, INT_MAX);
    std::exit(kUsageError);
  }
  return static_cast<int>(value);
}

// A configuration file's path as a command line gives it: a relative one would be taken
// by the profile functions from the Windows folder, not from the current one.
const char* cpf_path(const char* path) {
  // A null from --null and an empty text pass unchecked, so the export itself sees them and
  // reports on them.
  if (path && *path && !ulvane::is_full_path(path)) {
    std::fprintf(
        stderr, "ulvane-call: '%s' is not a full path: name the configuration file from its drive or share\n",
        path);
    std::exit(kUsageError);
  }
  return path;
}

// Failed when the result equals failure_value: UpdateCpf returning 0 gives text "0" and failed
// true. With no failure value, nullopt never equals an int, so Sleep never fails.
Outcome number(int value, std::optional<int> failure_value = std::nullopt) {
  return {std::to_string(value), failure_value == value};
}

// failed starts false; Call's lambda then sets it from the recorded failure.
Outcome answer(const char* value) {
  return {value};
}

// A lookup's empty text is its failure only where the library recorded one: a value
// stored empty is an answer.
Outcome lookup(const UlvaneApi& api, const char* value) {
  Outcome outcome{value};
  // Testing the first character tests for a non-empty recorded message; if the DLL has no
  // GetLastFailure, an empty text is taken as an answer, never as a failure.
  outcome.failed = outcome.text.empty() && api.GetLastFailure && *api.GetLastFailure();
  return outcome;
}

// The order here is the order the usage lists; names are unique, so the lookup in main finds at
// most one row.
const Export kExports[] = {
    {"UpdateCpf", "CPF_PATH", 1, "returns 0",
     [](const UlvaneApi& api, const Args& a) { return number(api.UpdateCpf(cpf_path(text(a[0]))), 0); }},
    {"GetCachePort", "CONFIG", 1, "returns -1",
     [](const UlvaneApi& api, const Args& a) { return number(api.GetCachePort(text(a[0])), -1); }},
    {"GetCacheCpf", "CONFIG", 1, "fails (returns \"\")",
     [](const UlvaneApi& api, const Args& a) { return lookup(api, api.GetCacheCpf(text(a[0]))); }},
    {"GetCacheDir", "CONFIG", 1, "fails (returns \"\")",
     [](const UlvaneApi& api, const Args& a) { return lookup(api, api.GetCacheDir(text(a[0]))); }},
    {"LoadRtn", "FILE HOST PORT NAMESPACE ROUTINE", 5, "returns 0",
     [](const UlvaneApi& api, const Args& a) {
       return number(api.LoadRtn(text(a[0]), text(a[1]), text(a[2]), text(a[3]), text(a[4])), 0);
     }},
    {"Sleep", "MILLISECONDS", 1, nullptr,
     [](const UlvaneApi& api, const Args& a) { return number(api.Sleep(integer(a[0]))); }},
    {"GetCacheConfig", "", 0, "fails (returns \"\")",
     [](const UlvaneApi& api, const Args&) { return lookup(api, api.GetCacheConfig()); }},
    // A failed Call answers with its failure's message, and records it too.
    {"Call", "[--expect TEXT] HOST PORT NAMESPACE EXPRESSION", 4, "fails (answers with the reason)",
     [](const UlvaneApi& api, const Args& a) {
       // Call's answer text may itself be the failure's message, so failed comes only from the
       // recorded failure, never from the text.
       Outcome outcome = answer(api.Call(text(a[0]), text(a[1]), text(a[2]), text(a[3])));
       outcome.failed = api.GetLastFailure && *api.GetLastFailure();
       return outcome;
     }},
    {"LoadFile", "HOST PORT FILE", 3, "returns 0",
     [](const UlvaneApi& api, const Args& a) {
       return number(api.LoadFile(text(a[0]), text(a[1]), text(a[2])), 0);
     }},
    {"RemoveCpf", "CPF_PATH", 1, "returns 0",
     [](const UlvaneApi& api, const Args& a) { return number(api.RemoveCpf(cpf_path(text(a[0]))), 0); }},
};

void print_usage(FILE* to) {
  std::fprintf(to,
               "usage: ulvane-call.exe [--dll PATH] [--trace FILE] EXPORT [ARG...]\n"
               "       ulvane-call.exe [--dll PATH] [--trace FILE] doctor [--host HOST] [--port N]\n"
               "                       [CONFIG]\n"
               "       ulvane-call.exe --help | -h | --version\n"
               "Loads Ulvane.dll (--dll PATH, or else the one beside this program), calls one\n"
               "export with the arguments and prints its result verbatim, then a newline.\n"
               "doctor checks the machine instead, one line per check: the configuration\n"
               "CONFIG (or else the first), and the server at HOST (127.0.0.1) on port N (the\n"
               "configuration's DefaultPort).\n"
               "\n"
               "exports and their arguments:\n");
  for (const Export& e : kExports) {
    std::string line = std::string("  ") + e.name;
    if (*e.arguments) line.append(" ").append(e.arguments);
    // Pads to column 46 with at least one space: "  UpdateCpf CPF_PATH" (20 characters) gets 26
    // spaces, while Call's 53-character line gets just one. Rows whose failure is null get neither
    // padding nor the exit note.
    if (e.failure) line.resize(std::max<std::size_t>(line.size() + 1, 46), ' ');
    if (e.failure) line.append("exit 1 when it ").append(e.failure);
    std::fprintf(to, "%s\n", line.c_str());
  }
  std::fprintf(to,
               "\n"
               "Every argument is text except Sleep's. In place of any text argument, --null\n"
               "passes a null pointer (GetCacheDir --null). UpdateCpf and RemoveCpf take a full\n"
               "path only (C:\\... or \\\\server\\share\\...). RemoveCpf of a file that holds\n"
               "nothing of the product's, or of no file at all, returns 1. Call returns a\n"
               "failure's message where the value would be, and exits with 1 then; Call\n"
               "--expect TEXT exits with 1 too when the answer is not exactly TEXT.\n"
               "\n"
               "When the call failed, the reason (the DLL's GetLastFailure) goes to stderr, for\n"
               "the text exports too: GetCacheDir of an unknown configuration prints the\n"
               "empty text, exits 1 and says why on stderr (an empty text that is no failure,\n"
               "a value stored empty, exits 0). An error the server reports for a line it ran\n"
               "(Call of 1/0, say) is no failure of the call: Call then prints the empty text\n"
               "and exits 0, and only a trace shows the server's error.\n"
               "\n"
               "--trace FILE makes the DLL append one line per export call to FILE: the\n"
               "export, its arguments, its result, how long it took and why it failed (it\n"
               "sets " ULVANE_TRACE_VARIABLE
               "=FILE for this program). A trace holds the arguments\n"
               "verbatim, and an expression passed to Call can carry a password: the file is\n"
               "sensitive. It is meant for diagnosing a failed install; never leave it on by\n"
               "default in a shipped installer. With " ULVANE_TRACE_ARGS_VARIABLE
               "=0 set, every text\n"
               "argument and result is written as its length only, in the failure's message\n"
               "too.\n"
               "\n"
               "exit status: 0 done; 1 the export reported its failure (as listed above),\n"
               "Call's answer differed from --expect, or a doctor check failed; 2 a usage\n"
               "error or a DLL that does not load.\n");
}

// Prints the problem and the full usage to stderr and returns 2, so callers can return its value
// directly.
int usage(const std::string& problem) {
  std::fprintf(stderr, "ulvane-call: %s\n", problem.c_str());
  print_usage(stderr);
  return kUsageError;
}

// The DLL beside this program, as an installer keeps it beside its own files; in the
// unpacked release, where this program sits in bin, the one in the folder above.
std::string default_dll_path() {
  char path[MAX_PATH] = "";
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string self(path, length);
  // The folder keeps its trailing separator; when the path has none, find_last_of gives npos, plus
  // one is 0, and the folder is empty.
  const std::string folder = self.substr(0, self.find_last_of("\\/") + 1);
  const std::string beside = folder + "Ulvane.dll";
  const std::size_t name_at = folder.find_last_of("\\/", folder.size() - 2) + 1;
  // The DLL beside this program wins whenever it exists, and also whenever the folder is not bin,
  // so the folder above is only a fallback.
  if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES ||
      !ulvane::same_name(folder.substr(name_at), "bin\\"))
    return beside;
  const std::string above = folder.substr(0, name_at) + "Ulvane.dll";
  // When neither file exists, the path beside is kept, so the load error names the place the
  // program looks first.
  return GetFileAttributesA(above.c_str()) != INVALID_FILE_ATTRIBUTES ? above : beside;
}

// The file named, by its full path: LoadLibrary would take a relative name through
// the DLL search order and could load another Ulvane.dll than the one named.
std::optional<std::string> full_path(const char* path) {
  // The first call returns the size needed, terminator included. In the second, a length at or
  // above that size means the result did not fit, and it is treated as a failure.
  const DWORD size = GetFullPathNameA(path, 0, nullptr, nullptr);
  if (size == 0) return std::nullopt;
  std::string full(size, '\0');
  const DWORD length = GetFullPathNameA(path, size, full.data(), nullptr);
  if (length == 0 || length >= size) return std::nullopt;
  full.resize(length);
  return full;
}

// Freed on every return, early ones included.
ulvane::Module load_library(const std::string& dll_path) {
  // The Module owns the handle; an empty one is returned after the reason has gone to stderr, and
  // callers exit with 2.
  ulvane::Module dll(LoadLibraryA(dll_path.c_str()));
  if (!dll)
    std::fprintf(stderr, "ulvane-call: cannot load '%s': %s\n", dll_path.c_str(),
                 ulvane::system_reason(GetLastError()).c_str());
  return dll;
}

// A TCP port: decimal digits only, 1 to 65535.
std::optional<int> port_number(const std::string& text) {
  // At most five digits keeps std::stoi from throwing; "65536" passes the digit test but not the
  // range, and so does "0".
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

int doctor(const std::string& dll_path, Args args) {
  ulvane::call::ServerAddress address;
  // --host and --port are read only before CONFIG, in any order; a repeated option overrides the
  // earlier one, and each option is erased with its value.
  while (!args.empty() && (std::string(args[0]) == "--host" || std::string(args[0]) == "--port")) {
    const std::string option = args[0];
    if (option == "--host") {
      if (args.size() < 2 || *args[1] == '\0') return usage("--host needs a host name or address");
      address.host = args[1];
    } else {
      // A missing value and a bad one both leave the port empty, which triggers the usage error
      // below.
      address.port = args.size() < 2 ? std::nullopt : port_number(args[1]);
      if (!address.port)
        return usage("--port needs a port number from 1 to 65535" +
                     (args.size() < 2 ? std::string() : ", not '" + std::string(args[1]) + "'"));
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() > 1) {
    std::fprintf(stderr, "ulvane-call: doctor takes 0 or 1 argument(s) ([CONFIG]), %u given\n",
                 unsigned(args.size()));
    return kUsageError;
  }
  ulvane::Module dll = load_library(dll_path);
  if (!dll) return kUsageError;
  UlvaneApi api;
  // The doctor calls several exports, so it needs every one resolved, unlike a single call, which
  // checks only its own export.
  if (ulvane_resolve(dll.get(), &api) != ULVANE_EXPORT_COUNT) {
    std::fprintf(stderr, "ulvane-call: '%s' lacks some of the exports\n", dll_path.c_str());
    return kUsageError;
  }
  return ulvane::call::run_doctor(dll.get(), api, args.empty() ? nullptr : args[0], address);
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  std::string dll_path = default_dll_path();
  // These options are read only before the export name; a repeated --dll or --trace overrides the
  // earlier one.
  while (!args.empty() && (std::string(args[0]) == "--dll" || std::string(args[0]) == "--trace")) {
    const std::string option = args[0];
    if (option == "--dll") {
      if (args.size() < 2) return usage("--dll needs a path");
      const std::optional<std::string> full = full_path(args[1]);
      if (!full) return usage("--dll needs a path");
      dll_path = *full;
    } else {
      // An empty value would turn the trace off, not write it anywhere.
      if (args.size() < 2 || *args[1] == '\0') return usage("--trace needs a file");
      // Set in this process's environment before the DLL is loaded, so the DLL sees it when it
      // traces.
      SetEnvironmentVariableA(ULVANE_TRACE_VARIABLE, args[1]);
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage("name an export, or doctor");

  const std::string name = args[0];
  args.erase(args.begin());
  if (name == "--help" || name == "-h") {
    print_usage(stdout);
    return 0;
  }
  if (name == "--version") {
    std::printf("ulvane-call %s\n", ULVANE_VERSION);
    return 0;
  }
  if (name == "doctor") return doctor(dll_path, args);
  const Export* chosen = nullptr;
  for (const Export& e : kExports)
    if (name == e.name) chosen = &e;
  if (!chosen) return usage("unknown export '" + name + "'");
  std::optional<std::string> expected;
  // --expect is recognised only as the first argument after the export's name; anywhere else it
  // counts as an ordinary argument.
  if (!args.empty() && std::string(args[0]) == kExpect) {
    if (name != "Call") return usage(std::string(kExpect) + " is for Call only");
    if (args.size() < 2) return usage(std::string(kExpect) + " needs the answer expected");
    expected = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  // Counted before the DLL is loaded, so a usage error never runs the DLL's load-time code.
  if (args.size() != chosen->arity) {
    std::fprintf(stderr, "ulvane-call: %s takes %u argument(s) (%s), %u given\n", chosen->name,
                 unsigned(chosen->arity), chosen->arguments, unsigned(args.size()));
    return kUsageError;
  }

  ulvane::Module dll = load_library(dll_path);
  if (!dll) return kUsageError;
  UlvaneApi api;
  // The count of resolved exports is ignored here: only the chosen export must exist, and
  // GetProcAddress checks it by name next.
  ulvane_resolve(dll.get(), &api);
  if (!GetProcAddress(dll.get(), chosen->name)) {
    std::fprintf(stderr, "ulvane-call: '%s' does not export %s\n", dll_path.c_str(), chosen->name);
    return kUsageError;
  }

  // Binary output: the result is printed byte for byte, CR LF included.
  _setmode(_fileno(stdout), _O_BINARY);
  Outcome outcome = chosen->call(api, args);
  // Read before anything else can call the DLL on this thread.
  const std::string reason = api.GetLastFailure ? api.GetLastFailure() : "";
  // Written byte for byte, even when the text is empty, and always followed by a newline, so
  // scripts can read one line.
  std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // The reason goes to stderr after stdout has been flushed, and it is printed whenever one was
  // recorded, even if the outcome did not count as failed.
  if (!reason.empty()) std::fprintf(stderr, "ulvane-call: %s failed: %s\n", chosen->name, reason.c_str());
  // An exact, case-sensitive comparison: a successful Call whose answer differs still exits 1, and
  // this takes precedence over the export's own status.
  if (expected && outcome.text != *expected) {
    std::fprintf(stderr, "ulvane-call: Call answered something other than '%s'\n", expected->c_str());
    return kFailureValue;
  }
  return outcome.failed ? kFailureValue : 0;
}

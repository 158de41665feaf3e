// Updates of one configuration file that meet: threads of one process, processes of
// either architecture, a reader meanwhile, another program holding the file, a process
// ended while it writes the file in place, a file reached through a link. Each ends
// with the file as one update alone leaves it, byte for byte, and nothing else beside
// it. Also child modes of its own:
//   concurrent_update_test --updates FILE COUNT        COUNT updates; the status counts those not 1
//   concurrent_update_test --updates FILE N removing   the same, each update after a removal
//   concurrent_update_test --reads NAME COUNT PORT     COUNT port reads; the status counts those not PORT
//   concurrent_update_test --lose-the-file FILE        updates FILE while its renames lose it
//   concurrent_update_test --end-mid-write FILE        holds FILE, so that it is written in place, and
//                                                      ends itself halfway through that write
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/file_lock.h"
#include "config/file_identity.h"
#include "config/file_path.h"
#include "config/journal.h"
#include "config/working_copy.h"
#include "support/child_mode.h"
#include "support/import_hook.h"
#include "support/library.h"
#include "support/process.h"
#include "support/scratch_directory.h"
#include "support/scratch_registry.h"
#include "support/shared_texts.h"
#include "support/unix_link.h"

using namespace ulvane::test;

namespace {

const std::string kCustomers =
    crlf_lines({"[Startup]", "DefaultPort=1972", "[Namespaces]", "Nsp_1=%SYS,CACHESYS", "Nsp_2=USER,USER",
                "[CSP.Applications]", "CSPApp_1=/csp/sys,%SYS,1", "CSPApp_2=/csp/user,USER,1", "[Customer]",
                "Keep=every line"});
constexpr int kPort = 1972;
constexpr int kRounds = 25;

// The customer's file after one update alone, made by the library in a folder of its own.
std::string expected_file() {
  static const std::string expected = [] {
    ScratchDirectory alone;
    const std::string path = alone.write("cache.cpf", kCustomers);
    EXPECT_EQ(library().UpdateCpf(path.c_str()), 1);
    return alone.read("cache.cpf");
  }();
  return expected;
}

// Another program's handle on the file.
HANDLE hold(const std::string& path, DWORD share) {
  return CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

class ConcurrentUpdates : public ::testing::Test {
protected:
  ScratchDirectory dir;  // holds the configuration file and nothing else
  ScratchConfigurations registry;
  std::string path = dir.write("cache.cpf", kCustomers);

  void SetUp() override {
    registry.set_text("CACHE", "Directory", dir.path() + "\\");
    registry.set_text("CACHE", "Properties", path);
  }

  void expect_only_the_expected_file() {
    EXPECT_EQ(dir.read("cache.cpf"), expected_file());
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"cache.cpf"});
  }
};

}  // namespace

TEST_F(ConcurrentUpdates, EightThreadsAndAReader) {
  const std::string expected = expected_file();
  std::atomic<int> updates_failed = 0, reads_wrong = 0, reads = 0;
  std::atomic<bool> writing = true;
  std::thread reader([&] {
    while (writing || reads == 0) {
      ++reads;
      if (library().GetCachePort("CACHE") != kPort) ++reads_wrong;
    }
  });
  std::vector<std::thread> writers;
  for (int thread = 0; thread < 8; ++thread)
    writers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round)
        if (library().UpdateCpf(path.c_str()) != 1) ++updates_failed;
    });
  for (std::thread& writer : writers) writer.join();
  writing = false;
  reader.join();
  EXPECT_EQ(updates_failed, 0) << "of " << 8 * kRounds << " updates";
  EXPECT_EQ(reads_wrong, 0) << "of " << reads << " reads";
  expect_only_the_expected_file();
}

// Where the machine runs both architectures, one writer is the other architecture's
// build of this program, with its own DLL (ULVANE_OTHER_BIN names its folder).
TEST_F(ConcurrentUpdates, ThreeProcessesAndAReader) {
  expected_file();
  std::vector<std::string> commands(3, child_command("--updates", {path, std::to_string(kRounds)}));
  char other[MAX_PATH] = "";
  const DWORD length = GetEnvironmentVariableA("ULVANE_OTHER_BIN", other, sizeof other);
  const std::string other_program =
      length && length < sizeof other ? "Z:" + std::string(other) + "\\concurrent_update_test.exe" : "";
  if (!other_program.empty() && GetFileAttributesA(other_program.c_str()) != INVALID_FILE_ATTRIBUTES)
    commands[2] = ulvane::test::quoted(other_program) + " --updates " + ulvane::test::quoted(path) + " " +
                  std::to_string(kRounds);
  else
    std::printf("one architecture only: ULVANE_OTHER_BIN names no build of the other\n");
  commands.push_back(child_command("--reads", {"CACHE", std::to_string(2 * kRounds), std::to_string(kPort)}));
  std::vector<ProcessResult> results(commands.size());
  std::vector<std::thread> starters;
  for (std::size_t at = 0; at < commands.size(); ++at)
    starters.emplace_back([&, at] { results[at] = run_process(commands[at]); });
  for (std::thread& starter : starters) starter.join();
  for (std::size_t at = 0; at < commands.size(); ++at)
    EXPECT_EQ(results[at].exit_code, 0u) << commands[at] << "\n" << results[at].out << results[at].err;
  expect_only_the_expected_file();
}

// A rename over the file fails while another program holds it without delete sharing:
// the file is then written where it stands, whole, and the next process finds it so.
TEST_F(ConcurrentUpdates, AFileHeldOpenIsWrittenWhereItStands) {
  expected_file();
  HANDLE held = hold(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(library().UpdateCpf(path.c_str()), 1);
  CloseHandle(held);
  expect_only_the_expected_file();
  const ProcessResult next = run_process(child_command("--updates", {path, "1"}));
  EXPECT_EQ(next.exit_code, 0u) << next.out << next.err;
  expect_only_the_expected_file();
}

// Ended halfway through writing the file in place, a process leaves the file cut and
// the journal of its old bytes (and its lock abandoned). The next update puts the old
// bytes back first; one that cannot leaves the journal and says why.
TEST_F(ConcurrentUpdates, AProcessEndedMidWriteIsRolledBackByTheNext) {
  const ProcessResult child = run_process(child_command("--end-mid-write", {path}));
  ASSERT_EQ(child.exit_code, 9u) << child.out << child.err;
  EXPECT_NE(dir.read("cache.cpf"), kCustomers) << "the file was not being written";
  // Beside the file, named for the file itself; beside it too, the working copy it was
  // making: the next update removes it.
  const std::string journal = ulvane::config::journal_path(path);
  const std::string journal_name = journal.substr(dir.path().size() + 1);
  ASSERT_EQ(names_in(dir.path()).count(journal_name), 1u);

  // Held without write sharing, the file cannot take its old bytes back.
  HANDLE held = hold(path, FILE_SHARE_READ);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(library().UpdateCpf(path.c_str()), 0);
  const std::string why = library().GetLastFailure();
  CloseHandle(held);
  EXPECT_NE(
      why.find("an update that was ended left its old bytes in " + journal + ", and they cannot be put back"),
      std::string::npos)
      << why;
  EXPECT_EQ(dir.read(journal_name).substr(0, 16), "ULVANE JOURNAL 2");

  EXPECT_EQ(library().UpdateCpf(path.c_str()), 1) << library().GetLastFailure();
  expect_only_the_expected_file();
}

// A removal puts the old bytes back first too, then finds nothing of the product's in them.
TEST_F(ConcurrentUpdates, AProcessEndedMidWriteIsRolledBackByARemoval) {
  const ProcessResult child = run_process(child_command("--end-mid-write", {path}));
  ASSERT_EQ(child.exit_code, 9u) << child.out << child.err;
  const std::string journal = ulvane::config::journal_path(path);
  EXPECT_EQ(library().RemoveCpf(path.c_str()), 1) << library().GetLastFailure();
  EXPECT_EQ(dir.read("cache.cpf"), kCustomers);
  EXPECT_EQ(GetFileAttributesA(journal.c_str()), INVALID_FILE_ATTRIBUTES) << journal;
}

// A journal is put back only when it is provably the one an ended update of this file
// left, and only over what that update's write leaves part-way. Anything else is never
// applied and never removed: the update fails and names it, and the file stays as it is.
TEST_F(ConcurrentUpdates, OnlyTheFilesOwnJournalIsPutBackAndOnlyOverAPartWayWrite) {
  const std::string after_change = kCustomers + crlf_lines({"[Later]", "Saved=by the server"});
  struct Row {
    const char* label;
    std::function<void(const ScratchDirectory& dir, const std::string& journal)> change;
    int result;
    const char* failure;   // part of it; "" for none
    bool journal_stays;
    std::string file;      // what the file holds after the update; "<missing>" for none
  };
  const Row rows[] = {
      {"another account's journal",
       [](const ScratchDirectory&, const std::string& journal) { ASSERT_TRUE(give_to_another_account(journal)); },
       0, "does not count: owned by ", true, "<part-way>"},
      {"another file's journal",
       [](const ScratchDirectory& t, const std::string& journal) {
         // Its header names another file by that one's identity.
         const std::string name = journal.substr(t.path().size() + 1);
         ulvane::config::FileIdentity other;
         ASSERT_TRUE(ulvane::config::identity_at(t.write("other.cpf", "[Other]\r\n"), other));
         std::string bytes = t.read(name);
         const std::size_t identity_at = bytes.find("\r\n", 18) + 2;
         t.write(name, bytes.replace(identity_at, other.text().size(), other.text()));
       },
       0, "does not count: it was written for another file", true, "<part-way>"},
      {"the file holds the new bytes whole",
       [](const ScratchDirectory& t, const std::string&) { t.write("cache.cpf", expected_file()); }, 1, "",
       false, expected_file()},
      {"the file still holds the old bytes",
       [](const ScratchDirectory& t, const std::string&) { t.write("cache.cpf", kCustomers); }, 1, "", false,
       expected_file()},
      {"the file was changed since in another way",
       [&](const ScratchDirectory& t, const std::string&) { t.write("cache.cpf", after_change); }, 0,
       "but the file has changed since; they are not put back", true, after_change},
      {"the file was deleted",
       [](const ScratchDirectory& t, const std::string&) { ASSERT_TRUE(DeleteFileA(t.file("cache.cpf").c_str())); }, 0,
       "and the file is gone; nothing is made in its place", true, "<missing>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    dir.write("cache.cpf", kCustomers);
    for (const std::string& name : names_in(dir.path()))
      if (name != "cache.cpf") DeleteFileA(dir.file(name).c_str());
    const ProcessResult child = run_process(child_command("--end-mid-write", {path}));
    ASSERT_EQ(child.exit_code, 9u) << child.out << child.err;
    const std::string part_way = dir.read("cache.cpf");
    const std::string journal = ulvane::config::journal_path(path);
    const std::string journal_name = journal.substr(dir.path().size() + 1);
    row.change(dir, journal);
    const std::string journal_bytes = dir.read(journal_name);

    EXPECT_EQ(library().UpdateCpf(path.c_str()), row.result);
    const std::string why = library().GetLastFailure();
    EXPECT_NE(why.find(row.failure), std::string::npos) << why;
    if (row.journal_stays) {
      EXPECT_NE(why.find(journal), std::string::npos) << why;
    }
    EXPECT_EQ(dir.read("cache.cpf"), row.file == "<part-way>" ? part_way : row.file);
    EXPECT_EQ(dir.read(journal_name), row.journal_stays ? journal_bytes : "<missing>");
  }
}

// Journals are kept beside the file only: one in the temporary folder, where any
// account may put a file, is never looked at, whatever it holds.
TEST_F(ConcurrentUpdates, AJournalInTheTemporaryFolderIsNeverApplied) {
  char temporary[MAX_PATH + 1] = "";
  GetTempPathA(sizeof temporary, temporary);
  const std::string planted = std::string(temporary) + "ulvane-journal-" + ulvane::config::path_key(path);
  const std::string bytes = "ULVANE JOURNAL 1\r\n" + path + "\r\n" + crlf_lines({"[Planted]", "Key=1"});
  {
    std::ofstream(planted, std::ios::binary) << bytes;
  }
  EXPECT_EQ(library().UpdateCpf(path.c_str()), 1) << library().GetLastFailure();
  expect_only_the_expected_file();
  std::ifstream kept(planted, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), bytes);
  kept.close();
  DeleteFileA(planted.c_str());
}

// Where the rename leaves the path holding no file, the copy is the only whole version:
// it is kept, named in the failure, and no later update makes a fresh file over it.
using MoveFunction = BOOL(WINAPI*)(const char*, const char*, DWORD);
const ImportHook* move_hook = nullptr;

BOOL WINAPI move_losing_the_file(const char* from, const char* to, DWORD flags) {
  if (flags & MOVEFILE_REPLACE_EXISTING) {
    DeleteFileA(to);
    SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    return FALSE;
  }
  return move_hook->original<MoveFunction>()(from, to, flags);
}

TEST_F(ConcurrentUpdates, AnUpdatedFileWithNowhereToGoIsKept) {
  expected_file();
  const std::string saved = ulvane::config::saved_copy_of(path);
  const std::string saved_name = saved.substr(dir.path().size() + 1);
  {
    ImportHook hook(library_module(), "kernel32.dll", "MoveFileExA",
                    reinterpret_cast<void*>(&move_losing_the_file));
    move_hook = &hook;
    EXPECT_EQ(library().UpdateCpf(path.c_str()), 0);
  }
  const std::string why = library().GetLastFailure();
  EXPECT_NE(why.find("; the updated file is kept as " + saved), std::string::npos) << why;
  EXPECT_EQ(dir.read(saved_name), expected_file());
  EXPECT_EQ(library().UpdateCpf(path.c_str()), 0);
  EXPECT_NE(std::string(library().GetLastFailure()).find(saved), std::string::npos)
      << library().GetLastFailure();
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{saved_name});
}

// Where even the saved name cannot be had, the copy keeps its working name, which
// the failure gives; the process then ends. No later update's clean-up of copies left
// by ended processes removes it.
TEST_F(ConcurrentUpdates, ACopyAFailureNamesIsNeverRemoved) {
  expected_file();
  const ProcessResult child = run_process(child_command("--lose-the-file", {path}));
  ASSERT_EQ(child.exit_code, 0u) << child.out << child.err;
  const std::size_t named = child.out.find("; the updated file is kept as ");
  ASSERT_NE(named, std::string::npos) << child.out;
  const std::string kept = child.out.substr(named + 30, child.out.find_first_of("\r\n", named) - named - 30);
  const std::string kept_name = kept.substr(dir.path().size() + 1);
  EXPECT_NE(ulvane::config::working_copy_maker(kept_name), 0u) << kept_name;
  // The path holds no file: this update makes one afresh, and cleans up on its way.
  EXPECT_EQ(library().UpdateCpf(path.c_str()), 1) << library().GetLastFailure();
  EXPECT_EQ(dir.read(kept_name), expected_file());
  SetFileAttributesA(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Anyone may make the lock's name first and hold it: the update waits its time, then
// fails saying so, and never hangs.
TEST_F(ConcurrentUpdates, ALockHeldTooLongIsAFailure) {
  std::atomic<bool> taken = false, done = false;
  std::thread holder([&] {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, ulvane::config::FileLock::name(path).c_str());
    taken = true;
    while (!done) Sleep(10);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  while (!taken) Sleep(1);
  EXPECT_EQ(library().UpdateCpf(path.c_str()), 0);
  EXPECT_EQ(std::string(library().GetLastFailure()), "Another update of " + path + " has held it for 30 s");
  done = true;
  holder.join();
  EXPECT_EQ(dir.read("cache.cpf"), kCustomers);
  EXPECT_EQ(library().UpdateCpf(path.c_str()), 1);
  expect_only_the_expected_file();
}

// Two names of one file (a hard link) are one file to the lock and the journal: two
// processes that take the entries away and add them again, through a name each, all
// succeed, and the file keeps both names.
TEST_F(ConcurrentUpdates, TwoNamesOfOneFileAreUpdatedInTurn) {
  expected_file();
  const std::string linked = dir.file("linked.cpf");
  ASSERT_TRUE(CreateHardLinkA(linked.c_str(), path.c_str(), nullptr));
  const std::string commands[] = {child_command("--updates", {path, std::to_string(kRounds), "removing"}),
                                  child_command("--updates", {linked, std::to_string(kRounds), "removing"})};
  ProcessResult results[2];
  std::thread other([&] { results[1] = run_process(commands[1]); });
  results[0] = run_process(commands[0]);
  other.join();
  for (int at = 0; at < 2; ++at) EXPECT_EQ(results[at].exit_code, 0u) << commands[at] << "\n" << results[at].out;
  EXPECT_EQ(dir.read("cache.cpf"), expected_file());
  EXPECT_EQ(dir.read("linked.cpf"), expected_file());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"cache.cpf", "linked.cpf"}));
  HANDLE file = hold(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  BY_HANDLE_FILE_INFORMATION facts{};
  EXPECT_TRUE(GetFileInformationByHandle(file, &facts));
  CloseHandle(file);
  EXPECT_EQ(facts.nNumberOfLinks, 2u);
}

// Nothing is made at the file's path before its lock is taken: an update that holds
// the lock and is making the file would meet it. (Finding out whether a path is a link
// to nothing makes a file there for a moment on Wine.)
using CreateFunction = HANDLE(WINAPI*)(const char*, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE);
using WaitFunction = DWORD(WINAPI*)(HANDLE, DWORD);
const ImportHook* create_hook = nullptr;
const ImportHook* wait_hook = nullptr;
const std::string* watched_path = nullptr;
std::vector<std::string>* events = nullptr;

HANDLE WINAPI record_made(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                          DWORD disposition, DWORD flags, HANDLE model) {
  if ((disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) &&
      _stricmp(path, watched_path->c_str()) == 0)
    events->push_back("made at the path");
  return create_hook->original<CreateFunction>()(path, access, share, security, disposition, flags, model);
}

DWORD WINAPI record_wait(HANDLE object, DWORD milliseconds) {
  events->push_back("waited");
  return wait_hook->original<WaitFunction>()(object, milliseconds);
}

TEST_F(ConcurrentUpdates, NothingIsMadeAtThePathBeforeTheLock) {
  const std::string fresh = dir.file("fresh.cpf");
  std::vector<std::string> seen;
  watched_path = &fresh;
  events = &seen;
  {
    ImportHook creates(library_module(), "kernel32.dll", "CreateFileA", reinterpret_cast<void*>(&record_made));
    ImportHook waits(library_module(), "kernel32.dll", "WaitForSingleObject",
                     reinterpret_cast<void*>(&record_wait));
    create_hook = &creates;
    wait_hook = &waits;
    EXPECT_EQ(library().UpdateCpf(fresh.c_str()), 1) << library().GetLastFailure();
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "waited");
}

// A link to the file (made on the Unix side, where the platform keeps links) stays a
// link, and the file it leads to is the one updated.
TEST_F(ConcurrentUpdates, ALinkedFileIsUpdatedWhereItIs) {
  expected_file();
  ASSERT_TRUE(CreateDirectoryA(dir.file("real").c_str(), nullptr));
  const std::string real = dir.write("real\\cache.cpf", kCustomers);
  const std::string link = dir.file("link.cpf");
  const UnixLink linked(real, link);
  if (!linked.made()) GTEST_SKIP() << "links are made here through Wine's Unix side";
  ASSERT_EQ(dir.read("link.cpf"), kCustomers) << "no link was made";

  EXPECT_EQ(library().UpdateCpf(link.c_str()), 1) << library().GetLastFailure();
  EXPECT_EQ(dir.read("real\\cache.cpf"), expected_file());
  EXPECT_EQ(names_in(dir.file("real")), std::set<std::string>{"cache.cpf"});
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"cache.cpf", "link.cpf", "real"}));
  // Removal too.
  EXPECT_EQ(library().RemoveCpf(link.c_str()), 1) << library().GetLastFailure();
  EXPECT_EQ(dir.read("real\\cache.cpf"), kCustomers);
  EXPECT_EQ(names_in(dir.file("real")), std::set<std::string>{"cache.cpf"});
  // Still a link: a change to the real file shows through it.
  dir.write("real\\cache.cpf", expected_file());
  EXPECT_EQ(dir.read("link.cpf"), expected_file());

  // A link that leads nowhere is a failure, and makes no file.
  DeleteFileA(real.c_str());
  EXPECT_EQ(library().UpdateCpf(link.c_str()), 0);
  EXPECT_EQ(std::string(library().GetLastFailure()),
            "Unable to write to " + link + ": it is a link to a file that is not there");
  EXPECT_EQ(names_in(dir.file("real")), std::set<std::string>{});
}

namespace {

int update_repeatedly(const std::vector<std::string>& arguments) {
  const int count = std::stoi(arguments.at(1));
  // "removing": each round takes the entries away first, so that every call writes.
  const bool removing = arguments.size() > 2 && arguments[2] == "removing";
  int failed = 0;
  for (int round = 0; round < count; ++round) {
    if (removing && library().RemoveCpf(arguments.at(0).c_str()) != 1) {
      std::printf("removal %d: %s\n", round + 1, library().GetLastFailure());
      ++failed;
    }
    if (library().UpdateCpf(arguments.at(0).c_str()) != 1) {
      std::printf("update %d: %s\n", round + 1, library().GetLastFailure());
      ++failed;
    }
  }
  return failed;
}

int read_repeatedly(const std::vector<std::string>& arguments) {
  const int count = std::stoi(arguments.at(1)), port = std::stoi(arguments.at(2));
  int wrong = 0;
  for (int round = 0; round < count; ++round)
    if (const int got = library().GetCachePort(arguments.at(0).c_str()); got != port) {
      std::printf("read %d: %d (%s)\n", round + 1, got, library().GetLastFailure());
      ++wrong;
    }
  return wrong;
}

using WriteFunction = BOOL(WINAPI*)(HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*);
const ImportHook* write_hook = nullptr;
const std::string* ended_file = nullptr;

// The first write to the configuration file itself (not its copy or its journal) lands
// half, and the process ends there.
BOOL WINAPI write_half_and_end(HANDLE file, const void* bytes, DWORD size, DWORD* written, OVERLAPPED* at) {
  char final[MAX_PATH * 2] = "";
  const DWORD length = GetFinalPathNameByHandleA(file, final, sizeof final, FILE_NAME_NORMALIZED);
  const std::string name(final, length < sizeof final ? length : 0);
  const std::string& target = *ended_file;
  if (name.size() >= target.size() &&
      _stricmp(name.c_str() + name.size() - target.size(), target.c_str()) == 0) {
    write_hook->original<WriteFunction>()(file, bytes, size / 2, written, at);
    FlushFileBuffers(file);
    TerminateProcess(GetCurrentProcess(), 9);
  }
  return write_hook->original<WriteFunction>()(file, bytes, size, written, at);
}

// The rename over the file loses it, and the saved name cannot be had either.
BOOL WINAPI move_losing_the_file_and_the_saved_name(const char* from, const char* to, DWORD flags) {
  if (std::string(to).find(".ulvane-saved") != std::string::npos) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return move_losing_the_file(from, to, flags);
}

int lose_the_file(const std::vector<std::string>& arguments) {
  ImportHook hook(library_module(), "kernel32.dll", "MoveFileExA",
                  reinterpret_cast<void*>(&move_losing_the_file_and_the_saved_name));
  move_hook = &hook;
  const int result = library().UpdateCpf(arguments.at(0).c_str());
  std::printf("%s\n", library().GetLastFailure());
  return result;
}

int end_mid_write(const std::vector<std::string>& arguments) {
  const std::string& path = arguments.at(0);
  const std::string name = path.substr(path.find_last_of('\\'));
  ended_file = &name;
  HANDLE held = hold(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ImportHook hook(library_module(), "kernel32.dll", "WriteFile",
                  reinterpret_cast<void*>(&write_half_and_end));
  write_hook = &hook;
  std::printf("UpdateCpf returned %d without being ended: %s\n", library().UpdateCpf(path.c_str()),
              library().GetLastFailure());
  CloseHandle(held);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  return run_child_or_tests(
      argc, argv,
      {{"--updates", update_repeatedly}, {"--reads", read_repeatedly}, {"--end-mid-write", end_mid_write},
       {"--lose-the-file", lose_the_file}});
}

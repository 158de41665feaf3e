// GetCachePort, UpdateCpf and RemoveCpf on real configuration files in the test prefix.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/library.h"
#include "support/scratch_directory.h"
#include "support/scratch_registry.h"
#include "support/shared_texts.h"
#include "support/text_difference.h"

using namespace ulvane::test;

namespace {

// Builds a [Namespaces] line under the given key with kNsp as its value, the value the update
// tests expect UpdateCpf to write, so each expected file tracks that shared text.
std::string nsp(const std::string& key) { return key + "=" + kNsp; }
// The [CSP.Applications] counterpart of nsp: the given key with kApp as its value.
std::string app(const std::string& key) { return key + "=" + kApp; }

}  // namespace

// DefaultPort=1 also sits under [Config] ahead of each row, so a right answer shows that only the
// [Startup] value is read. The rows show the number forms accepted: decimal, a sign, and
// hexadecimal after $, x, X, 0x or 0X. For example $7B4 is 7*256 + 11*16 + 4 = 1972. Text around
// the digits, inner blanks, an empty value, a value too large for an int, or a missing DefaultPort
// key each give -1.
TEST(CachePort, ReadsDefaultPortFromTheConfigurationFile) {
  ScratchConfigurations registry;
  ScratchDirectory dir;
  struct Row {
    const char* line;
    int expected;
  };
  const Row rows[] = {
      {"DefaultPort=1972", 1972},
      {"DefaultPort=56773", 56773},
      {"DefaultPort=$7B4", 1972},
      {"DefaultPort=x7b4", 1972},
      {"DefaultPort=X7B4", 1972},
      {"DefaultPort=0x7B4", 1972},
      {"DefaultPort=0X7b4", 1972},
      {"DefaultPort=+1972", 1972},
      {"DefaultPort=-7", -7},
      {"DefaultPort=word", -1},
      {"DefaultPort=1972x", -1},
      {"DefaultPort=\"1972 \"", -1},  // quotes keep the trailing blank
      {"DefaultPort=19 72", -1},
      {"DefaultPort=", -1},
      {"DefaultPort=99999999999", -1},
      {"OtherKey=1972", -1},
  };
  // Counts the rows, so the files are named port0.cpf, port1.cpf and so on, and no row reads a
  // file that an earlier row wrote.
  int i = 0;
  for (const Row& row : rows) {
    // A file of its own for each row: the platform may keep a recently read file cached.
    std::string cpf = dir.write("port" + std::to_string(i++) + ".cpf",
                                crlf_lines({"[Config]", "DefaultPort=1", "[Startup]", row.line}));
    // Points the CACHE configuration's Properties value at this row's file, in place of the
    // previous row's; GetCachePort("CACHE") reaches the file only through this value.
    registry.set_text("CACHE", "Properties", cpf);
    SCOPED_TRACE(row.line);
    EXPECT_EQ(library().GetCachePort("CACHE"), row.expected);
  }
}

// Each name fails at a different step of the lookup, and every one must end in -1, never in a
// stale port.
TEST(CachePort, IsMinusOneWhenThePortCannotBeFound) {
  ScratchConfigurations registry;
  ScratchDirectory dir;
  registry.set_text("NoFile", "Properties", dir.file("missing.cpf"));
  registry.set_text("NoSection", "Properties", dir.write("nosection.cpf", crlf_lines({"[Other]", "DefaultPort=1972"})));
  // NoProperties exists but has no Properties value. NotText stores Properties as a REG_DWORD
  // holding 1972, so a lookup that read it as a number would wrongly succeed.
  registry.add("NoProperties");
  const DWORD number = 1972;
  registry.set_default("NotText", "Properties", REG_DWORD, &number, sizeof number);
  // "Unknown" was never registered, and "" is the empty name.
  for (const char* name : {"NoFile", "NoSection", "NoProperties", "NotText", "Unknown", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(library().GetCachePort(name), -1);
  }
  // A null name is its own case: -1, and no crash.
  EXPECT_EQ(library().GetCachePort(nullptr), -1);
}

namespace {

// One case for UpdateCpf: the file's text before, the whole text expected after, and the return
// value expected from both runs.
struct UpdateRow {
  const char* label;
  std::string before;
  std::string after;
  int status;
};

class UpdateCpf : public ::testing::Test {
protected:
  ScratchDirectory dir;
  // Counts the files made so far, so that fresh_file hands out update0.cpf, update1.cpf and so on,
  // one file per row.
  int file_number = 0;

  // A fresh file holding the text; its name in the directory.
  std::string fresh_file(const std::string& text) {
    std::string name = "update" + std::to_string(file_number++) + ".cpf";
    dir.write(name, text);
    return name;
  }

  // Runs UpdateCpf twice on a fresh file holding the row's text, and checks the whole
  // file after each run: the second run must find nothing left to change.
  void check(const UpdateRow& row) {
    SCOPED_TRACE(row.label);
    const std::string name = fresh_file(row.before);
    // The same status is expected on both runs. A row expecting 0 must fail again on the second
    // run, and a row expecting 1 must return 1 even though the second run finds nothing to change.
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      EXPECT_EQ(library().UpdateCpf(dir.file(name).c_str()), row.status);
      // Compared against the whole expected text, not a part of it, so a change anywhere else in
      // the file also fails the row.
      EXPECT_TRUE(same_text(dir.read(name), row.after));
    }
  }
};

}  // namespace

TEST_F(UpdateCpf, WritesEachEntryByTheRulesAndASecondRunChangesNothing) {
  // This is added after the sections in one row so the key that does not parse is followed by more
  // text. That row shows the update is refused and the file left byte for byte as it was.
  const std::string startup = "[Startup]\r\nDefaultPort=1972\r\n";
  // Worked examples from the rows. With Nsp_3 the highest key, the new entry is Nsp_4. Other_7 and
  // Foo_12 raise the next numbers to Nsp_8 and CSPApp_13, whatever their prefix. A match under
  // Nsp_0x10 is written as Nsp_16 beside the old key, and CSPApp_X1F (31) makes the new
  // application CSPApp_32. Past 2147483647 there is no next number, so the file is left alone and
  // the result is 0.
  const UpdateRow rows[] = {
      {"neither section: number 1 in both", "",
       crlf_lines({"[Namespaces]", nsp("Nsp_1"), "[CSP.Applications]", app("CSPApp_1")}), 1},
      {"no match: the next number after the highest",
       crlf_lines({"[Namespaces]", "Nsp_1=%SYS,CACHESYS", "Nsp_2=USER,USER", "Nsp_3=SAMPLES,SAMPLES",
                   "[CSP.Applications]", "CSPApp_1=/csp/sys,x", "CSPApp_7=/csp/user,y"}),
       crlf_lines({"[Namespaces]", "Nsp_1=%SYS,CACHESYS", "Nsp_2=USER,USER", "Nsp_3=SAMPLES,SAMPLES", nsp("Nsp_4"),
                   "[CSP.Applications]", "CSPApp_1=/csp/sys,x", "CSPApp_7=/csp/user,y", app("CSPApp_8")}),
       1},
      {"a match is rewritten in place, whole value replaced",
       crlf_lines({"[Namespaces]", "Nsp_1=USER,USER", "Nsp_2=ULV,OLD,VALUE", "Nsp_3=X,X", "[CSP.Applications]",
                   "CSPApp_1=/csp/ulv,old", "CSPApp_2=/csp/user,y"}),
       crlf_lines({"[Namespaces]", "Nsp_1=USER,USER", nsp("Nsp_2"), "Nsp_3=X,X", "[CSP.Applications]",
                   app("CSPApp_1"), "CSPApp_2=/csp/user,y"}),
       1},
      {"match without further fields", crlf_lines({"[Namespaces]", "Nsp_5=ULV", "[CSP.Applications]", "CSPApp_2=/csp/ulv"}),
       crlf_lines({"[Namespaces]", nsp("Nsp_5"), "[CSP.Applications]", app("CSPApp_2")}), 1},
      {"case matters", crlf_lines({"[Namespaces]", "Nsp_1=ulv,x", "[CSP.Applications]", "CSPApp_1=/CSP/ULV,x"}),
       crlf_lines({"[Namespaces]", "Nsp_1=ulv,x", nsp("Nsp_2"), "[CSP.Applications]", "CSPApp_1=/CSP/ULV,x",
                   app("CSPApp_2")}),
       1},
      {"several matches: the last in file order",
       crlf_lines({"[Namespaces]", "Nsp_9=ULV,a", "Nsp_2=ULV,b", "[CSP.Applications]", app("CSPApp_1")}),
       crlf_lines({"[Namespaces]", "Nsp_9=ULV,a", nsp("Nsp_2"), "[CSP.Applications]", app("CSPApp_1")}), 1},
      {"every key counts whatever its prefix",
       crlf_lines({"[Namespaces]", "Other_7=X,Y", "[CSP.Applications]", "Foo_12=/a,b"}),
       crlf_lines({"[Namespaces]", "Other_7=X,Y", nsp("Nsp_8"), "[CSP.Applications]", "Foo_12=/a,b",
                   app("CSPApp_13")}),
       1},
      {"a match numbered -1 counts as none; highest never drops below 0",
       crlf_lines({"[Namespaces]", "Nsp_-1=ULV,x", "Nsp_-5=A,B", "[CSP.Applications]"}),
       crlf_lines({"[Namespaces]", "Nsp_-1=ULV,x", "Nsp_-5=A,B", nsp("Nsp_1"), "[CSP.Applications]", app("CSPApp_1")}),
       1},
      {"hexadecimal key numbers: written back in decimal, the old key stays",
       crlf_lines({"[Namespaces]", "Nsp_0x10=ULV,x", "Nsp_$3=A", "[CSP.Applications]", "CSPApp_X1F=/x"}),
       crlf_lines({"[Namespaces]", "Nsp_0x10=ULV,x", "Nsp_$3=A", nsp("Nsp_16"), "[CSP.Applications]",
                   "CSPApp_X1F=/x", app("CSPApp_32")}),
       1},
      {"signs, leading zeros and a second underscore",
       crlf_lines({"[Namespaces]", "Nsp_+3=B", "Nsp_02=ULV,x", "[CSP.Applications]", "CSPApp_5_old=/csp/ulv,x"}),
       crlf_lines({"[Namespaces]", "Nsp_+3=B", "Nsp_02=ULV,x", nsp("Nsp_2"), "[CSP.Applications]",
                   "CSPApp_5_old=/csp/ulv,x", app("CSPApp_5")}),
       1},
      // A match is written under the key rebuilt from its number, which must not
      // be another entry's: then the match counts as none.
      {"a zero-padded match beside another entry's decimal key",
       crlf_lines(
           {"[Namespaces]", "Nsp_1=USER", "Nsp_02=ULV,old", "Nsp_2=SAMPLES,keep", "[CSP.Applications]"}),
       crlf_lines({"[Namespaces]", "Nsp_1=USER", "Nsp_02=ULV,old", "Nsp_2=SAMPLES,keep", nsp("Nsp_3"),
                   "[CSP.Applications]", app("CSPApp_1")}),
       1},
      {"a match under another prefix beside an entry with its number",
       crlf_lines({"[Namespaces]", "[CSP.Applications]", "CSPApp_1=/csp/user,keep", "Backup_1=/csp/ulv,old"}),
       crlf_lines({"[Namespaces]", nsp("Nsp_1"), "[CSP.Applications]", "CSPApp_1=/csp/user,keep",
                   "Backup_1=/csp/ulv,old", app("CSPApp_2")}),
       1},
      {"a hexadecimal match beside another entry's decimal key, whatever its case",
       crlf_lines({"[Namespaces]", "NSP_2=SAMPLES,keep", "Nsp_0x2=ULV,old", "[CSP.Applications]",
                   "CSPApp_ 4=/csp/ulv,old", "cspapp_4=/csp/user,keep"}),
       crlf_lines({"[Namespaces]", "NSP_2=SAMPLES,keep", "Nsp_0x2=ULV,old", nsp("Nsp_3"),
                   "[CSP.Applications]", "CSPApp_ 4=/csp/ulv,old", "cspapp_4=/csp/user,keep",
                   app("CSPApp_5")}),
       1},
      {"a second underscore beside another entry's key",
       crlf_lines({"[Namespaces]", "Nsp_1=USER,keep", "Nsp_1_old=ULV,old", "[CSP.Applications]",
                   "Old_2=/csp/ulv", "CSPApp_2=/csp/sys,keep"}),
       crlf_lines({"[Namespaces]", "Nsp_1=USER,keep", "Nsp_1_old=ULV,old", nsp("Nsp_2"), "[CSP.Applications]",
                   "Old_2=/csp/ulv", "CSPApp_2=/csp/sys,keep", app("CSPApp_3")}),
       1},
      {"the rebuilt key holding a match of its own is rewritten",
       crlf_lines({"[Namespaces]", "Nsp_2=ULV,a", "Nsp_02=ULV,b", "[CSP.Applications]", "CSPApp_1=/csp/ulv,a",
                   "CSPApp_$1=/csp/ulv,b"}),
       crlf_lines({"[Namespaces]", nsp("Nsp_2"), "Nsp_02=ULV,b", "[CSP.Applications]", app("CSPApp_1"),
                   "CSPApp_$1=/csp/ulv,b"}),
       1},
      {"a demoted match past the largest number: nothing written",
       crlf_lines({"[Namespaces]", "Nsp_2147483647=A", "Nsp_0x7FFFFFFF=ULV", "[CSP.Applications]"}),
       crlf_lines({"[Namespaces]", "Nsp_2147483647=A", "Nsp_0x7FFFFFFF=ULV", "[CSP.Applications]"}), 0},
      // The empty name does not parse; every name after it is still read, so
      // nothing is written at all.
      {"a key with an empty name",
       crlf_lines({"[Namespaces]", "Nsp_1=A", "=orphan", "Nsp_2=ULV,x", "[CSP.Applications]"}),
       crlf_lines({"[Namespaces]", "Nsp_1=A", "=orphan", "Nsp_2=ULV,x", "[CSP.Applications]"}), 0},
      {"other sections, keys and comments keep their text",
       crlf_lines({"[ConfigFile]", "Version=2018.1", "[Startup]", "DefaultPort=1972", "WebServer=1", "[Namespaces]",
                   "Nsp_1=%SYS,CACHESYS", "[Map.ULV]", "Global_X=ULV", "[CSP.Applications]", "CSPApp_1=/csp/sys,z",
                   "[Devices]", "47=47,SDP"}),
       crlf_lines({"[ConfigFile]", "Version=2018.1", "[Startup]", "DefaultPort=1972", "WebServer=1", "[Namespaces]",
                   "Nsp_1=%SYS,CACHESYS", nsp("Nsp_2"), "[Map.ULV]", "Global_X=ULV", "[CSP.Applications]",
                   "CSPApp_1=/csp/sys,z", app("CSPApp_2"), "[Devices]", "47=47,SDP"}),
       1},
      {"the largest number has no next one: nothing written",
       crlf_lines({"[Namespaces]", "Nsp_2147483647=A,B", "[CSP.Applications]"}),
       crlf_lines({"[Namespaces]", "Nsp_2147483647=A,B", "[CSP.Applications]"}), 0},
      {"the largest number is rewritten when it matches",
       crlf_lines({"[Namespaces]", "Nsp_2147483647=ULV", "[CSP.Applications]", "CSPApp_0xFFFFFFFF=/csp/ulv"}),
       crlf_lines({"[Namespaces]", nsp("Nsp_2147483647"), "[CSP.Applications]", "CSPApp_0xFFFFFFFF=/csp/ulv",
                   app("CSPApp_1")}),
       1},
      {"a key number that does not parse: nothing written",
       crlf_lines({"[Namespaces]", "Nsp_1=A", "Default=B", "[CSP.Applications]"}) + startup,
       crlf_lines({"[Namespaces]", "Nsp_1=A", "Default=B", "[CSP.Applications]"}) + startup, 0},
      {"a bad key in the second section leaves the first entry written",
       crlf_lines({"[Namespaces]", "Nsp_1=A", "[CSP.Applications]", "CSPApp_x=/csp/ulv"}),
       crlf_lines({"[Namespaces]", "Nsp_1=A", nsp("Nsp_2"), "[CSP.Applications]", "CSPApp_x=/csp/ulv"}), 0},
      {"a match and a new entry",
       crlf_lines({"[Namespaces]", "Nsp_1=USER,USER", "Nsp_2=ULV,old", "[CSP.Applications]",
                   "CSPApp_3=/csp/user,y"}),
       crlf_lines({"[Namespaces]", "Nsp_1=USER,USER", nsp("Nsp_2"), "[CSP.Applications]",
                   "CSPApp_3=/csp/user,y", app("CSPApp_4")}),
       1},
      {"matches spelled otherwise beside other entries' keys",
       crlf_lines({"[Namespaces]", "Nsp_1=USER", "Nsp_02=ULV,old", "Nsp_2=SAMPLES,keep", "[CSP.Applications]",
                   "CSPApp_1=/csp/user,keep", "Backup_1=/csp/ulv,old"}),
       crlf_lines({"[Namespaces]", "Nsp_1=USER", "Nsp_02=ULV,old", "Nsp_2=SAMPLES,keep", nsp("Nsp_3"),
                   "[CSP.Applications]", "CSPApp_1=/csp/user,keep", "Backup_1=/csp/ulv,old",
                   app("CSPApp_2")}),
       1},
      {"a hexadecimal match beside another entry's key",
       crlf_lines({"[Namespaces]", "Nsp_2=SAMPLES,keep", "Nsp_0x2=ULV,old", "[CSP.Applications]"}),
       crlf_lines({"[Namespaces]", "Nsp_2=SAMPLES,keep", "Nsp_0x2=ULV,old", nsp("Nsp_3"),
                   "[CSP.Applications]", app("CSPApp_1")}),
       1},
  };
  for (const UpdateRow& row : rows) check(row);
}

// With no file at the path, the update makes one that holds both sections, each with entry number
// 1 and nothing else.
TEST_F(UpdateCpf, CreatesAMissingFile) {
  EXPECT_EQ(library().UpdateCpf(dir.file("new.cpf").c_str()), 1);
  EXPECT_TRUE(same_text(dir.read("new.cpf"),
                        crlf_lines({"[Namespaces]", nsp("Nsp_1"), "[CSP.Applications]", app("CSPApp_1")})));
}

// Thousands of entries: the key list is far longer than one first read takes.
TEST_F(UpdateCpf, SeesEveryKeyOfALongSection) {
  const int kEntries = 6000;
  // Builds a section of kEntries numbered lines. ulv_at picks the one line that takes ulv_value
  // instead. Since i starts at 1, ulv_at 0 gives no such line.
  auto section = [&](const char* name, const char* prefix, int ulv_at, const std::string& ulv_value) {
    std::string text = std::string("[") + name + "]\r\n";
    for (int i = 1; i <= kEntries; ++i) {
      text.append(prefix).append(std::to_string(i)).append("=");
      text.append(i == ulv_at ? ulv_value : "NAMESPACE" + std::to_string(i) + ",CACHELIB").append("\r\n");
    }
    return text;
  };
  // The match sits near the end of Namespaces; CSP.Applications has none, so its new number is 6001.
  std::string before = section("Namespaces", "Nsp_", 5999, "ULV,old") + section("CSP.Applications", "CSPApp_", 0, "");
  // The match is rewritten in place at 5999 with kNsp, and the new application goes after the
  // highest key, 6000, as CSPApp_6001.
  std::string expected = section("Namespaces", "Nsp_", 5999, kNsp) + section("CSP.Applications", "CSPApp_", 0, "") +
                         app("CSPApp_6001") + "\r\n";
  // Guards that the fixture stays well past six blocks of 16384 bytes, so the test keeps
  // exercising a section longer than one read.
  ASSERT_GT(before.size(), 6 * 16384u);
  std::string path = dir.write("long.cpf", before);
  EXPECT_EQ(library().UpdateCpf(path.c_str()), 1);
  EXPECT_TRUE(same_text(dir.read("long.cpf"), expected));
}

TEST_F(UpdateCpf, FailsWhenTheFileCannotBeWritten) {
  const std::string before = crlf_lines({"[Namespaces]", "Nsp_1=A", "[CSP.Applications]", "CSPApp_1=/b"});
  std::string path = dir.write("held.cpf", before);
  // Held open without sharing, as another process holding the file would.
  HANDLE held = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Without the exclusive handle this test would pass without testing anything, so it stops here.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(library().UpdateCpf(path.c_str()), 0);
  // Closed before reading, since a handle that shares nothing would also block dir.read.
  CloseHandle(held);
  EXPECT_TRUE(same_text(dir.read("held.cpf"), before));
}

namespace {

// The text's CR LF lines without its blank ones and without the first line equal to
// each of taken.
std::string without(const std::string& text, std::vector<std::string> taken) {
  // Built only from lines that were neither blank nor taken, each ending in CR LF. For example,
  // text "A\r\n\r\nB\r\nA\r\n" with taken {"A"} gives "B\r\nA\r\n".
  std::string kept;
  // at moves past each line's CR LF. A last line without CR LF runs to the end of the text, and at
  // then passes size, which ends the loop. Text that ends in CR LF yields no extra empty line.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    // taken is this function's own copy, so erasing from it removes one occurrence only. A second
    // identical line in the text is kept.
    const auto found = std::find(taken.begin(), taken.end(), line);
    if (found != taken.end())
      taken.erase(found);
    else if (!line.empty())
      kept += line + "\r\n";
  }
  return kept;
}

// What shows whether a file was written: which file its name opens, and its last
// write, set long past (a write replaces it). Where the file system does not keep a
// time set so (a folder shared into a guest machine), the pause makes any later
// write's time differ.
struct WriteMark {
  // volume and the two index parts tell which file the name opens, so a file replaced by a rename
  // shows up. written_high and written_low hold its last-write time.
  DWORD volume = 0, index_high = 0, index_low = 0, written_high = 0, written_low = 0;
  // The defaulted comparison checks all five fields, so a new file and a new write time each count
  // as a write.
  bool operator==(const WriteMark&) const = default;
};

// Opened for attributes only, with every kind of sharing, so the mark can be read even while
// another handle holds the file. If the open or the query fails, the default mark is returned.
WriteMark write_mark(const std::string& path) {
  WriteMark mark;
  HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info))
    mark = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, info.ftLastWriteTime.dwHighDateTime,
            info.ftLastWriteTime.dwLowDateTime};
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return mark;
}

// The attributes are cleared first and put back afterwards, so a read-only file takes the old time
// as well, and leaves with the attributes it came with.
WriteMark mark_as_written_long_ago(const std::string& path) {
  constexpr FILETIME kLongAgo = {0xd53e8000, 0x01bf53eb};  // 2000-01-01
  const DWORD attributes = GetFileAttributesA(path.c_str());
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  // Only the last-write time is set; the null arguments leave the creation and access times as
  // they are.
  SetFileTime(file, nullptr, nullptr, &kLongAgo);
  CloseHandle(file);
  SetFileAttributesA(path.c_str(), attributes);
  Sleep(50);
  // Read back rather than built from kLongAgo, so the mark holds whatever time the file system
  // actually kept.
  return write_mark(path);
}

class RemoveCpf : public ::testing::Test {
protected:
  ScratchDirectory dir;
  int file_number = 0;

  // Only a name is returned; each caller writes the file itself.
  std::string fresh_name() { return "remove" + std::to_string(file_number++) + ".cpf"; }

  // RemoveCpf once more finds nothing to remove: it returns 1 and does not write the file.
  void expect_nothing_more_to_remove(const std::string& name) {
    // The bytes and the write mark are both compared. A rewrite with identical bytes, or a
    // replacement by rename, still changes the mark.
    const std::string bytes = dir.read(name);
    const WriteMark mark = mark_as_written_long_ago(dir.file(name));
    EXPECT_EQ(library().RemoveCpf(dir.file(name).c_str()), 1) << library().GetLastFailure();
    EXPECT_EQ(dir.read(name), bytes);
    EXPECT_TRUE(write_mark(dir.file(name)) == mark) << "the file was written";
  }
};

}  // namespace

// The promise to installers: UpdateCpf then RemoveCpf gives back the customer's file,
// every line as it was, but its blank lines (the profile writer drops them), an entry
// for the product the customer had already, and a section the product's entry was
// the only line of.
TEST_F(RemoveCpf, UndoesUpdateCpfLineForLine) {
  // taken lists the lines the update and removal may drop besides blank lines. read_only marks the
  // file read-only before the update.
  struct Row {
    const char* label;
    std::string customers;
    std::vector<std::string> taken;  // besides blank lines
    bool read_only = false;
  };
  const std::string startup = crlf_lines({"[Startup]", "DefaultPort=1972"});
  // Rows that drop lines: the customer's own entries matching the product's go, such as
  // Nsp_7=ULV,older. [Namespaces] goes where it was empty before the update, because the product's
  // entry was its only line. Entries that only look alike, such as ULVX or /CSP/ULV, stay.
  const Row rows[] = {
      {"neither section", startup, {}},
      {"both sections",
       startup + crlf_lines({"[Namespaces]", "Nsp_1=%SYS,CACHESYS", "Nsp_2=USER,USER", "[CSP.Applications]",
                             "CSPApp_1=/csp/sys,%SYS,1", "[Devices]", "47=47,SDP"}),
       {}},
      {"only [Namespaces]", crlf_lines({"[Namespaces]", "Nsp_1=USER,USER", "[Other]", "Key=1"}), {}},
      {"only [CSP.Applications]",
       crlf_lines({"[CSP.Applications]", "CSPApp_3=/csp/user,USER"}) + startup,
       {}},
      {"customer entries that only look like the product's",
       crlf_lines({"[Namespaces]", "Nsp_1=ULVX,a", "Nsp_2=ulv,b", "Nsp_3=ULV2", "Backup_4=ULV,old",
                   "[CSP.Applications]", "CSPApp_1=/csp/ulvx", "CSPApp_2=/CSP/ULV,x", "CSPApp_3=/csp/ulv/sub",
                   "[Map.ULV]", "Nsp_1=ULV"}),
       {}},
      {"the customer's own entries for the product go too",
       crlf_lines({"[Namespaces]", "Nsp_1=USER", "Nsp_7=ULV,older", "Nsp_2=ULV,old", "[CSP.Applications]",
                   "CSPApp_1=/csp/ulv,mine", "CSPApp_2=/csp/sys"}),
       {"Nsp_7=ULV,older", "Nsp_2=ULV,old", "CSPApp_1=/csp/ulv,mine"}},
      {"hexadecimal keys",
       crlf_lines({"[Namespaces]", "Nsp_0x10=USER", "Nsp_$3=A", "Nsp_0x5=ULV,x", "[CSP.Applications]",
                   "CSPApp_X1F=/x"}),
       {"Nsp_0x5=ULV,x"}},
      {"keys and sections in another case",
       crlf_lines({"[namespaces]", "Nsp_1=USER", "NSP_2=ULV,old", "[CSP.APPLICATIONS]", "cspapp_1=/csp/sys"}),
       {"NSP_2=ULV,old"}},
      {"blank lines",
       "\r\n" + crlf_lines({"[Namespaces]", "Nsp_1=USER", "", "", "[Other]", "Key=1", ""}),
       {}},
      {"a section still holding a comment stays",
       crlf_lines({"[Namespaces]", ";the namespaces", "[CSP.Applications]", "CSPApp_1=/csp/sys"}),
       {}},
      {"an empty section that the product's entry went into",
       crlf_lines({"[Namespaces]", "[CSP.Applications]", "CSPApp_1=/csp/sys"}),
       {"[Namespaces]"}},
      {"a read-only file",
       crlf_lines({"[Namespaces]", "Nsp_1=USER", "", "[CSP.Applications]", "CSPApp_1=/csp/sys"}),
       {},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string name = fresh_name();
    const std::string path = dir.write(name, row.customers);
    // Whether this process can open the read-only file for writing decides the expected result.
    // Where it cannot, UpdateCpf must return 0 and the file must stay as it was.
    bool updated = true;
    if (row.read_only) {
      ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
      // Wine writes a read-only file for root, as the platform does for the library.
      HANDLE probe =
          CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      updated = probe != INVALID_HANDLE_VALUE;
      if (updated) CloseHandle(probe);
    }
    // ASSERT, since with a wrong update result the later removal and comparison would mean
    // nothing.
    ASSERT_EQ(library().UpdateCpf(path.c_str()), updated ? 1 : 0);
    EXPECT_EQ(library().RemoveCpf(path.c_str()), 1) << library().GetLastFailure();
    // An update that wrote the file must be undone down to the customer's lines without blank and
    // taken ones. One that could not write must leave the text whole.
    EXPECT_TRUE(same_text(dir.read(name), updated ? without(row.customers, row.taken) : row.customers));
    expect_nothing_more_to_remove(name);
    // The read-only attribute set by the row must still be on the file after both calls.
    if (row.read_only) {
      EXPECT_TRUE(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY);
    }
  }
  // One name per row, so no other file was left beside the rows' own.
  EXPECT_EQ(names_in(dir.path()).size(), std::size(rows)) << "a file left beside the rows' own";
}

// Every entry of the kind UpdateCpf writes goes, whatever its key's number, and nothing
// else: other entries keep their keys (none is renumbered), and a section goes only
// when nothing at all is left in it.
TEST_F(RemoveCpf, TakesEveryProductEntryAndNothingElse) {
  struct Row {
    const char* label;
    std::string before;
    std::string after;
  };
  // Worked examples: Nsp_4=ULV ,x stays because of the blank before the comma, and
  // CSPApp_1=/csp/ulv/x stays because of the further path. Nsp_x, Nsp_ and Nsp_5_old go under
  // their prefix; Nsp1 has no underscore and stays. A section that keeps one non-entry line stays
  // as well.
  const Row rows[] = {
      {"every match, the rest not renumbered",
       crlf_lines({"[Namespaces]", "Nsp_1=ULV,a", "Nsp_2=USER", "Nsp_3=ULV", "Nsp_4=ULV ,x", "Nsp_5=" + kNsp,
                   "[CSP.Applications]", "CSPApp_1=/csp/ulv/x", "CSPApp_2=/csp/ulv,a", "CSPApp_3=" + kApp}),
       crlf_lines(
           {"[Namespaces]", "Nsp_2=USER", "Nsp_4=ULV ,x", "[CSP.Applications]", "CSPApp_1=/csp/ulv/x"})},
      {"keys UpdateCpf cannot number, under the prefix in any case",
       crlf_lines({"[Namespaces]", "Nsp_x=ULV", "Nsp_=ULV,y", "nsp_02=ULV", "Nsp_5_old=ULV,z", "Nsp1=ULV",
                   "Backup_1=ULV", "[CSP.Applications]", "CSPAPP_x=/csp/ulv", "App_1=/csp/ulv"}),
       crlf_lines({"[Namespaces]", "Nsp1=ULV", "Backup_1=ULV", "[CSP.Applications]", "App_1=/csp/ulv"})},
      {"sections left with nothing go",
       crlf_lines({"[Startup]", "DefaultPort=1972", "[Namespaces]", "Nsp_4=" + kNsp, "[CSP.Applications]",
                   "CSPApp_4=" + kApp, "[Devices]", "47=47,SDP"}),
       crlf_lines({"[Startup]", "DefaultPort=1972", "[Devices]", "47=47,SDP"})},
      {"a file of the product's entries alone is left empty",
       crlf_lines({"[Namespaces]", "Nsp_1=" + kNsp, "[CSP.Applications]", "CSPApp_1=" + kApp}), ""},
      {"a line that is no entry keeps its section",
       crlf_lines(
           {"[Namespaces]", "Nsp_1=" + kNsp, "not an entry", "[CSP.Applications]", "CSPApp_1=" + kApp}),
       crlf_lines({"[Namespaces]", "not an entry"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string name = fresh_name();
    dir.write(name, row.before);
    // Removal returns 1 for every row, whether or not it leaves the file empty.
    EXPECT_EQ(library().RemoveCpf(dir.file(name).c_str()), 1) << library().GetLastFailure();
    EXPECT_TRUE(same_text(dir.read(name), row.after));
    expect_nothing_more_to_remove(name);
  }
}

// Nothing to remove is no failure, and changes nothing: not the file (not even its time
// of last write, in a file the library may read but not write as well), and no file
// is made where there was none.
TEST_F(RemoveCpf, LeavesAFileWithNothingToRemoveUntouched) {
  // Spelled as the profile writer would not write it: a rewrite would show.
  const std::string customers = crlf_lines(
      {"", "[Namespaces]", "  Nsp_1 = USER , USER", "", "[CSP.Applications]", "CSPApp_1=/csp/sys"});
  // Set by the third row's arrange and closed by the loop after each call.
  HANDLE held = INVALID_HANDLE_VALUE;
  struct Row {
    const char* label;
    std::function<void(const std::string& path)> arrange;
  };
  const Row rows[] = {
      {"a plain file", [](const std::string&) {}},
      {"a read-only file",
       [](const std::string& path) { SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY); }},
      {"held by another program that lets it be read",
       [&](const std::string& path) {
         // Sharing read only: no writer can open the file now, yet the removal still returns 1,
         // since it has nothing to write.
         held = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string name = fresh_name();
    const std::string path = dir.write(name, customers);
    // Taken before arrange, so the old time is set while the file is still plain and not held.
    const WriteMark mark = mark_as_written_long_ago(path);
    row.arrange(path);
    EXPECT_EQ(library().RemoveCpf(path.c_str()), 1) << library().GetLastFailure();
    // A success leaves the failure text empty, even where the file could not have been written.
    EXPECT_STREQ(library().GetLastFailure(), "");
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    // Reset so the next row does not close the handle again.
    held = INVALID_HANDLE_VALUE;
    EXPECT_EQ(dir.read(name), customers);
    EXPECT_TRUE(write_mark(path) == mark) << "the file was written";
  }
  // No copy or other file was made beside the rows' own.
  EXPECT_EQ(names_in(dir.path()).size(), std::size(rows));

  ScratchDirectory empty;
  // Neither a missing file nor a missing folder is a failure, and neither the file nor the folder
  // is made.
  for (const std::string& missing : {empty.file("missing.cpf"), empty.file("no folder\\cache.cpf")}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(library().RemoveCpf(missing.c_str()), 1) << library().GetLastFailure();
    EXPECT_STREQ(library().GetLastFailure(), "");
  }
  EXPECT_EQ(names_in(empty.path()), std::set<std::string>{});
}

// A file it cannot change, or no file named: 0, the reason, and the file as it was.
TEST_F(RemoveCpf, SaysWhyItCannotRemove) {
  const std::string before = crlf_lines({"[Namespaces]", "Nsp_1=A", "Nsp_2=" + kNsp, "[CSP.Applications]"});
  const std::string path = dir.write("held.cpf", before);
  // An exclusive handle, so the write fails the same way another program's hold would make it
  // fail.
  HANDLE held =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // A directory at a .cpf path: it has a name but cannot be written as a file.
  const std::string folder = dir.file("folder.cpf");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  ScratchDirectory other;
  // No file at this path, but a saved copy beside it. The failure must name that copy, and the
  // copy must be left as it is.
  const std::string missing = other.file("cache.cpf");
  other.write("cache.cpf.ulvane-saved", before);
  struct Row {
    const char* path;
    std::string reason;  // how GetLastFailure starts
  };
  // Only the start of each reason is compared, so whatever follows the colon in the first two rows
  // is not pinned down.
  const Row rows[] = {
      {path.c_str(), "Unable to write to " + path + ": "},
      {folder.c_str(), "Unable to write to " + folder + ": "},
      {missing.c_str(), "Unable to write to " + missing + ": it is missing, and " + missing +
                            ".ulvane-saved holds its last update"},
      {nullptr, "No configuration file was named"},
      {"", "No configuration file was named"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path ? row.path : "null");
    // Each row must return 0. A null path and an empty path give the same reason.
    EXPECT_EQ(library().RemoveCpf(row.path), 0);
    const std::string reason = library().GetLastFailure();
    EXPECT_EQ(reason.substr(0, row.reason.size()), row.reason) << reason;
  }
  CloseHandle(held);
  // Closed first; the held file keeps its bytes, and its Nsp_2 entry was not taken away.
  EXPECT_EQ(dir.read("held.cpf"), before);
  // Nothing was made beside the held file and the folder.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"held.cpf", "folder.cpf"}));
  // The saved copy is still the only file in the other folder.
  EXPECT_EQ(names_in(other.path()), std::set<std::string>{"cache.cpf.ulvane-saved"});
}

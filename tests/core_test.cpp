// Inner pieces tested directly: failure messages, the COM guard, the control site and the parsers.
#include <gtest/gtest.h>
#include <objbase.h>
#include <olectl.h>
#include <wrl/client.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "common/failure.h"
#include "config/extract_field.h"
#include "config/integer_syntax.h"
#include "server/com_apartment.h"
#include "server/com_error.h"
#include "server/control_ids.h"
#include "server/control_site.h"
#include "support/com_checks.h"

using ulvane::ComApartment;
using ulvane::Failure;
using ulvane::config::extract_field;
using ulvane::config::parse_integer;
using ulvane::server::code_message;
using ulvane::server::ControlSite;
using ulvane::server::invoke_message;
using ulvane::test::current_apartment;

// Each row pairs a formatted message with its expected text. Percent signs inside the argument
// ("%s%n%d") come through as plain text, and "%%" becomes a single percent sign. A "%s" with no
// argument left becomes empty, and a lone trailing "%" stays as it is.
TEST(FailureMessage, FillsPatternsWithPlainText) {
  struct Row {
    std::string message;
    const char* expected;
  };
  const Row rows[] = {
      {Failure::format("Unable to write to %s", "C:\\cache.cpf").what(), "Unable to write to C:\\cache.cpf"},
      {Failure::format("Unable to write to %s", "C:\\100%s%n%d.cpf").what(),
       "Unable to write to C:\\100%s%n%d.cpf"},
      {Failure::format("'%s' is not a valid integer value", "").what(), "'' is not a valid integer value"},
      {Failure::format("%s and %s", "a", "b").what(), "a and b"},
      {Failure::format("100%% of %s", "x").what(), "100% of x"},
      {Failure::format("no argument: %s").what(), "no argument: "},
      {Failure::format("trailing %").what(), "trailing %"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.message, row.expected);
}

namespace {

// Runs body on a fresh thread and waits for it to finish. Each apartment test therefore starts on
// a thread that has not initialised COM, and the test's own thread is left untouched.
template <class Body>
void on_new_thread(Body body) {
  std::thread(body).join();
}

}  // namespace

// On a fresh thread the guard enters a single-threaded apartment. After its scope,
// current_apartment gives -1, the same value the later tests see after their last CoUninitialize,
// so the guard undid exactly its own entry.
TEST(ComApartmentGuard, EntersAndLeavesASingleThreadedApartment) {
  on_new_thread([] {
    {
      ComApartment guard;
      int type = current_apartment();
      EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << type;
    }
    EXPECT_EQ(current_apartment(), -1);
  });
}

// The thread joins the multithreaded apartment before the guard is built. The guard must neither
// switch that apartment nor end it, so the thread is still MTA afterwards and leaves only through
// its own CoUninitialize.
TEST(ComApartmentGuard, LeavesAMultithreadedThreadAsItFoundIt) {
  on_new_thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
      ComApartment guard;
      EXPECT_EQ(current_apartment(), APTTYPE_MTA);
    }
    EXPECT_EQ(current_apartment(), APTTYPE_MTA);
    CoUninitialize();  // the thread's one initialisation is still its own to undo
    EXPECT_EQ(current_apartment(), -1);
  });
}

// CoInitialize gives the thread a single-threaded apartment beforehand. The guard's exit must
// balance only its own entry: the apartment survives the guard and ends only at the thread's own
// CoUninitialize.
TEST(ComApartmentGuard, PairsWithAnApartmentTheThreadAlreadyHas) {
  on_new_thread([] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    { ComApartment guard; }
    EXPECT_NE(current_apartment(), -1);
    CoUninitialize();
    EXPECT_EQ(current_apartment(), -1);
  });
}

// The site takes the control's events and has no ambient property, whichever
// other bits come with the request for one (Visual Basic's callers add
// DISPATCH_METHOD).
TEST(ControlSiteDispatch, HasNoAmbientPropertyAndTakesEvents) {
  // Attach takes ownership of the new object without calling AddRef.
  Microsoft::WRL::ComPtr<ControlSite> site;
  site.Attach(new ControlSite);
  struct Row {
    const char* label;
    DISPID member;
    WORD flags;
    HRESULT expected;
  };
  const Row rows[] = {
      {"property get", DISPID_AMBIENT_USERMODE, DISPATCH_PROPERTYGET, DISP_E_MEMBERNOTFOUND},
      {"method or property get", DISPID_AMBIENT_USERMODE, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
       DISP_E_MEMBERNOTFOUND},
      {"event", 1, DISPATCH_METHOD, S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    DISPPARAMS none{};
    VARIANT result;
    VariantInit(&result);
    // The result starts as VT_I4 holding 7. For the event row, finding VT_EMPTY afterwards shows
    // that Invoke cleared the result rather than leaving it untouched.
    result.vt = VT_I4;
    result.lVal = 7;
    EXPECT_EQ(
        site->Invoke(row.member, IID_NULL, LOCALE_USER_DEFAULT, row.flags, &none, &result, nullptr, nullptr),
        row.expected);
    if (row.expected == S_OK) {
      EXPECT_EQ(result.vt, VT_EMPTY);
    }
  }
}

// The class id the library creates the control by is the public header's text, read
// at compile time.
TEST(ControlClass, IsThePublicHeadersClassId) {
  // StringFromGUID2 returns the characters written including the terminator. A braced class id is
  // 38 characters, so 39 is expected; text + 38 drops the terminator before comparing with the
  // header's string.
  wchar_t text[40] = {};
  ASSERT_EQ(StringFromGUID2(ulvane::server::kControlClass, text, 40), 39);
  EXPECT_EQ(std::string(text, text + 38), ULVANE_CONTROL_CLASS_ID);
}

// In these rows, leading spaces are allowed but a tab or any trailing character is not, and a sign
// is accepted only before decimal digits. "$", "x", "X", "0x" and "0X" mark hex. Hex up to 32 bits
// wraps to signed ("$80000000" gives INT32_MIN, "0xFFFFFFFF" gives -1), and leading zeros never
// count toward overflow ("0x00000000FFFFFFFE" gives -2). Decimal outside int32 or hex above 32
// bits gives nullopt.
TEST(IntegerSyntax, ParsesByTheConfigurationRules) {
  struct Row {
    const char* text;
    std::optional<std::int32_t> expected;
  };
  const Row rows[] = {
      {"0", 0},
      {"1972", 1972},
      {"007", 7},
      {"   56773", 56773},
      {"+5", 5},
      {"  +5", 5},
      {"-1", -1},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"+2147483647", 2147483647},
      {"$10", 16},
      {"x10", 16},
      {"X1f", 31},
      {"0x10", 16},
      {"0XfF", 255},
      {"$7FFFFFFF", 2147483647},
      {"$80000000", INT32_MIN},
      {"0xFFFFFFFF", -1},
      {"0x00000000FFFFFFFE", -2},
      {"0000000000002147483647", 2147483647},
      // not an integer
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"1972.0", std::nullopt},
      {"word", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"- 5", std::nullopt},
      {"--5", std::nullopt},
      {"-$10", std::nullopt},
      {"+0x10", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"x", std::nullopt},
      {"$G", std::nullopt},
      {"$ 1", std::nullopt},
      {"0x1 ", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"+2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$100000000", std::nullopt},
      {"0x1FFFFFFFF", std::nullopt},
      {"0b101", std::nullopt},
      {"1e3", std::nullopt},
  };
  // The text is printed in quotes so that a failing row with empty or space-only input is still
  // recognisable.
  for (const Row& row : rows) EXPECT_EQ(parse_integer(row.text), row.expected) << '"' << row.text << '"';
}

// Fields count from 1. A field past the last one, an empty text, or an empty field between two
// delimiters gives "". Surrounding spaces are kept, and in these rows n of 0 or below answers as
// field 1 ("whole", "a").
TEST(ExtractField, SplitsAtTheDelimiter) {
  struct Row {
    const char* text;
    char delimiter;
    int n;
    const char* expected;
  };
  const Row rows[] = {
      {"Nsp_12", '_', 2, "12"},
      {"Nsp_5_more", '_', 2, "5"},
      {"Nsp", '_', 2, ""},
      {"Nsp_", '_', 2, ""},
      {"_7", '_', 2, "7"},
      {"ULV,CACHELIB,CACHESYS", ',', 1, "ULV"},
      {"ULV,CACHELIB,CACHESYS", ',', 3, "CACHESYS"},
      {"ULV,CACHELIB,CACHESYS", ',', 4, ""},
      {" ULV ,x", ',', 1, " ULV "},
      {",x", ',', 1, ""},
      {"a,,c", ',', 2, ""},
      {"a,,c", ',', 3, "c"},
      {"whole", ',', 1, "whole"},
      {"whole", ',', 0, "whole"},
      {"a,b", ',', -3, "a"},
      {"", ',', 1, ""},
      {"", ',', 5, ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(extract_field(row.text, row.delimiter, row.n), row.expected) << row.text << " #" << row.n;
}

namespace {

// Wine's message-table text for E_OUTOFMEMORY, as the library gives it.
constexpr const char* kOutOfMemory = "Out of memory";

// The system's text for code as FormatMessageA gives it, without its line end and
// full stop; "" when none.
std::string system_table_text(HRESULT code) {
  // text starts empty and FormatMessageA returns 0 when the system has no message, so that case
  // yields "". The erase strips trailing spaces, dots, CR and LF. If nothing else remains,
  // find_last_not_of gives npos, npos + 1 wraps to 0, and the whole string goes: " . \r\n" becomes
  // "".
  char text[512] = "";
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string trimmed(text, length);
  trimmed.erase(trimmed.find_last_not_of(" .\r\n") + 1);
  return trimmed;
}

}  // namespace

// The system's text wherever it has one; where it has none, the library's own words
// and the code for the few codes an installer meets, else "OLE error" and the code.
TEST(ComFailureMessage, UsesTheSystemTextOrItsOwnWordsOrTheCode) {
  // Both sides of the rule are met on Wine: a text for access denied ("Access
  // denied."), none for a class that is not registered.
  ASSERT_NE(system_table_text(E_ACCESSDENIED), "") << "this system has no text for E_ACCESSDENIED";
  // Together with the check above, this makes the loop exercise both branches: a code with system
  // text and one without. On a system where either fails, the test stops instead of passing
  // without ever reaching the fallback words.
  ASSERT_EQ(system_table_text(REGDB_E_CLASSNOTREG), "") << "this system has a text for REGDB_E_CLASSNOTREG";
  struct Row {
    HRESULT code;
    const char* without_system_text;
  };
  const Row rows[] = {
      {E_OUTOFMEMORY, "OLE error 8007000E"},
      {E_FAIL, "OLE error 80004005"},
      {S_FALSE, "OLE error 00000001"},
      {DISP_E_EXCEPTION, "OLE error 80020009"},
      {REGDB_E_CLASSNOTREG, "Class not registered (OLE error 80040154)"},
      {CO_E_CLASSSTRING, "Invalid class string (OLE error 800401F3)"},
      {E_ACCESSDENIED, "Access is denied (OLE error 80070005)"},
      {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), "The server is unavailable (OLE error 800706BA)"},
      {RPC_E_SERVER_DIED, "The server is unavailable (OLE error 80010007)"},
      {RPC_E_SERVER_DIED_DNE, "The server is unavailable (OLE error 80010012)"},
      {RPC_E_DISCONNECTED, "The server has disconnected (OLE error 80010108)"},
      {RPC_E_SERVERFAULT, "The server threw an exception (OLE error 80010105)"},
      {RPC_E_TIMEOUT, "The operation timed out (OLE error 8001011F)"},
      {HRESULT_FROM_WIN32(ERROR_TIMEOUT), "The operation timed out (OLE error 800705B4)"},
      {static_cast<HRESULT>(0x8ABC0DEF), "OLE error 8ABC0DEF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.without_system_text);
    const std::string system_text = system_table_text(row.code);
    // The expected value is chosen per row. It is the system's trimmed text when there is one,
    // else the row's fallback. For example, REGDB_E_CLASSNOTREG has no system text here, so it
    // must give "Class not registered (OLE error 80040154)". Codes print as eight upper-case hex
    // digits, so S_FALSE shows as 00000001.
    EXPECT_EQ(code_message(row.code), system_text.empty() ? row.without_system_text : system_text);
  }
}

TEST(ComFailureMessage, TakesTheExceptionsDescriptionTrimmed) {
  struct Row {
    const wchar_t* description;
    SCODE scode;
    WORD wcode;
    std::string expected;
  };
  // For DISP_E_EXCEPTION the description wins once trailing spaces, dots, tabs and line ends are
  // trimmed, and inner dots stay. A null description, or one that trims to nothing, falls back to
  // scode's message, then to wCode as "IDispatch error #n". With neither, DISP_E_EXCEPTION's own
  // "OLE error 80020009" is used. A nonzero scode beats wCode, as the E_OUTOFMEMORY row with 7
  // shows.
  const Row rows[] = {
      {L"<UNDEFINED>", 0, 0, "<UNDEFINED>"},
      {L"Connection refused. \r\n", 0, 0, "Connection refused"},
      {L"Ends with dots...\t.", 0, 0, "Ends with dots"},
      {L"Keeps. Inner. Stops", 0, 0, "Keeps. Inner. Stops"},
      {L"Described", 0, 7, "Described"},
      {L" . \r\n", E_OUTOFMEMORY, 0, kOutOfMemory},
      {nullptr, E_OUTOFMEMORY, 0, kOutOfMemory},
      {nullptr, E_OUTOFMEMORY, 7, kOutOfMemory},
      // Without a description or scode, the record's own code names the failure.
      {nullptr, 0, 7, "IDispatch error #7"},
      {L" ", 0, 65535, "IDispatch error #65535"},
      {nullptr, 0, 0, "OLE error 80020009"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXCEPINFO exception{};
    // A null row leaves bstrDescription null to test that path, and SysFreeString on null does
    // nothing.
    exception.bstrDescription = row.description ? SysAllocString(row.description) : nullptr;
    exception.scode = row.scode;
    exception.wCode = row.wcode;
    EXPECT_EQ(invoke_message(DISP_E_EXCEPTION, exception), row.expected);
    SysFreeString(exception.bstrDescription);
  }
  // Without DISP_E_EXCEPTION there is no exception to read.
  EXCEPINFO ignored{};
  ignored.bstrDescription = SysAllocString(L"not raised");
  // The record carries a description, yet with E_OUTOFMEMORY as the result it is ignored and the
  // message is that code's own text.
  EXPECT_EQ(invoke_message(E_OUTOFMEMORY, ignored), kOutOfMemory);
  SysFreeString(ignored.bstrDescription);
}

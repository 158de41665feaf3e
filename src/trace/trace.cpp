#include "trace/trace.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "common/environment.h"
#include "common/failure.h"
#include "common/text.h"
#include "runtime/thread_records.h"
#include "trace/trace_file.h"
#include "ulvane.h"

namespace ulvane {
namespace {

constexpr std::size_t kLongestShownText = 200;  // characters
constexpr char kSeparator = '\t';
constexpr const char* kArgumentSeparator = ", ";

void append_escaped(std::wstring& out, std::wstring_view text) {
  constexpr const wchar_t* kHexDigits = L"0123456789abcdef";
  for (wchar_t c : text) {
    switch (c) {
      case L'\\':
        out += L"\\\\";
        break;
      case L'"':
        out += L"\\\"";
        break;
      case L'\t':
        out += L"\\t";
        break;
      case L'\r':
        out += L"\\r";
        break;
      case L'\n':
        out += L"\\n";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += L"\\x";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xf];
        } else {
          out += c;
        }
    }
  }
}

std::string byte_count(std::size_t length) {
  std::string text = "(";
  text += std::to_string(length);
  text += " bytes)";
  return text;
}

// An ANSI text as the line shows it: in UTF-8, quoted, its control characters escaped
// so that a line stays one line of tab-separated fields; cut, if asked, after its
// first 200 characters, with its length as given.
std::string quoted(std::string_view ansi, bool cut) {
  const std::wstring text = to_wide(ansi);
  std::wstring_view shown = text;
  const bool long_text = cut && text.size() > kLongestShownText;
  if (long_text) {
    // Never half of a character that takes two UTF-16 units (an ANSI code page of UTF-8).
    shown = shown.substr(0, kLongestShownText - (IS_HIGH_SURROGATE(text[kLongestShownText - 1]) ? 1 : 0));
  }
  std::wstring out = L"\"";
  append_escaped(out, shown);
  out += L'"';
  std::string utf8 = to_utf8(out);
  if (long_text) utf8 += "..." + byte_count(ansi.size());
  return utf8;
}

std::string shown_text(const char* text, bool with_texts) {
  if (!text) return "null";
  return with_texts ? quoted(text, true) : byte_count(std::string_view(text).size());
}

std::string rendered(const TraceArgument& argument, bool with_texts) {
  return argument.is_number() ? std::to_string(argument.number()) : shown_text(argument.text(), with_texts);
}

// A message (the failure's, the server's) as a line that keeps texts back shows it:
// each text argument, wherever the message quotes it, replaced by its length as the
// arguments field shows it. The caller has the message whole from GetLastFailure.
std::string with_arguments_hidden(std::string_view message, const TraceArgument* arguments,
                                  std::size_t count) {
  // The empty text is left out: it would match between every two characters. A text of
  // one character is replaced too, however much of the message that cuts up: hidden
  // means hidden. Longest first, so that a text holding another, or overlapping it
  // ("C:\A\cache.cpf" and "cache.cpf"), goes whole.
  std::vector<std::string_view> texts;
  for (std::size_t index = 0; index < count; ++index)
    if (!arguments[index].is_number() && arguments[index].text() && *arguments[index].text())
      texts.emplace_back(arguments[index].text());
  std::stable_sort(texts.begin(), texts.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  // A length put in is never searched again, so that a text such as "1" or "bytes"
  // cannot find itself in "(10 bytes)".
  struct Piece {
    std::string text;
    bool length;
  };
  std::vector<Piece> pieces{{std::string(message), false}};
  for (std::string_view text : texts) {
    std::vector<Piece> next;
    for (Piece& piece : pieces) {
      if (piece.length) {
        next.push_back(std::move(piece));
        continue;
      }
      std::size_t from = 0;
      for (std::size_t at; (at = piece.text.find(text, from)) != std::string::npos; from = at + text.size()) {
        next.push_back({piece.text.substr(from, at - from), false});
        next.push_back({byte_count(text.size()), true});
      }
      next.push_back({piece.text.substr(from), false});
    }
    pieces = std::move(next);
  }
  std::string shown;
  for (const Piece& piece : pieces) shown += piece.text;
  return shown;
}

std::string padded(unsigned value, std::size_t width) {
  std::string digits = std::to_string(value);
  return std::string(digits.size() < width ? width - digits.size() : 0, '0') + digits;
}

// ISO 8601 in UTC: a trace read on another machine, or across a change of daylight
// saving time, still orders its lines.
std::string utc_time_text(const SYSTEMTIME& time) {
  return padded(time.wYear, 4) + '-' + padded(time.wMonth, 2) + '-' + padded(time.wDay, 2) + 'T' +
         padded(time.wHour, 2) + ':' + padded(time.wMinute, 2) + ':' + padded(time.wSecond, 2) + '.' +
         padded(time.wMilliseconds, 3) + 'Z';
}

long long elapsed_milliseconds(const LARGE_INTEGER& start) {
  LARGE_INTEGER now{};
  LARGE_INTEGER frequency{};
  if (!QueryPerformanceCounter(&now) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart == 0)
    return 0;
  return (now.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart;
}

// Fails closed: any value but "1" ("0", "off", "no", " 0", empty) keeps the texts back.
bool texts_shown() {
  const std::optional<std::wstring> value = environment_value(ULVANE_TRACE_ARGS_VARIABLE);
  return !value || *value == L"1";
}

}  // namespace

CallTrace::CallTrace(const char* export_name, std::initializer_list<TraceArgument> arguments) noexcept
    : export_name_(export_name) {
  forget_last_failure();
  // The lookup must not change the thread's last error, which a host may read after a call.
  const DWORD last_error = GetLastError();
  try {
    path_ = environment_value(ULVANE_TRACE_VARIABLE).value_or(std::wstring());
  } catch (...) {
    path_.clear();
  }
  // Off, the file a trace on before kept open is let go: its owner may want it back.
  if (!on()) release_trace_file();
  if (on()) {
    for (const TraceArgument& argument : arguments) {
      if (argument_count_ == kMostArguments) break;
      arguments_[argument_count_++] = argument;
    }
    GetSystemTime(&started_);
    QueryPerformanceCounter(&start_ticks_);
  }
  SetLastError(last_error);
}

void CallTrace::failed(std::exception_ptr failure) noexcept {
  try {
    failure_ = failure_message(failure);
    has_failure_ = true;
  } catch (...) {
    failure_.clear();
    has_failure_ = false;
  }
  record_last_failure(has_failure_ ? failure_ : std::string("Out of memory"));
}

int CallTrace::returned(int result) noexcept {
  if (on()) write(result);
  return result;
}

const char* CallTrace::returned(const char* result) noexcept {
  if (on()) write(result);
  return result;
}

void CallTrace::write(TraceArgument result) noexcept {
  // The host sees the last error the call's own work left, as without a trace.
  const DWORD last_error = GetLastError();
  try {
    const long long elapsed = elapsed_milliseconds(start_ticks_);
    const bool with_texts = texts_shown();
    std::string line = utc_time_text(started_);
    line += kSeparator;
    line += std::to_string(GetCurrentProcessId());
    line += kSeparator;
    line += std::to_string(GetCurrentThreadId());
    line += kSeparator;
    line += export_name_;
    line += kSeparator;
    for (std::size_t index = 0; index < argument_count_; ++index) {
      if (index > 0) line += kArgumentSeparator;
      line += rendered(arguments_[index], with_texts);
    }
    line += kSeparator;
    line += rendered(result, with_texts);
    line += kSeparator;
    line += std::to_string(elapsed);
    line += kSeparator;
    // The failure's own message is what the trace is for: it is never cut, and keeps
    // back only the texts the arguments field keeps back, wherever it quotes them.
    auto message = [&](const std::string& text) {
      return quoted(with_texts ? text : with_arguments_hidden(text, arguments_, argument_count_), false);
    };
    if (has_failure_) line += message(failure_);
    line += kSeparator;
    // Like the failure, what the server said is never cut, and keeps the same texts back:
    // it can quote a file's name.
    for (std::size_t index = 0; index < server_errors_.size(); ++index) {
      const server::ServerError& error = server_errors_[index];
      if (index > 0) line += kArgumentSeparator;
      line += "line " + std::to_string(error.line) + ": Error=" + std::to_string(error.error) +
              " ErrorName=" + message(error.name);
    }
    line += "\r\n";
    append_trace_line(path_, line);
  } catch (...) {
  }
  SetLastError(last_error);
}

}  // namespace ulvane

#include "server/com_error.h"

#include <cstdio>

#include "common/system_message.h"
#include "common/text.h"

namespace ulvane::server {
namespace {

// The failures an installer meets when it creates the control and talks to it, in the
// library's own words for where the platform's table has no text for them (Wine's
// lacks "Class not registered"): a bare number would tell an installer's author
// nothing. The platform's own text, where there is one, is the one its users know.
struct KnownCode {
  HRESULT code;
  const char* words;
};
constexpr KnownCode kKnownCodes[] = {
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    {CO_E_CLASSSTRING, "Invalid class string"},
    {E_ACCESSDENIED, "Access is denied"},
    {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), "The server is unavailable"},
    {RPC_E_SERVER_DIED, "The server is unavailable"},
    {RPC_E_SERVER_DIED_DNE, "The server is unavailable"},
    {RPC_E_DISCONNECTED, "The server has disconnected"},
    {RPC_E_SERVERFAULT, "The server threw an exception"},
    {RPC_E_TIMEOUT, "The operation timed out"},
    {HRESULT_FROM_WIN32(ERROR_TIMEOUT), "The operation timed out"},
};

std::string code_number(HRESULT code) {
  char number[32];
  std::snprintf(number, sizeof number, "OLE error %.8lX", static_cast<unsigned long>(code));
  return number;
}

}  // namespace

std::string code_message(HRESULT code) {
  std::string message = system_message(static_cast<DWORD>(code));
  if (!message.empty()) return message;
  for (const KnownCode& known : kKnownCodes)
    if (known.code == code) return std::string(known.words) + " (" + code_number(code) + ")";
  return code_number(code);
}

std::string invoke_message(HRESULT result, const EXCEPINFO& exception) {
  if (result != DISP_E_EXCEPTION) return code_message(result);
  std::string message = trim_message(to_ansi(exception.bstrDescription));
  if (!message.empty()) return message;
  if (exception.scode != 0) return code_message(exception.scode);
  // A record may carry its code in wCode instead of scode. Such codes belong to the
  // control, not to the system, and the codes they are usually mapped to (0x80040200
  // and up) would fetch system texts about connection points; so the message names
  // the code as Microsoft's compiler COM support (_com_error) does.
  if (exception.wCode != 0) return "IDispatch error #" + std::to_string(exception.wCode);
  return code_message(result);
}

}  // namespace ulvane::server

/*
 * Reads whose rights a call runs with: the thread's impersonation token if it has one, else the
 * process token, kept as the raw TOKEN_USER bytes, and converts SIDs between that buffer and
 * string form, freeing what the system allocated.
 */
#include "common/caller.h"

#include <sddl.h>

#include "common/owner.h"

namespace ulvane {

std::string caller_token_user() {
  HANDLE token = nullptr;
  // With OpenAsSelf TRUE the token is opened with the process's own rights; a thread that is not
  // impersonating fails here and falls back to the process token.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return std::string();
  KernelObject owned(token);
  DWORD size = 0;
  // This call only asks for the size and is expected to fail.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::string();
  return buffer;
}

PSID token_user_sid(const std::string& token_user) {
  return reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid;
}

std::string caller_sid_text() {
  const std::string user = caller_token_user();
  char* text = nullptr;
  if (user.empty() || !ConvertSidToStringSidA(token_user_sid(user), &text)) return std::string();
  LocalMemory owned(text);
  return text;
}

bool is_sid_text(const std::string& text) {
  PSID sid = nullptr;
  if (text.empty() || !ConvertStringSidToSidA(text.c_str(), &sid)) return false;
  LocalMemory owned(sid);
  return true;
}

}  // namespace ulvane

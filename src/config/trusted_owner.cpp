/*
 * Decides whether the recovery state in an open file may be applied. It reads the owner SID from
 * the file's security information and accepts the calling account's user, SYSTEM or the
 * Administrators group. Any other owner is named in the reason text that is returned.
 */
#include "config/trusted_owner.h"

#include <aclapi.h>
#include <sddl.h>

#include "common/caller.h"
#include "common/owner.h"
#include "common/system_message.h"

namespace ulvane::config {
namespace {

std::string account_name(PSID sid) {
  char name[256] = "";
  char domain[256] = "";
  DWORD name_size = sizeof name;
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use{};
  if (LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use))
    return domain[0] ? std::string(domain) + "\\" + name : std::string(name);
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "an account that has no name";
  const LocalMemory owned(text);
  // text is copied into the returned string before owned is destroyed.
  return text;
}

}  // namespace

std::string untrusted_owner(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                      nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return "its owner cannot be read: " + system_reason(error);
  // owner points into descriptor, so descriptor is freed only at return.
  const LocalMemory owned(descriptor);
  if (!owner || !IsValidSid(owner)) return "it has no owner";
  // When this text is empty, only SYSTEM or Administrators ownership is accepted.
  const std::string user = caller_token_user();
  if ((!user.empty() && EqualSid(owner, token_user_sid(user))) || IsWellKnownSid(owner, WinLocalSystemSid) ||
      IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
    return std::string();
  return "owned by " + account_name(owner);
}

}  // namespace ulvane::config

// Whose recovery state the library applies: a journal or a kept copy is written by an
// update that runs as the installing user, as SYSTEM (the installer service) or as an
// administrator. Anything owned by another account may have been put there to be
// written into the customer's file, and is never applied.
#pragma once

#include <windows.h>

#include <string>

namespace ulvane::config {

// Empty when the open file is owned by the calling account, by SYSTEM or by the
// Administrators group; otherwise why it does not count: "owned by DOMAIN\user" (the
// SID's text where the account has no name), or "its owner cannot be read: <why>".
std::string untrusted_owner(HANDLE file);

}  // namespace ulvane::config

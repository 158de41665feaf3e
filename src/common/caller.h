// Who is calling: the account whose rights a call runs with.
#pragma once

#include <windows.h>

#include <string>

namespace ulvane {

// The calling user's TOKEN_USER (the thread's own account when it impersonates one),
// or the empty text when it cannot be read.
std::string caller_token_user();

// The SID inside a TOKEN_USER that caller_token_user gave (not empty).
PSID token_user_sid(const std::string& token_user);

// The caller's SID in its string form (S-1-5-21-...), or the empty text.
std::string caller_sid_text();

// Whether text is a SID in that form.
bool is_sid_text(const std::string& text);

}  // namespace ulvane

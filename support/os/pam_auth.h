#pragma once
// Local accounts for workers that run as another user.

#include "support/os/process.h"

#include <string>

namespace zyl::os {

// Checks the password through PAM's "login" service (authentication, then the
// account's validity). Returns 0 on success, otherwise the PAM code with its
// text in text. The password goes nowhere but to PAM.
int pam_check_password(const char* user, const char* password, std::string& text);

// The account's uid, primary gid and group list. Returns 0 or an errno value
// (ENOENT when there is no such account).
int lookup_account(const char* user, credentials_t& credentials);

}  // namespace zyl::os

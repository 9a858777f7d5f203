// User records from the local password file. Only the file is read: no NSS, no directory
// services, so the installer sees exactly the accounts that exist on this machine.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace velanx::install {

inline constexpr std::string_view kPasswdFile = "/etc/passwd";

struct UserRecord {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string home;
};

// The record with login name name. Not found: the error "user: unknown user <name>"; an unreadable
// file: "open <file>: <reason>".
Result<UserRecord> LookupUser(std::string_view name, std::string_view passwdFile = kPasswdFile);

// The record with user id uid. Not found: "user: unknown userid <uid>".
Result<UserRecord> LookupUserId(uid_t uid, std::string_view passwdFile = kPasswdFile);

// Login name of the user on whose behalf the installer runs: SUDO_USER when set and not empty,
// else the login name of the real user id; when that has no record, the id in decimal (which a
// later lookup then reports as unknown).
std::string InvokerUserName();

}  // namespace velanx::install

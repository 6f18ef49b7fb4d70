// bcrypt password hashing (2a variant) through libcrypt.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "brontavix/error.h"

namespace brontavix::bcrypt {

// The library's fixed salt: 22 characters of the bcrypt radix-64 alphabet, chosen when the
// library is built (VEK_BCRYPT_SALT); the servers must expect the same value.
std::string_view Salt();
// The 29-character salt text "$2a$10$<salt>" used for password hashes.
std::string SaltText();

// The 60-character bcrypt text of `password` hashed with `saltText` ("$2a$<cost>$<22 chars>").
// Fails with a PlainError when the password holds a zero byte (it would be cut there), libcrypt
// refuses the salt or its hash is not 60 characters long. Any thread.
std::expected<std::string, CausePtr> Hash(std::string_view password, std::string_view saltText);

}  // namespace brontavix::bcrypt

#include "brontavix/bcrypt/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "brontavix/bcrypt_salt.h"

namespace brontavix::bcrypt {

std::string_view Salt() { return kBcryptSalt; }

// Fixed text: the password hash prefix (cost 10) the database expects
std::string SaltText() { return "$2a$10$" + std::string(kBcryptSalt); }

std::expected<std::string, CausePtr> Hash(std::string_view password, std::string_view saltText) {
  if (password.find('\0') != std::string_view::npos) {
    // Fixed text
    return std::unexpected(PlainError::New("bcrypt: password contains a zero byte"));
  }
  std::string pw(password);
  const std::string salt(saltText);
  // crypt_data is large (about 32 KiB); keep it off the stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // The password copy and libcrypt's work area (key schedule, output) are wiped on every path.
  struct Wipe {
    std::string& pw;
    crypt_data& data;
    ~Wipe() {
      OPENSSL_cleanse(pw.data(), pw.size());
      OPENSSL_cleanse(&data, sizeof data);
    }
  } wipe{pw, *data};
  const char* out = crypt_r(pw.c_str(), salt.c_str(), data.get());
  if (out == nullptr || out[0] == '*') {
    // Fixed text
    return std::unexpected(PlainError::New("bcrypt: hashing failed for salt " + salt));
  }
  std::string hash(out);
  if (hash.size() != 60) {
    // Fixed text
    return std::unexpected(
        PlainError::New("bcrypt: unexpected hash length " + std::to_string(hash.size())));
  }
  return hash;
}

}  // namespace brontavix::bcrypt

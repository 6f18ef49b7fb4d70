// Basic authentication material for tests and benchmarks: bcrypt hashes made with libcrypt (the
// library the server checks with) and Authorization header values. Header-only, so that the
// benchmarks use it without the test libraries; the user links crypt and OpenSSL::Crypto.
// Failures throw std::runtime_error (test code only).
#pragma once

#include <crypt.h>
#include <openssl/evp.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vek::testutil {

// The bcrypt hash of `password` with a fresh salt: `prefix` is "$2a$", "$2b$" or "$2y$".
inline std::string BcryptHash(const std::string& password, const char* prefix = "$2b$",
                              unsigned long cost = 4) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting) == nullptr) {
    throw std::runtime_error("crypt_gensalt_rn");
  }
  crypt_data data{};
  const char* out = crypt_r(password.c_str(), setting, &data);
  if (out == nullptr || out[0] == '*') throw std::runtime_error("crypt_r");
  return out;
}

// "Basic <base64(user:password)>".
inline std::string BasicAuthorization(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

}  // namespace vek::testutil

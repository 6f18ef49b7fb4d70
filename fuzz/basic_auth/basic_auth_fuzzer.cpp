// Fuzzes the parser of Authorization header values ("Basic <base64(user:password)>"): any value
// is taken or refused without a crash, and a credential that is taken survives being encoded
// again: the same user and password come back, and the user holds no colon.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quiet_log.h"
#include "server/basic_auth.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto credential = vek::server::ParseBasicAuthorization(value);
  if (!credential) return 0;
  check(credential->user.find(':') == std::string::npos);
  auto again = vek::server::ParseBasicAuthorization(
      "Basic " + base64(credential->user + ":" + credential->password));
  check(again.has_value() && again->user == credential->user &&
        again->password == credential->password);
  return 0;
}

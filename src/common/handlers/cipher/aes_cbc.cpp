#include "common/handlers/cipher/aes_cbc.h"

#include <openssl/err.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace vek::common::handlers::cipher {
namespace {

// The value of every byte as a hexadecimal digit, or kNotHex. Decoding ORs the looked-up values
// together and checks the result once per run, so the loop has no branch per character.
constexpr std::uint16_t kNotHex = 0x100;
constexpr auto kHexValues = [] {
  std::array<std::uint16_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') {
      table[c] = static_cast<std::uint16_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      table[c] = static_cast<std::uint16_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      table[c] = static_cast<std::uint16_t>(c - 'A' + 10);
    } else {
      table[c] = kNotHex;
    }
  }
  return table;
}();

// Fixed text: the form of a cipher error
StoreError sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return StoreError::Other(std::string(what));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return StoreError::Other(fmt::format("{}: {}", what, text));
}

}  // namespace

#if defined(__SSE2__)
// Sixteen bytes from 32 hexadecimal characters at `in`; false when one is not a digit.
inline bool decodeHex32(const unsigned char* in, char* out) {
  auto values = [](__m128i v, __m128i& bad) {
    const __m128i digit = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    // Letters of either case: 'A'..'F' | 0x20 is 'a'..'f'; digits keep their bit 5.
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_or_si128(isDigit, isLetter), _mm_set1_epi8(-1)));
    const __m128i letterValue = _mm_add_epi8(letter, _mm_set1_epi8(10));
    return _mm_or_si128(_mm_and_si128(isDigit, digit), _mm_andnot_si128(isDigit, letterValue));
  };
  // Each 16-bit lane holds a high nibble (first character, low byte) and a low nibble.
  auto pairs = [](__m128i nibbles) {
    const __m128i high = _mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00FF)), 4);
    return _mm_or_si128(high, _mm_srli_epi16(nibbles, 8));
  };
  __m128i bad = _mm_setzero_si128();
  const __m128i a = values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), bad);
  const __m128i b = values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), bad);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs(a), pairs(b)));
  return _mm_movemask_epi8(bad) == 0;
}
#endif

bool DecodeHexTo(std::string_view text, char* out) {
  if (text.size() % 2 != 0) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t bytes = text.size() / 2;
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= bytes; i += 16) {
    if (!decodeHex32(in + 2 * i, out + i)) return false;
  }
#endif
  std::uint16_t bad = 0;
  for (; i < bytes; ++i) {
    const std::uint16_t hi = kHexValues[in[2 * i]];
    const std::uint16_t lo = kHexValues[in[2 * i + 1]];
    bad |= hi | lo;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return (bad & kNotHex) == 0;
}

bool DecodeHex(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  std::size_t at = out.size();
  out.resize(at + text.size() / 2);
  return DecodeHexTo(text, out.data() + at);
}

void AppendHex(std::string_view bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (unsigned char b : bytes) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 0xF];
  }
}

// Fixed text: the error messages of a new cipher
StoreResult<std::unique_ptr<AesCbc>> AesCbc::New(std::string_view key, std::string_view iv) {
  const char* name = nullptr;
  switch (key.size()) {
    case 16:
      name = "AES-128-CBC";
      break;
    case 24:
      name = "AES-192-CBC";
      break;
    case 32:
      name = "AES-256-CBC";
      break;
    default:
      return std::unexpected(StoreError::Other(fmt::format("invalid AES key size {}", key.size())));
  }
  if (iv.size() != kBlockSize) {
    return std::unexpected(StoreError::Other(
        fmt::format("invalid initialisation vector size {}, want {}", iv.size(), kBlockSize)));
  }
  // Fetched once: an implicit fetch on every initialisation is a large part of a short entry's
  // cost.
  std::unique_ptr<EVP_CIPHER, CipherFree> type(EVP_CIPHER_fetch(nullptr, name, nullptr));
  if (!type) return std::unexpected(sslError("cannot fetch the cipher"));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(sslError("cannot create the cipher context"));
  return std::make_unique<AesCbc>(PassKey{}, std::move(type), std::string(key), std::string(iv),
                                  std::move(ctx));
}

Status AesCbc::Encrypt(std::string& data) {
  return encryptBlocks(reinterpret_cast<unsigned char*>(data.data()), data.size());
}

Status AesCbc::Decrypt(std::string& data) {
  return decryptBlocks(reinterpret_cast<unsigned char*>(data.data()), data.size());
}

Status AesCbc::Decrypt(char* data, std::size_t size) {
  return decryptBlocks(reinterpret_cast<unsigned char*>(data), size);
}

// Fixed text: the error messages
Status AesCbc::decryptBlocks(unsigned char* data, std::size_t size) {
  if (size % kBlockSize != 0 || size > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(StoreError::Other("data is not a whole number of blocks"));
  }
  if (!ecb_) {
    const char* name = key_.size() == 16   ? "AES-128-ECB"
                       : key_.size() == 24 ? "AES-192-ECB"
                                           : "AES-256-ECB";
    std::unique_ptr<EVP_CIPHER, CipherFree> ecb(EVP_CIPHER_fetch(nullptr, name, nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ecb || !ctx) return std::unexpected(sslError("cannot create the cipher"));
    auto* key = reinterpret_cast<const unsigned char*>(key_.data());
    if (EVP_CipherInit_ex2(ctx.get(), ecb.get(), key, nullptr, 0, nullptr) != 1) {
      return std::unexpected(sslError("cannot start the cipher"));
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    ecb_ = std::move(ctx);
  }
  if (size == 0) return {};
  if (blocks_.size() < size) blocks_.resize(size);
  auto* plain = reinterpret_cast<unsigned char*>(blocks_.data());
  int outLen = 0;
  // Whole blocks without padding: ECB keeps no state between calls.
  if (EVP_CipherUpdate(ecb_.get(), plain, &outLen, data, static_cast<int>(size)) != 1 ||
      static_cast<std::size_t>(outLen) != size) {
    return std::unexpected(sslError("cipher failed"));
  }
  // CBC: each block is its decryption XOR the cipher text before it (the IV for the first).
  // Backwards, so every cipher block is still in place when the next one needs it.
  // Two 64-bit words a block: the bytes may not be aligned, so through memcpy.
  for (std::size_t at = size; at > 0;) {
    at -= kBlockSize;
    const auto* chain =
        at == 0 ? reinterpret_cast<const unsigned char*>(iv_.data()) : data + at - kBlockSize;
    std::uint64_t block[2];
    std::uint64_t before[2];
    std::memcpy(block, plain + at, kBlockSize);
    std::memcpy(before, chain, kBlockSize);
    block[0] ^= before[0];
    block[1] ^= before[1];
    std::memcpy(data + at, block, kBlockSize);
  }
  return {};
}

// Fixed text: the error messages
Status AesCbc::encryptBlocks(unsigned char* bytes, std::size_t size) {
  if (size % kBlockSize != 0 || size > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(StoreError::Other("data is not a whole number of blocks"));
  }
  auto* iv = reinterpret_cast<const unsigned char*>(iv_.data());
  // The key schedule is set up once; every entry then only restarts the chain.
  auto* key = keyed_ ? nullptr : reinterpret_cast<const unsigned char*>(key_.data());
  keyed_ = EVP_CipherInit_ex2(ctx_.get(), keyed_ ? nullptr : type_.get(), key, iv, 1, nullptr) == 1;
  if (!keyed_) return std::unexpected(sslError("cannot start the cipher"));
  // The store pads its plaintext itself; OpenSSL must neither add nor check padding.
  EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
  if (size == 0) return {};
  int outLen = 0;
  if (EVP_CipherUpdate(ctx_.get(), bytes, &outLen, bytes, static_cast<int>(size)) != 1) {
    return std::unexpected(sslError("cipher failed"));
  }
  int finalLen = 0;
  if (EVP_CipherFinal_ex(ctx_.get(), bytes + outLen, &finalLen) != 1 ||
      static_cast<std::size_t>(outLen + finalLen) != size) {
    return std::unexpected(sslError("cipher failed"));
  }
  return {};
}

}  // namespace vek::common::handlers::cipher

// The encryption layers: line format, round trips, bad lines and pass-through of EOF and BOF.
#include "common/handlers/cipher/cipher.h"

#include <gtest/gtest.h>

#include "common/handlers/file/file_handler.h"
#include "support/memfs/mem_filesystem.h"

namespace vek::common::handlers::cipher {
namespace {

using file::FileHandler;
using file::MemFS;

// A reader stack over a store holding `contents`.
std::unique_ptr<CipherEntryReader> ReaderOver(std::shared_ptr<MemFS> fs, std::string contents) {
  // The contents go in before the reader is opened, because opening a store that does not exist
  // fails, as the "/none" case further down shows.
  fs->SetContents("/s", std::move(contents));
  auto r = std::make_unique<CipherEntryReader>(
      std::make_unique<FileHandler>("/s", file::kReaderFlags, fs));
  // EXPECT and not ASSERT: the fatal form returns without a value, which a function with a result
  // cannot do.
  EXPECT_TRUE(r->Open());
  return r;
}

// Gives one line in hexadecimal without its line break, so callers that build a store add "\n"
// themselves. The key and vector are the build's own, the same ones a reader or writer uses when
// it is constructed without key arguments.
std::string Encrypt(std::string_view plaintext) {
  std::string key, iv;
  DecodeHex(build::kStoreKeyHex, key);
  DecodeHex(build::kStoreIvHex, iv);
  auto cipher = AesCbc::New(key, iv);
  return *EncryptEntry(**cipher, plaintext);
}

TEST(Cipher, KnownAnswerOfTheBlockChain) {
  // SP 800-38A F.2.1 (CBC-AES128.Encrypt), first block; a 16-byte plaintext then gets a whole
  // block of padding.
  std::string key, iv, plain;
  DecodeHex("2b7e151628aed2a6abf7158809cf4f3c", key);
  DecodeHex("000102030405060708090a0b0c0d0e0f", iv);
  DecodeHex("6bc1bee22e409f96e93d7e117393172a", plain);
  auto cipher = AesCbc::New(key, iv);
  ASSERT_TRUE(cipher);
  auto line = EncryptEntry(**cipher, plain);
  ASSERT_TRUE(line);
  // 16 bytes of text and 16 of padding make 32 bytes, written as two digits each: 64 characters.
  ASSERT_EQ(line->size(), 64u);
  // Only the first block can be compared with the published answer; the second one holds just the
  // padding that EncryptEntry adds.
  EXPECT_EQ(line->substr(0, 32), "7649abac8119b246cee98e9b12e9197d");
  auto back = DecryptEntry(**cipher, *line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
}

TEST(Cipher, LinesOfAnotherAesCbcImplementation) {
  // Made with `openssl enc -aes-128-cbc` (PKCS#7 padding) under this key and vector.
  constexpr std::string_view kKey = "000102030405060708090a0b0c0d0e0f";
  constexpr std::string_view kIv = "0f0e0d0c0b0a09080706050403020100";
  struct Case {
    std::string plain, line;
  } cases[] = {
      {R"({"level":"info"})", "931c4e1c46fe6136e5de2d3059b76e685eb7dc8c8edd8f527c3aa76e233be1dd"},
      {"abc", "ba531ab49213c52f3ac482de024dedbb"},
  };
  auto fs = std::make_shared<MemFS>();
  CipherEntryWriter w(std::make_unique<FileHandler>("/s", file::kWriterFlags, fs), kKey, kIv);
  ASSERT_TRUE(w.Open());
  std::string want;
  for (const auto& c : cases) {
    ASSERT_TRUE(w.WriteEntry(c.plain));
    // Each expected line was made on its own from kIv, so a match for the second entry also shows
    // that it starts from the vector again and does not chain on from the first.
    want += c.line + "\n";
  }
  // The writer is still open here: each entry must have reached the store without a Close.
  EXPECT_EQ(fs->Contents("/s"), want);
  CipherEntryReader r(std::make_unique<FileHandler>("/s", file::kReaderFlags, fs), kKey, kIv);
  ASSERT_TRUE(r.Open());
  for (const auto& c : cases) EXPECT_EQ(r.ReadNext().value_or("<error>"), c.plain);
}

// The line length is (plain / 16 + 1) * 32, as padding is added even to whole blocks: 15 bytes
// give 32 characters, 16 give 64, and 1000 give (62 + 1) * 32 = 2016.
TEST(Cipher, LineLengthsAndRoundTrips) {
  struct Case {
    std::size_t plain;
    std::size_t lineChars;
  } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 64}, {17, 64}, {31, 64}, {32, 96}, {1000, 2016}};
  auto fs = std::make_shared<MemFS>();
  CipherEntryWriter w(std::make_unique<FileHandler>("/s", file::kWriterFlags, fs));
  ASSERT_TRUE(w.Open());
  std::vector<std::string> plains;
  for (const auto& c : cases) {
    std::string plain(c.plain, '\0');
    // Steps of 7 pass through all 256 byte values in the longest text, including the line break
    // and the zero byte, which must not disturb a store that is divided into lines.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + 1);
    std::string line = Encrypt(plain);
    EXPECT_EQ(line.size(), c.lineChars) << c.plain;
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(w.WriteEntry(plain));
    plains.push_back(plain);
  }
  ASSERT_TRUE(w.WriteEntry(plains.back()));  // equal plaintexts give equal lines
  ASSERT_TRUE(w.Close());

  FileHandler lines("/s", file::kReaderFlags, fs);
  ASSERT_TRUE(lines.Open());
  // Reads the last two lines, counted from the end of the store, through the plain file handler,
  // so the encrypted text itself is compared and not what it decrypts to.
  EXPECT_EQ(*lines.ReadEntry(0, 2), *lines.ReadEntry(-1, 2));

  CipherEntryReader r(std::make_unique<FileHandler>("/s", file::kReaderFlags, fs));
  ASSERT_TRUE(r.Open());
  for (const auto& plain : plains) {
    auto got = r.ReadNext();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, plain);
  }
  // The repeated entry is not in `plains`, so it has to be read here before the end of the store
  // can be reported.
  ASSERT_TRUE(r.ReadNext());
  auto end = r.ReadNext();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().IsEOF());
  // The store has nine lines, so going back 100 from the end passes its beginning.
  auto bof = r.ReadEntry(-100, 2);
  ASSERT_FALSE(bof);
  EXPECT_TRUE(bof.error().IsBOF());
}

TEST(Cipher, BadLinesFailAndReadingGoesOn) {
  const std::string good = Encrypt("good");
  const std::string line64 = Encrypt("sixteen bytes!!!");  // 64 characters
  // A padding count of 200: the last plaintext byte of a forged block.
  std::string key, iv;
  DecodeHex(build::kStoreKeyHex, key);
  DecodeHex(build::kStoreIvHex, iv);
  auto aes = AesCbc::New(key, iv);
  // PKCS#7 counts for 16-byte blocks run from 1 to 16, so 200 can never be valid. Encrypt works in
  // place on the whole block and adds no padding, which keeps the forged count as the last byte.
  std::string forged(16, static_cast<char>(200));
  ASSERT_TRUE((*aes)->Encrypt(forged));
  std::string forgedLine;
  AppendHex(forged, forgedLine);

  // An odd last character is dropped before the length is judged, so 65 characters read as 64.
  // What is left must be whole blocks of 32 characters: 62 and 30 are not. An empty line is no
  // error but an empty entry.
  struct Case {
    const char* name;
    std::string line;
    std::string wantError;  // empty: reads as `want`
    std::string want;
  } cases[] = {
      {"62 characters", line64.substr(0, 62), "entry is incorrect length", ""},
      {"30 characters", line64.substr(0, 30), "entry is incorrect length", ""},
      {"65 characters read as 64", line64 + "f", "", "sixteen bytes!!!"},
      {"padding count 200", forgedLine, "entry has invalid padding", ""},
      {"not hexadecimal", std::string(32, 'g'), "entry is not hexadecimal", ""},
      {"upper-case digits",
       [&] {
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF.
         std::string u = good;
         for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return u;
       }(),
       "", "good"},
      {"empty line", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = std::make_shared<MemFS>();
    auto r = ReaderOver(fs, c.line + "\n" + good + "\n");
    auto got = r->ReadNext();
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
      EXPECT_TRUE(got.error().IsCorrupt());
    }
    // A failed read has still consumed its line: this call must give the line after it and not the
    // same error again.
    auto next = r->ReadNext();
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(*next, "good");
  }
}

TEST(Cipher, AnotherKeyCannotReadTheStore) {
  auto fs = std::make_shared<MemFS>();
  fs->SetContents("/s", Encrypt(R"({"level":"info"})") + "\n");
  CipherEntryReader r(std::make_unique<FileHandler>("/s", file::kReaderFlags, fs),
                      "00112233445566778899aabbccddeeff");
  ASSERT_TRUE(r.Open());
  auto got = r.ReadNext();
  // Decrypting with the wrong key gives noise, which by chance can end in a valid padding count. A
  // successful read is therefore accepted as long as the text differs.
  EXPECT_TRUE(!got || *got != R"({"level":"info"})");
}

TEST(Cipher, OpenCreatesTheCipherOnceAndKeyErrorsLeaveNone) {
  auto fs = std::make_shared<MemFS>();
  CipherEntryWriter w(std::make_unique<FileHandler>("/s", file::kWriterFlags, fs));
  EXPECT_EQ(w.BlockSize(), 0u);
  EXPECT_FALSE(w.WriteEntry("x"));  // before Open
  ASSERT_TRUE(w.Open());
  // A second Open succeeds but does nothing below: the count of opened files stays at 1.
  ASSERT_TRUE(w.Open());
  EXPECT_EQ(w.BlockSize(), 16u);
  EXPECT_EQ(fs->Calls(MemFS::Op::kOpen), 1);

  // The first key is valid hexadecimal but only 5 bytes long; the second has the right length but
  // starts with characters that are not digits.
  for (const char* key : {"0011223344", "zz112233445566778899aabbccddeeff"}) {
    CipherEntryWriter bad(std::make_unique<FileHandler>("/t", file::kWriterFlags, fs), key);
    auto opened = bad.Open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(bad.BlockSize(), 0u);
    EXPECT_FALSE(bad.WriteEntry("x"));
    CipherEntryReader badReader(std::make_unique<FileHandler>("/t", file::kReaderFlags, fs), key);
    EXPECT_FALSE(badReader.Open());
  }
  // The layer below failing to open: its error, and no cipher.
  CipherEntryReader missing(std::make_unique<FileHandler>("/none", file::kReaderFlags, fs));
  auto opened = missing.Open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), StoreError::Kind::kNotExist);
  EXPECT_EQ(missing.BlockSize(), 0u);
}

}  // namespace
}  // namespace vek::common::handlers::cipher

namespace vek::common::handlers::cipher {
namespace {

// The hexadecimal decoder against a plain reference: every length, both cases, and a character
// that is not a digit at every position (the fast path decodes 32 characters at a time).
TEST(DecodeHex, AgreesWithAPlainDecoderOnEveryPositionAndLength) {
  auto reference = [](std::string_view text, std::string& out) {
    // Odd lengths are refused before anything is written, so `out` stays empty for them.
    if (text.size() % 2 != 0) return false;
    auto value = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
      int hi = value(text[i]), lo = value(text[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
  };
  const std::string digits = "0123456789abcdefABCDEF";
  std::uint32_t seed = 7;
  // The fixed seed gives the same texts on every run. The product wraps at 32 bits, and the caller
  // drops the low 8 bits because those of such a generator repeat after short cycles.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  // Up to 100 characters gives none to three whole blocks of 32, with tails of differing lengths
  // left for the code after the fast path.
  for (std::size_t length = 0; length <= 100; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += digits[(next() >> 8) % digits.size()];
    std::string want, got;
    ASSERT_EQ(DecodeHex(text, got), reference(text, want)) << text;
    // This is compared for refused texts too: for an odd length the decoder must leave its output
    // empty, like the reference.
    EXPECT_EQ(got, want) << text;
    for (std::size_t at = 0; at < length; ++at) {
      // These include the direct neighbours of the digit ranges ('/' and ':' around 0-9, '@' and
      // 'G' around A-F, '`' and 'g' around a-f) and bytes with the high bit set, which are
      // negative where char is signed.
      for (unsigned char bad : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\x80', '\xff', 'z'}) {
        std::string broken = text;
        broken[at] = static_cast<char>(bad);
        std::string out;
        EXPECT_FALSE(DecodeHex(broken, out)) << "length " << length << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace vek::common::handlers::cipher

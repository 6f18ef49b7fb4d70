// The web configuration file: what it accepts, what it refuses and with which message, and
// the TLS context made from it.
#include "server/web_config.h"

#include <gtest/gtest.h>

#include "server/log_capture.h"
#include "server/secure_fixture.h"
#include "server/tls_context.h"

namespace vek::server::testing {
namespace {

// 7 characters of prefix plus 31 plus 22 make 60, the length of a bcrypt hash. Tests put another
// variant or cost in front of substr(7), which keeps the 53 characters after the prefix and so the
// right length.
const std::string kHash = "$2y$10$" + std::string(53 - 22, 'a') + std::string(22, 'B');

TEST(WebConfigTest, AcceptsTheExporterLayout) {
  // The second argument is the directory that relative file names are joined to. cert_file and
  // client_ca_file are relative and gain /etc/vek, while the absolute key_file must come back
  // unchanged.
  auto config = ParseWebConfig(R"(
tls_server_config:
  cert_file: server.pem
  key_file: /etc/vek/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.pem
  min_version: TLS13
basic_auth_users:
  alice: )" + kHash + "\n",
                               "/etc/vek");
  ASSERT_TRUE(config) << config.error();
  // tls is optional and is read through -> below, so the test has to stop here when it is unset.
  ASSERT_TRUE(config->tls);
  EXPECT_EQ(config->tls->certFile, "/etc/vek/server.pem");
  EXPECT_EQ(config->tls->keyFile, "/etc/vek/server.key");
  EXPECT_EQ(config->tls->clientCaFile, "/etc/vek/ca.pem");
  EXPECT_EQ(config->tls->clientAuth, ClientAuth::kRequireAndVerify);
  EXPECT_EQ(config->tls->minVersion, kTls13);
  // The extra parentheses keep the commas of the template arguments and braces from being taken as
  // separators of macro arguments.
  EXPECT_EQ(config->users, (std::map<std::string, std::string>{{"alice", kHash}}));

  // An empty file is valid and means neither TLS nor users, not an error.
  auto empty = ParseWebConfig("", "/etc");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->tls);
  EXPECT_TRUE(empty->users.empty());

  // With only the two required keys set, TLS 1.2 is the oldest version served and no client
  // certificate is asked for.
  auto defaults = ParseWebConfig("tls_server_config:\n  cert_file: a\n  key_file: b\n", "");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->tls->minVersion, kTls12);
  EXPECT_EQ(defaults->tls->clientAuth, ClientAuth::kNone);
}

TEST(WebConfigTest, CipherSuitesTakeTheIanaNamesOfTls12Suites) {
  // The names are turned into the ones OpenSSL uses, in the order of the file. The RSA ChaCha20
  // suite is written without its _SHA256 ending and the ECDSA one with it, and both forms are
  // taken. A suite with plain RSA key exchange loses its prefix altogether:
  // TLS_RSA_WITH_AES_128_CBC_SHA becomes AES128-SHA.
  auto config = ParseWebConfig(
      "tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites:\n"
      "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"
      "    - TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305\n"
      "    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\n"
      "    - TLS_RSA_WITH_AES_128_CBC_SHA\n",
      "");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(
      config->tls->cipherSuites,
      (std::vector<std::string>{"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305",
                                "ECDHE-ECDSA-CHACHA20-POLY1305", "AES128-SHA"}));
  // Without the key the list stays empty. That differs from an explicit empty list in the file,
  // which is refused in the test below.
  auto defaults = ParseWebConfig("tls_server_config:\n  cert_file: a\n  key_file: b\n", "");
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->tls->cipherSuites.empty());
}

TEST(WebConfigTest, RefusesWhatItCannotHonour) {
  // A complete, valid section. A row that appends lines indented by two spaces extends this
  // mapping, so the added lines alone cause the refusal; a row that appends an unindented key
  // starts a new section.
  const std::string tls = "tls_server_config:\n  cert_file: a\n  key_file: b\n";
  // error is a piece the message must contain, not the whole message. The bcrypt rows each break
  // one property of a good hash: substr(0, 59) is one character short, $2x$ is a variant that is
  // not taken, and cost 03 lies below the lowest bcrypt cost of 04.
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cert_fil: c\n",
       "unknown key \"cert_fil\" in tls_server_config"},
      {"tls_config:\n  cert_file: a\n", "unknown key \"tls_config\""},
      {"http_server_config:\n  http2: false\n", "http_server_config is not supported"},
      {tls + "  cipher_suites: x\n",
       "tls_server_config.cipher_suites must be a list of suite names"},
      {tls + "  cipher_suites: []\n", "tls_server_config.cipher_suites must be a list"},
      {tls + "  cipher_suites:\n    - TLS_AES_128_GCM_SHA256\n",
       "cipher_suites: TLS_AES_128_GCM_SHA256 is a TLS 1.3 suite"},
      {tls + "  cipher_suites:\n    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA512\n",
       "cipher_suites: unknown suite \"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA512\""},
      {"tls_server_config:\n  key_file: b\n", "tls_server_config.cert_file is missing"},
      {"tls_server_config:\n  cert_file: a\n", "tls_server_config.key_file is missing"},
      {tls + "  min_version: TLS11\n", "min_version TLS11 is not served"},
      {tls + "  min_version: TLS1.2\n", "min_version \"TLS1.2\" is not one of TLS12, TLS13"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n", "max_version is older"},
      {tls + "  client_auth_type: RequireAnyClientCert\n  client_ca_file: c\n",
       "client_auth_type RequireAnyClientCert is not supported"},
      {tls + "  client_auth_type: Sometimes\n", "client_auth_type \"Sometimes\" is not one of"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
      {tls + "  client_ca_file: c\n", "client_ca_file is set but client_auth_type"},
      {"tls_server_config:\n  cert_file: [a, b]\n  key_file: b\n",
       "tls_server_config.cert_file must be a text"},
      {"basic_auth_users:\n  alice: secret\n", "the hash of user \"alice\" is not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $1$abc$def\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  alice: " + kHash.substr(0, 59) + "\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $2x$10$" + kHash.substr(7) + "\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $2b$03$" + kHash.substr(7) + "\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  \"a:b\": " + kHash + "\n", "user \"a:b\" holds a colon"},
      // A cost whose checks take minutes: the decoy of every unknown user would cost as much.
      {"basic_auth_users:\n  alice: $2b$17$" + kHash.substr(7) + "\n",
       "the hash of user \"alice\" has bcrypt cost 17; at most 16 is taken"},
      {"basic_auth_users:\n  alice: $2b$31$" + kHash.substr(7) + "\n", "has bcrypt cost 31"},
      // Suites that protect nothing: every TLS 1.2 handshake would fail, or be readable.
      {tls + "  cipher_suites:\n    - TLS_ECDHE_ECDSA_WITH_NULL_SHA\n",
       "cipher_suites: TLS_ECDHE_ECDSA_WITH_NULL_SHA does not encrypt"},
      {tls + "  cipher_suites:\n    - TLS_RSA_WITH_NULL_SHA256\n", "does not encrypt"},
      {tls + "  cipher_suites:\n    - TLS_ECDH_anon_WITH_AES_128_CBC_SHA\n",
       "cipher_suites: TLS_ECDH_anon_WITH_AES_128_CBC_SHA does not authenticate the server"},
      {tls + "  cipher_suites:\n    - TLS_NULL_WITH_NULL_NULL\n", "does not encrypt"},
      {"basic_auth_users: [alice]\n", "basic_auth_users must be a mapping"},
      {"- a\n- b\n", "the file must hold a mapping"},
      {"a: [\n", "not valid YAML"},
      // A section or setting given twice would otherwise let the later one win unnoticed.
      {"basic_auth_users:\n  alice: " + kHash + "\nbasic_auth_users:\n  mallory: " + kHash + "\n",
       "basic_auth_users is given twice"},
      {tls + "tls_server_config:\n  cert_file: c\n  key_file: d\n",
       "tls_server_config is given twice"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: c\n"
             "  client_auth_type: NoClientCert\n",
       "tls_server_config.client_auth_type is given twice"},
  };
  for (const auto& c : cases) {
    auto config = ParseWebConfig(c.yaml, "/etc/vek");
    // error() may only be called on a failed result, so a row that is wrongly accepted must end
    // the test here.
    ASSERT_FALSE(config) << c.yaml;
    EXPECT_NE(config.error().find(c.error), std::string::npos) << c.yaml << "\n" << config.error();
    // A password written where its hash belongs is never repeated.
    EXPECT_EQ(config.error().find("secret"), std::string::npos) << config.error();
  }
}

TEST(WebConfigTest, TakesBcryptCostsUpToSixteen) {
  // 04 is the lowest cost bcrypt has and 16 the highest taken here; 17 is refused in the test
  // above.
  for (const char* cost : {"04", "10", "14", "15", "16"}) {
    const std::string hash = std::string("$2b$") + cost + "$" + kHash.substr(7);
    // stoi reads base 10, so the leading zero does not matter: "04" is 4.
    EXPECT_EQ(BcryptCost(hash), std::stoi(cost));
    EXPECT_TRUE(ParseWebConfig("basic_auth_users:\n  u: " + hash + "\n", "")) << hash;
  }
  // Text that is not a bcrypt hash has cost 0, which no real hash can have.
  EXPECT_EQ(BcryptCost("secret"), 0);
}

TEST(WebConfigTest, TakesEveryBcryptVariantLibcryptMakes) {
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    // These are real hashes of a password, so the check is also held against what the library
    // writes and not just against the made-up kHash.
    std::string hash = BcryptHash("pw", prefix);
    EXPECT_TRUE(IsBcryptHash(hash)) << hash;
    EXPECT_TRUE(ParseWebConfig("basic_auth_users:\n  u: " + hash + "\n", "")) << hash;
  }
}

TEST(WebConfigTest, LoadingFailsWithThePathAndTheReason) {
  // files is declared first and so is destroyed last, after tls, which was built on it.
  ScratchFiles files;
  TlsFiles tls(files);
  // The system's reason for the failed open must reach the message, along with the quoted path.
  auto missing = LoadWebSecurity((files.Dir() / "none.yml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "web config file \"" + (files.Dir() / "none.yml").string() +
                                 "\": No such file or directory");

  // File names in the yaml are relative to the directory of web.yml, so gone.pem is reported as a
  // path inside the scratch directory. The later rows name files that can be opened but do not fit
  // their role: a key of another certificate, then a key where a certificate or a CA file belongs.
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"tls_server_config:\n  cert_file: gone.pem\n  key_file: server.key\n",
       "cert_file \"" + (files.Dir() / "gone.pem").string() + "\": No such file or directory"},
      {"tls_server_config:\n  cert_file: server.pem\n  key_file: gone.key\n",
       "key_file \"" + (files.Dir() / "gone.key").string() + "\": No such file or directory"},
      {"tls_server_config:\n  cert_file: server.pem\n  key_file: client.key\n",
       "does not match cert_file"},
      {"tls_server_config:\n  cert_file: server.key\n  key_file: server.key\n", "cert_file"},
      {"tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
       "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: server.key\n",
       "client_ca_file"},
  };
  for (const auto& c : cases) {
    // The same web.yml is rewritten for each row, so the path in the message stays the same and
    // only the reason changes.
    auto path = files.Write("web.yml", c.yaml);
    auto loaded = LoadWebSecurity(path.string());
    ASSERT_FALSE(loaded) << c.yaml;
    // The config file's path has to come first, even when the fault lies in a file it names.
    EXPECT_TRUE(loaded.error().starts_with("web config file \"" + path.string() + "\": "))
        << loaded.error();
    EXPECT_NE(loaded.error().find(c.error), std::string::npos) << loaded.error();
  }

  // The same certificate and key without a fault do load, which shows that the rows above failed
  // for their stated reason and not because of the fixture.
  auto path = files.Write("web.yml",
                          "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n");
  auto loaded = LoadWebSecurity(path.string());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->tls);
  // No basic_auth_users section means no authenticator is made.
  EXPECT_FALSE(loaded->auth);
}

// A dear hash is taken with a warning at start, naming the user (escaped) and the cost; a usual
// one without.
TEST(WebConfigTest, DearBcryptCostsAreWarnedAbout) {
  ScratchFiles files;
  // The capture has to be in place before the load, because the warning is written while the file
  // is being loaded.
  auto capture = CapturePlainLog();
  // Cost 15 is within the limit of 16, so it is accepted, yet high enough for the warning. kHash
  // has cost 10 and stays below it.
  const std::string dear = "$2b$15$" + kHash.substr(7);
  // The C++ literal puts a backslash and an e into the file, which a double-quoted YAML key turns
  // into the escape byte 0x1b. The user name therefore holds a terminal control sequence.
  auto path = files.Write(
      "web.yml", "basic_auth_users:\n  \"ops\\e[2K\": " + dear + "\n  scraper: " + kHash + "\n");
  auto loaded = LoadWebSecurity(path.string());
  // Done before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the default log as the capture set it up.
  log::Default().Reset();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->auth);
  const std::string log = capture->Text();
  // The doubled backslash matches the four printed characters \x1b, not the byte itself.
  EXPECT_NE(log.find("level=warning msg=basic_auth_users: the hash of user \"ops\\x1b[2K\" has "
                     "bcrypt cost 15: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("scraper"), std::string::npos) << log;
  // The raw byte must appear nowhere in the log, where it could steer the terminal of whoever
  // reads it.
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

}  // namespace
}  // namespace vek::server::testing

// The connection options over the real command tree, and their value types.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/decode64.h"
#include "cmd/flags.h"
#include "common/file_readers.h"
#include "parse_helpers.h"

namespace vek::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ParseCommandLine;

// The directory name holds the process id, so test processes running side by side do not share
// files. Within one process every test gets the same directory, so each must pick its own name.
// Only the directory is created, not the returned path itself.
fs::path scratch(const std::string& name) {
  fs::path dir = fs::path(::testing::TempDir()) / ("vek-options-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir / name;
}

// Binary mode keeps the line feeds exactly as given, which the trailing line feed tests count on.
// The temporary stream is closed at the end of the statement, so the content can be read as soon
// as this returns.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Parses the arguments and applies the connection options to a fresh configuration. The text in
// error is replaced on each call, so one string can serve several calls. When the parser yields no
// command, the returned configuration holds just the preset seed.
client::BrontavixConfig configFrom(const std::vector<std::string>& args, std::string* error) {
  // Errors are printed by the parser on standard error; the test reads them from there.
  ::testing::internal::CaptureStderr();
  auto parsed = ParseCommandLine(args);
  *error = ::testing::internal::GetCapturedStderr();
  client::BrontavixConfig conf;
  // The preset seed already has port 3000, so a --port option has no gap to fill in it: with
  // "--port 4000" and no --host it stays at 3000, as the builtin_ignores_port case expects.
  conf.Seeds = {std::make_shared<client::HostTLSPort>(client::HostTLSPort{"127.0.0.1", "", 3000})};
  if (parsed.command != nullptr) setBrontavixConf(conf, parsed.tree->connection);
  return conf;
}

// The name becomes the suffix of the generated test name, so it must be unique and made of
// letters, digits and underscores. Rows are filled by position, so the order of the fields
// matters.
struct SeedCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> seeds;  // display texts after the settings are made
  std::string error;               // expected in the parser's error; empty when none
};

// Shown by the test runner in place of the raw bytes of the case.
void PrintTo(const SeedCase& c, std::ostream* os) { *os << c.name; }

class Seeds : public ::testing::TestWithParam<SeedCase> {};

TEST_P(Seeds, FromTheCommandLine) {
  const auto& c = GetParam();
  std::string error;
  auto conf = configFrom(c.args, &error);
  // The error is matched as a part of the output, since the parser prints more around it. The
  // seeds of such a row are not compared, which is why those rows leave them empty.
  if (!c.error.empty()) {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    return;
  }
  EXPECT_EQ(error, "");
  std::vector<std::string> texts;
  for (const auto& s : conf.Seeds) texts.push_back(s->String());
  EXPECT_EQ(texts, c.seeds);
}

// The first --host replaces the built-in seed and later ones append: "--host a -h b,c" gives a, b
// and c. --port and --tls-name then fill only the parts an item lacks, wherever they stand on the
// command line: "a,b:3001" with port 4000 gives a:4000 and b:3001. The empty item after a trailing
// comma is kept as a seed with no host. A leading 0 means octal, so 010 is port 8 and 09 is an
// error.
INSTANTIATE_TEST_SUITE_P(
    Host, Seeds,
    ::testing::Values(
        SeedCase{"builtin_ignores_port", {"start", "--port", "4000"}, {"127.0.0.1:3000"}, ""},
        SeedCase{"port_fills_missing",
                 {"start", "--host", "a,b:3001", "--port", "4000"},
                 {"a:4000", "b:3001"},
                 ""},
        SeedCase{"replace_then_append",
                 {"data", "--host", "a", "-h", "b,c"},
                 {"a:3000", "b:3000", "c:3000"},
                 ""},
        SeedCase{"trailing_comma", {"start", "--host", "a,"}, {"a:3000", ":3000"}, ""},
        SeedCase{"bracketed_with_tls",
                 {"start", "--host", "[fe80::1]:tls1:3000"},
                 {"fe80::1:tls1:3000"},
                 ""},
        SeedCase{"empty_tls_name_filled",
                 {"start", "--host", "a::3000", "--tls-name", "n"},
                 {"a:n:3000"},
                 ""},
        SeedCase{"tls_name_only_where_missing",
                 {"start", "--tls-name", "n", "--host", "a,b:m:3000"},
                 {"a:n:3000", "b:m:3000"},
                 ""},
        SeedCase{"octal_port", {"start", "--host", "a:010"}, {"a:8"}, ""},
        SeedCase{"bracketed_no_port", {"start", "--host", "[::1]", "-p", "3100"}, {"::1:3100"}, ""},
        SeedCase{"no_digits_after_last_colon",
                 {"start", "--host", "a:x:y"},
                 {},
                 "does not match any expected formats"},
        SeedCase{"port_overflow",
                 {"start", "--host", "a:99999999999999999999"},
                 {},
                 "failed to parse port : "},
        SeedCase{"bad_octal", {"start", "--host", "a:09"}, {}, "failed to parse port : "}),
    [](const auto& info) { return info.param.name; });

// The parser itself applies no defaults: a missing TLS name stays empty and a missing port stays
// 0, to be filled in when the settings are made. Brackets are stripped from the host, and they are
// what keeps the colons of an IPv6 address apart from the separators.
TEST(ParseHostTLSPort, Fields) {
  struct Case {
    std::string text;
    std::string host, tlsName;
    std::int64_t port;
  } cases[] = {
      {"[::1]:node-a:3000", "::1", "node-a", 3000},
      {"[::1]:3000", "::1", "", 3000},
      {"[::1]", "::1", "", 0},
      {"10.0.0.1:node-a:3000", "10.0.0.1", "node-a", 3000},
      {"10.0.0.1:3000", "10.0.0.1", "", 3000},
      {"10.0.0.1", "10.0.0.1", "", 0},
      // Greedy TLS name: everything between the first and the last colon.
      {"h:a:b:4000", "h", "a:b", 4000},
      {"h:0010", "h", "", 8},  // digits after a leading 0 are octal
      {"", "", "", 0},
  };
  for (const auto& c : cases) {
    auto got = parseHostTLSPort(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(got->Host, c.host) << c.text;
    EXPECT_EQ(got->TLSName, c.tlsName) << c.text;
    EXPECT_EQ(got->Port, c.port) << c.text;
  }
}

// Set works item by item and does not roll back: of "b:2,c:x:y,d:4" the first item is stored, the
// second fails, and the third is not reached. The first successful Set drops the default host. A
// single item is shown bare, several in brackets.
TEST(HostTLSPortSliceFlag, FailedItemKeepsThoseBeforeIt) {
  HostTLSPortSliceFlag flag;
  EXPECT_EQ(flag.String(), "127.0.0.1");
  ASSERT_TRUE(flag.Set("a:1"));
  EXPECT_EQ(flag.String(), "a:1");
  auto failed = flag.Set("b:2,c:x:y,d:4");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "does not match any expected formats");
  EXPECT_EQ(flag.GetSlice(), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(flag.String(), "[a:1, b:2]");
}

class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument overwrites a value inherited from the caller's environment. The unset
    // below has the same purpose: the test of a missing variable must not depend on where it runs.
    setenv("VEK_TEST_PASS", "from-env", 1);
    setenv("VEK_TEST_B64", "c2VjcmV0Cg==", 1);  // "secret\n"
    unsetenv("VEK_TEST_UNSET");
  }
};

TEST_F(Env, PasswordForms) {
  fs::path file = scratch("pass");
  writeFile(file, "from-file\n\n");
  struct Case {
    std::string given;
    // For failing rows this is matched as a part of the parser's output, for the others it must
    // equal the stored password.
    std::string want;  // the password, or the error text expected
    bool fails = false;
  } cases[] = {
      {"clear", "clear"},
      {"env", "env"},  // no colon: a clear password
      {"env:VEK_TEST_PASS", "from-env"},
      {"env:VEK_TEST_UNSET", "env:VEK_TEST_UNSET"},  // empty result: the text itself
      {"env-b64:VEK_TEST_B64", "secret"},
      {"b64:YWJjCg==", "abc"},
      {"file:" + file.string(), "from-file\n"},  // only one final line feed is removed
      {"weird:thing", "weird:thing"},
      {"b64:!!", "illegal base64 data at input byte 0", true},
      {"file:/nonexistent/pass", "failed to read from file `/nonexistent/pass`: `", true},
  };
  for (const auto& c : cases) {
    std::string error;
    auto conf = configFrom({"start", "--password", c.given}, &error);
    if (c.fails) {
      EXPECT_NE(error.find(c.want), std::string::npos) << c.given << ": " << error;
    } else {
      EXPECT_EQ(error, "") << c.given;
      EXPECT_EQ(conf.Password, c.want) << c.given;
    }
  }
}

// The secret itself must cause the error here: the "!" is not a base64 character, so decoding
// fails while the parser holds the value. The help output is then requested after a password has
// been set, when a current value could be shown.
TEST_F(Env, SecretsStayOutOfErrorsAndHelp) {
  std::string error;
  configFrom({"start", "--password", "b64:hunter2!", "--tls-keyfile-password", "x"}, &error);
  // Shows that an error was really printed; without it the next check would also pass on empty
  // output.
  EXPECT_NE(error.find("Error:"), std::string::npos);
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;

  ::testing::internal::CaptureStdout();
  auto parsed = ParseCommandLine({"start", "--password", "hunter2", "-u"});
  std::string help = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(parsed.status, 0);
  EXPECT_NE(help.find("--password"), std::string::npos);
  EXPECT_EQ(help.find("hunter2"), std::string::npos);
}

TEST_F(Env, CertificateForms) {
  fs::path ca = scratch("ca.pem");
  writeFile(ca, "CA-PEM\n");
  fs::path dir = scratch("cas");
  fs::create_directories(dir);
  // b.pem is written before a.pem so that the expected order, A then B, shows sorting by name and
  // not order of creation.
  writeFile(dir / "b.pem", "B\n");
  writeFile(dir / "a.pem", "A");
  fs::path withSub = scratch("cas-sub");
  // A subdirectory cannot be read as a certificate file, so it makes the whole --tls-capath option
  // fail. The error names the entry alone, without its directory.
  fs::create_directories(withSub / "inner");
  writeFile(withSub / "a.pem", "A");

  std::string error;
  auto conf = configFrom({"start", "--tls-enable", "--tls-cafile", ca.string(), "--tls-capath",
                          dir.string(), "--tls-certfile", "b64:Q0VSVA==", "--tls-keyfile",
                          "env-b64:VEK_TEST_B64", "--tls-keyfile-password", "env:VEK_TEST_PASS"},
                         &error);
  EXPECT_EQ(error, "");
  // The --tls-cafile content comes first, then the files of --tls-capath. Each loses its final
  // line feed, and a file without one, such as a.pem, is taken as it is.
  EXPECT_EQ(conf.RootCA, (std::vector<std::string>{"CA-PEM", "A", "B"}));
  EXPECT_EQ(conf.Cert, "CERT");
  EXPECT_EQ(conf.Key, "secret");
  EXPECT_EQ(conf.KeyPass, "from-env");

  // The env form is not one of the certificate forms: env:X is a file name.
  configFrom({"start", "--tls-cafile", "env:VEK_TEST_PASS"}, &error);
  EXPECT_NE(error.find("failed to read from file `"), std::string::npos) << error;
  // Checked apart from the prefix because the reported path is made absolute, so the working
  // directory stands between the two.
  EXPECT_NE(error.find("env:VEK_TEST_PASS`"), std::string::npos) << error;

  configFrom({"start", "--tls-capath", withSub.string()}, &error);
  EXPECT_NE(error.find("failed to read from file `inner`"), std::string::npos) << error;
}

TEST_F(Env, TlsMaterialReachesTheSettingsOnlyWithTlsEnabled) {
  fs::path ca = scratch("ca2.pem");
  writeFile(ca, "CA");
  std::string error;
  auto conf = configFrom({"start", "--tls-cafile", ca.string(), "--tls-certfile",
                          "b64:Q0VSVA==", "--tls-protocols", "all"},
                         &error);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(conf.RootCA.empty());
  EXPECT_EQ(conf.Cert, "");
  // Even "--tls-protocols all" leaves the version at 0, its value when no TLS settings are made.
  EXPECT_EQ(conf.TLSProtocolsMinVersion, 0);
  // ...but they are still read and checked.
  configFrom({"start", "--tls-cafile", "/nonexistent/ca.pem"}, &error);
  EXPECT_NE(error.find("Error:"), std::string::npos);
}

// Names match in either letter case: "pki" and "Pki" both give 2. An unknown name is a parse
// error, not a fall back to the default.
TEST(AuthMode, Names) {
  struct Case {
    std::string given;
    int want;
  } cases[] = {{"INTERNAL", 0}, {"external", 1}, {"pki", 2}, {"Pki", 2}};
  for (const auto& c : cases) {
    std::string error;
    auto conf = configFrom({"start", "--auth", c.given}, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(conf.AuthMode, c.want) << c.given;
  }
  std::string error;
  configFrom({"start", "--auth", "ldap"}, &error);
  EXPECT_NE(error.find("unrecognized auth mode"), std::string::npos) << error;
  authModeFlag flag;
  EXPECT_EQ(flag.String(), "INTERNAL");
}

// Each row starts from a new flag at 1.2-1.2. A bare name sets the range, "+" adds and "-"
// removes: "all -TLSv1" is 1.0-1.2 less 1.0, so 1.1-1.2. The result must have no gap, so 1.0 with
// 1.2 but not 1.1 is refused. Names are case-sensitive on input, though shown in capitals, and the
// full range is shown as "all".
TEST(TlsProtocols, Table) {
  using client::kTLSv1_0, client::kTLSv1_1, client::kTLSv1_2;
  struct Case {
    std::string given;
    client::TLSProtocol min, max;  // expected range (starting from 1.2-1.2)
    std::string error;
    std::string shown;
  } cases[] = {
      {"", kTLSv1_2, kTLSv1_2, "", "TLSV1.2"},
      {"TLSv1.1 +TLSv1.2", kTLSv1_1, kTLSv1_2, "", "TLSV1.1,TLSV1.2"},
      {"all -TLSv1", kTLSv1_1, kTLSv1_2, "", "TLSV1.1,TLSV1.2"},
      {"all", kTLSv1_0, kTLSv1_2, "", "all"},
      {"  TLSv1\t+TLSv1.1 ", kTLSv1_0, kTLSv1_1, "", "TLSV1,TLSV1.1"},
      {"TLSv1", kTLSv1_0, kTLSv1_0, "", "TLSV1"},

      {"TLSv1 TLSv1.1", 0, 0,
       "TLS protocol TLSv1.1 overrides already set parameters. Check if a +/- prefix is missing",
       ""},
      {"+TLSv1 +TLSv1.2", 0, 0, "you may only specify a range of protocols", ""},
      {"tlsv1.2", 0, 0, "unknown protocol version tlsv1.2", ""},
      {"+SSLv2", 0, 0, "SSLv2 not supported (RFC 6176)", ""},
      {"SSLv3", 0, 0, "SSLv3 not supported", ""},
  };
  for (const auto& c : cases) {
    tlsProtocolsFlag flag;
    auto set = flag.Set(c.given);
    if (!c.error.empty()) {
      ASSERT_FALSE(set) << c.given;
      EXPECT_EQ(set.error(), c.error);
      EXPECT_EQ(flag.min, kTLSv1_2);  // a failed Set keeps the previous value
      EXPECT_EQ(flag.max, kTLSv1_2);
      continue;
    }
    ASSERT_TRUE(set) << c.given << ": " << set.error();
    EXPECT_EQ(flag.min, c.min) << c.given;
    EXPECT_EQ(flag.max, c.max) << c.given;
    EXPECT_EQ(flag.String(), c.shown) << c.given;
  }
}

// Removing every protocol is accepted but changes nothing: after "all", the range is still
// 1.0-1.2.
TEST(TlsProtocols, RemovingEverythingKeepsThePreviousRange) {
  tlsProtocolsFlag flag;
  ASSERT_TRUE(flag.Set("all"));
  ASSERT_TRUE(flag.Set("-all"));
  EXPECT_EQ(flag.min, client::kTLSv1_0);
  EXPECT_EQ(flag.max, client::kTLSv1_2);
  // A failed Set keeps the previous range too.
  ASSERT_TRUE(flag.Set("TLSv1.1"));
  // The second name has no sign and would override the first, so Set fails. The range was narrowed
  // to 1.1 beforehand, which tells a kept value apart from both the default 1.2 and the earlier
  // "all".
  EXPECT_FALSE(flag.Set("TLSv1 TLSv1.2"));
  EXPECT_EQ(flag.min, client::kTLSv1_1);
  EXPECT_EQ(flag.max, client::kTLSv1_1);
}

// The sign is a separator and not part of the value; otherwise the password would be "=s3cret".
// What follows it goes through the same password forms, so "-P=b64:!!" fails to decode.
TEST(ShortOptionWithEquals, ValueAfterTheSign) {
  std::string error;
  auto conf = configFrom({"start", "-P=s3cret", "-p=4000", "-h=a"}, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(conf.Password, "s3cret");
  EXPECT_EQ(conf.Seeds.front()->String(), "a:4000");
  configFrom({"start", "-P=b64:!!"}, &error);
  EXPECT_NE(error.find("illegal base64 data"), std::string::npos) << error;
}

// "YWJjCg==" decodes to "abc" and a line feed, which is dropped. Padding is strict: "YWJ" and
// "YQ=" are not whole groups of four, and "YQ==YQ==" has data after the padding.
TEST(Decode64, Table) {
  struct Case {
    std::string text;
    std::string want;
    bool fails = false;
  } cases[] = {
      {"YWJjCg==", "abc"},   {"YWJj", "abc"},   {"", ""},
      {"YWJjCgo=", "abc\n"},  // only one line feed is dropped
      {"YQ==", "a"},         {"YWI=", "ab"},    {"!!", "", true},
      {"YWJ", "", true},     {"YQ=", "", true}, {"YQ==YQ==", "", true},
  };
  for (const auto& c : cases) {
    auto got = decode64(c.text);
    if (c.fails) {
      EXPECT_FALSE(got) << c.text;
      // EXPECT_FALSE does not stop the test, so this keeps error() from being called on a result
      // that holds a value.
      if (!got) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the offset after it is left open.
        EXPECT_EQ(got.error().rfind("illegal base64 data at input byte ", 0), 0u);
      }
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(FileReaders, TrailingLineFeedAndErrors) {
  fs::path file = scratch("two-newlines");
  writeFile(file, "x\n\n");
  EXPECT_EQ(*common::ReadFromFile(file.string(), true), "x\n");
  EXPECT_EQ(*common::ReadFromFile(file.string(), false), "x\n\n");
  auto missing = common::ReadFromFile("/nonexistent/f", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "failed to read from file `/nonexistent/f`: `No such file or directory`");
  auto noDir = common::ReadFromPath("/nonexistent/dir", true);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().rfind("failed to read from file `/nonexistent/dir`: `", 0), 0u);
  // Paths are reported made absolute and cleaned; the empty path is the working directory.
  auto slash = common::ReadFromPath("/nonexistent/x/", true);
  EXPECT_EQ(slash.error().rfind("failed to read from file `/nonexistent/x`: `", 0), 0u);
  // The empty path resolves to the working directory, which is a directory and not a file, so the
  // read fails and the error names it.
  auto empty = common::ReadFromFile("", true);
  EXPECT_EQ(
      empty.error().rfind("failed to read from file `" + fs::current_path().string() + "`", 0), 0u)
      << empty.error();
}

}  // namespace
}  // namespace vek::cmd

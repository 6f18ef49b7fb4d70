// The server with a web configuration: TLS only, client certificates, basic authentication on
// every route, the same answers as without, and certificates renewed on disk served at once.
#include <openssl/ssl.h>

#include <csignal>
#include <fstream>

#include "log/logger.h"
#include "server/basic_auth.h"
#include "server/fake_entries.h"
#include "server/http_client.h"
#include "server/log_capture.h"
#include "server/secure_fixture.h"
#include "server/tls_client.h"
#include "server/tls_context.h"

namespace vek::server::testing {
namespace {

// Starts servers on loopback ports and talks to them over TLS, plain HTTP and raw sockets,
// checking the answers, the refusals, the certificate served and the captured log. The fixture
// gives each test its own files, certificates, fake store and log capture. A test usually passes
// YAML to start, which loads it into a WebSecurity and leaves the rest to startWith. limits_ is
// copied into the configuration there, so a test must change it before starting the server. What a
// server does in its own time, such as closing connections, is awaited with eventually.
constexpr const char* kUser = "prometheus";
constexpr const char* kPassword = "Tr0ub4dor&3-not-this-one";

class SecuredServer : public ::testing::Test {
 protected:
  // The log is captured before a test starts its server, so startup lines such as the
  // documentation address can be checked too.
  void SetUp() override {
    capture_ = CapturePlainLog();
    handler_->entries = FourEntries();
    handler_->path = files_.Write("vek.store", "0011aabb\nccdd\n").string();
  }
  void TearDown() override { log::Default().Reset(); }

  // A server over the fake store with the web configuration `yaml` (written beside the TLS
  // files); fails the test when it cannot start.
  std::unique_ptr<HttpServer> start(const std::string& yaml) {
    auto path = files_.Write("web.yml", yaml);
    auto security = LoadWebSecurity(path.string());
    // The ASSERT macros return without a value and so cannot be used here. A failure is recorded,
    // null is returned, and the caller's own ASSERT_TRUE ends the test.
    EXPECT_TRUE(security) << security.error();
    if (!security) return nullptr;
    return startWith(*security);
  }
  // Takes settings already built, so a test can also combine them without a YAML file. Port 0 lets
  // the system pick a free port, which tests read back with Port().
  std::unique_ptr<HttpServer> startWith(WebSecurity security) {
    ServerConfig config;
    config.port = 0;
    config.listenAddress = "127.0.0.1";
    config.entryHandler = handler_;
    config.outboundIp = [] { return std::expected<std::string, std::string>("127.0.0.1"); };
    config.security = std::move(security);
    config.limits = limits_;
    auto server = NewServer(std::move(config));
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
  }
  // Demands both a client certificate and a password, so a request to this server succeeds only
  // with client() and authorized() together. The file names carry no directory because start
  // writes the YAML beside them.
  std::string fullConfig() const {
    return "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
           "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n"
           "basic_auth_users:\n  " +
           std::string(kUser) + ": " + hash_ + "\n";
  }
  TlsClientOptions client() const {
    return {
        .caPem = tls_.ca.CertPem(), .certPem = tls_.client.certPem, .keyPem = tls_.client.keyPem};
  }
  std::vector<std::pair<std::string, std::string>> authorized() const {
    return {{"Authorization", BasicAuthorization(kUser, kPassword)}};
  }

  // Declaration order matters: tls_ is built from files_, so files_ has to come first.
  ScratchFiles files_;
  TlsFiles tls_{files_};
  std::string hash_ = BcryptHash(kPassword, "$2y$");
  std::shared_ptr<FakeEntryHandler> handler_ = std::make_shared<FakeEntryHandler>();
  std::shared_ptr<CaptureWriter> capture_;
  ServerLimits limits_;
};

// The expected values are not written down but fetched from an open server at run time, so the
// test keeps holding when an answer changes for both.
TEST_F(SecuredServer, AnswersEveryRouteAsTheOpenServerDoes) {
  auto secured = start(fullConfig());
  ASSERT_TRUE(secured);
  // Both servers share one handler and so the same entries; a difference in an answer can then
  // only come from how the servers are set up.
  TestServer open(handler_);
  // Error answers are compared as well: start=x is not a number and /v1/missing is not a route.
  for (const char* target :
       {"/v1/entries", "/v1/entries?key=level&val=error", "/v1/entries?val=info",
        "/v1/entries/range/index?start=1&end=2", "/v1/entries/range/index?start=x",
        "/v1/entries/range/time?start=2021-07-02T00:00:00Z", "/v1/health", "/v1/ping",
        "/v1/raw-store", "/v1/swagger/index.html", "/v1/swagger/swagger-ui.css", "/v1/missing"}) {
    SCOPED_TRACE(target);
    HttpResult plain = Get(open.Port(), target);
    auto got = TlsGet(secured->Port(), target, client(), authorized());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->http.status, plain.status);
    EXPECT_EQ(got->http.body, plain.body);
    EXPECT_EQ(got->http.Header("content-type"), plain.Header("content-type"));
    EXPECT_EQ(got->http.Header("content-disposition"), plain.Header("content-disposition"));
    EXPECT_EQ(got->version, TLS1_3_VERSION);
  }
  // doc.json is checked apart from the loop because its schemes entry names https here, so its
  // body is not expected to equal the open server's.
  auto doc = TlsGet(secured->Port(), "/v1/swagger/doc.json", client(), authorized());
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->http.body.find(R"("schemes":["https"])"), std::string::npos);
  EXPECT_NE(capture_->Text().find("API documentation can be found at https://127.0.0.1:"),
            std::string::npos);
}

TEST_F(SecuredServer, WrongOrMissingCredentialsGet401OnEveryRoute) {
  // Enough failed checks for every case below before the address would be answered 429.
  limits_.checks.failureBurst = 100;
  auto server = start(fullConfig());
  ASSERT_TRUE(server);
  // The wrong password is a leading part of the right one, so a comparison that stopped at the
  // shorter length would let it in. The unknown user comes with the right password, which must not
  // help.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"none", {}},
      {"wrong password", {{"Authorization", BasicAuthorization(kUser, "Tr0ub4dor&3")}}},
      {"unknown user", {{"Authorization", BasicAuthorization("mallory", kPassword)}}},
      {"not basic", {{"Authorization", "Bearer abc"}}},
  };
  // Four cases over nine targets make 36 refused requests, well under the burst of 100 set above.
  // Paths without a route must give 401 too, so a client without credentials cannot tell which
  // routes exist.
  for (const auto& c : cases) {
    for (const char* target :
         {"/v1/entries", "/v1/entries/range/index", "/v1/entries/range/time", "/v1/health",
          "/v1/ping", "/v1/raw-store", "/v1/swagger/index.html", "/v1/missing", "/"}) {
      SCOPED_TRACE(std::string(c.what) + " " + target);
      auto r = TlsGet(server->Port(), target, client(), c.headers);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->http.status, 401u);
      EXPECT_EQ(r->http.Header("www-authenticate"), "Basic realm=\"vek\"");
      EXPECT_EQ(r->http.body, R"({"error":"Unauthorized"})");
      EXPECT_EQ(r->http.Header("content-type"), "application/json; charset=utf-8");
    }
  }
  EXPECT_EQ(handler_->openStreams->load(), 0) << "nothing was loaded";
  std::string log = capture_->Text();
  // The first refusal is logged with its user name; the others of the interval only counted.
  EXPECT_NE(
      log.find("Authentication failed for user \"" + std::string(kUser) + "\" from 127.0.0.1"),
      std::string::npos)
      << log;
  // The first and last match being the same place means the line occurs once. It names the user of
  // the second case although the nine requests without credentials came first, so those must not
  // produce this line.
  EXPECT_EQ(log.find("Authentication failed"), log.rfind("Authentication failed")) << log;
  EXPECT_NE(log.find("status=401"), std::string::npos);
  // Dropping the six characters of "Basic " leaves the encoded user and password. The short
  // "Tr0ub4dor" catches both the right password and the wrong one sent above.
  for (const std::string& secret : {std::string(kPassword), std::string("Tr0ub4dor"),
                                    BasicAuthorization(kUser, kPassword).substr(6), hash_}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SecuredServer, RefusesPlainHttpAndClientsWithoutAGoodCertificate) {
  auto server = start(fullConfig());
  ASSERT_TRUE(server);

  RawConnection plain(server->Port(), std::chrono::seconds(10));
  plain.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  // The server may answer with a TLS alert before it closes, so the bytes need not be empty; they
  // just must not hold an HTTP answer.
  std::string raw = plain.ReadAll(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(raw.find("HTTP/"), std::string::npos) << raw;

  // Signed by the right CA but valid only from 48 to 24 hours ago, so the dates alone are the
  // ground for refusal.
  testutil::CertOptions expired;
  expired.commonName = "old";
  expired.serverAuth = false;
  expired.notBefore = std::chrono::hours(-48);
  expired.notAfter = std::chrono::hours(-24);
  const testutil::CertAndKey old = tls_.ca.Issue(expired);
  // The refusals are repeated with TLS 1.2 because they surface elsewhere: there the handshake
  // itself fails, while with TLS 1.3 the client can finish its side and learns of the refusal on
  // its first read.
  struct Case {
    const char* what;
    std::string cert, key;
    int maxVersion;
  } cases[] = {
      {"no certificate", "", "", 0},
      {"another CA's", tls_.stranger.certPem, tls_.stranger.keyPem, 0},
      {"expired", old.certPem, old.keyPem, 0},
      {"no certificate, TLS 1.2", "", "", TLS1_2_VERSION},
      {"another CA's, TLS 1.2", tls_.stranger.certPem, tls_.stranger.keyPem, TLS1_2_VERSION},
  };
  for (const auto& c : cases) {
    TlsClientOptions options{
        .caPem = tls_.ca.CertPem(), .certPem = c.cert, .keyPem = c.key, .maxVersion = c.maxVersion};
    // The right password is sent each time, so a refusal can only be due to the certificate.
    auto r = TlsGet(server->Port(), "/v1/ping", options, authorized());
    // The streamed text is evaluated only when the expectation fails, and then `r` holds an
    // answer, so reading its status is valid.
    EXPECT_FALSE(r) << c.what << ": " << r->http.status;
  }
  // The counterpart to the TLS 1.2 refusals: with a good certificate that version is served, so
  // the version was not what refused them.
  auto tls12 = client();
  tls12.maxVersion = TLS1_2_VERSION;
  auto ok = TlsGet(server->Port(), "/v1/ping", tls12, authorized());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->http.body, "ping");
  EXPECT_EQ(ok->version, TLS1_2_VERSION);
  EXPECT_NE(capture_->Text().find("TLS handshake with 127.0.0.1 failed"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 0; }))
      << "every refused connection was closed";
}

// A client that fails handshakes on purpose cannot flood the log: the first failure is logged,
// then at most one line per interval, with the count.
TEST_F(SecuredServer, FailedHandshakesAreLoggedAtMostOncePerInterval) {
  auto server = start(fullConfig());
  ASSERT_TRUE(server);
  const auto began = std::chrono::steady_clock::now();
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    // Plain HTTP on the TLS port: the handshake fails, is counted, and the connection closes.
    RawConnection plain(server->Port(), std::chrono::seconds(10));
    ASSERT_TRUE(plain.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    // Reading to the end waits until the server has closed this connection, so the attempts run
    // one after another.
    plain.ReadAll(closed);
    ASSERT_TRUE(closed) << "try " << i;
  }
  // Dividing two durations gives a whole number, rounded down. A run of 25 seconds counts 2 full
  // intervals and allows 3 lines; one under 10 seconds counts 0 and allows only the first.
  const auto intervals = (std::chrono::steady_clock::now() - began) / std::chrono::seconds(10);
  const std::string text = capture_->Text();
  std::size_t lines = 0;
  // The condition does the search and stores the position of the match; the increment steps past
  // its first character so that the next search does not find it again.
  for (std::size_t at = 0;
       (at = text.find("TLS handshake with 127.0.0.1 failed", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << text;
  EXPECT_LE(lines, static_cast<std::size_t>(1 + intervals)) << text;
}

// Connections that never finish their handshake hold at most the bound of handshakes in
// progress: each one past it closes the oldest, and a client that completes its handshake is
// served and never closed for the bound.
TEST_F(SecuredServer, UnfinishedHandshakesAreBoundedOldestFirst) {
  // Set before start, which copies the limits. With room for 4 handshakes, 10 stalled connections
  // must lose their 6 oldest.
  limits_.maxHandshakes = 4;
  limits_.handshakeTimeout = std::chrono::seconds(60);  // only the bound closes them
  auto server = start("tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n");
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server->Port(), std::chrono::seconds(10)));
    // Each connection is established before the next is opened, so the index in `stalled` is also
    // the order of age.
    ASSERT_TRUE(stalled.back()->Connected());
  }
  // A closed connection reads as readable (its end); these never got a byte otherwise.
  auto closed = [&] {
    std::vector<bool> c;
    for (const auto& s : stalled) c.push_back(s->Readable());
    return c;
  };
  // Connections 0 to 5 are closed and 6 to 9 remain, the 4 that fit the bound. Comparing the whole
  // list checks the order of closing as well as the number.
  const std::vector<bool> firstSix = {true, true,  true,  true,  true,
                                      true, false, false, false, false};
  ASSERT_TRUE(eventually([&] { return closed() == firstSix; }))
      << ::testing::PrintToString(closed());
  // This configuration asks for no client certificate and no password, so trusting the CA is
  // enough to be served.
  auto served = TlsGet(server->Port(), "/v1/ping", {.caPem = tls_.ca.CertPem()});
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->http.status, 200u);
  // Its handshake took the seventh's room.
  auto firstSeven = firstSix;
  firstSeven[6] = true;
  EXPECT_TRUE(eventually([&] { return closed() == firstSeven; }))
      << ::testing::PrintToString(closed());
  EXPECT_NE(capture_->Text().find("4 TLS handshakes in progress: 1 unfinished handshake(s) closed"),
            std::string::npos)
      << capture_->Text();
}

// A client certificate is optional but verified if presented: none passes, one from the test CA
// passes, and a stranger's is refused rather than treated as absent.
TEST_F(SecuredServer, VersionsAndOptionalClientCertificates) {
  auto server = start(
      "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
      "  min_version: TLS13\n  client_auth_type: VerifyClientCertIfGiven\n"
      "  client_ca_file: ca.pem\n");
  ASSERT_TRUE(server);
  TlsClientOptions anonymous{.caPem = tls_.ca.CertPem()};
  auto r = TlsGet(server->Port(), "/v1/ping", anonymous);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->http.body, "ping") << "no users: no authentication";
  EXPECT_TRUE(TlsGet(server->Port(), "/v1/ping", client()));
  EXPECT_FALSE(TlsGet(server->Port(), "/v1/ping",
                      {.caPem = tls_.ca.CertPem(),
                       .certPem = tls_.stranger.certPem,
                       .keyPem = tls_.stranger.keyPem}));
  // The client now stops at TLS 1.2 and the server begins at TLS 1.3, so they share no version and
  // the handshake fails.
  anonymous.maxVersion = TLS1_2_VERSION;
  EXPECT_FALSE(TlsGet(server->Port(), "/v1/ping", anonymous)) << "below min_version";
}

TEST_F(SecuredServer, ARenewedCertificateIsServedToTheNextConnection) {
  auto server = start(fullConfig());
  ASSERT_TRUE(server);
  auto first = TlsGet(server->Port(), "/v1/ping", client(), authorized());
  ASSERT_TRUE(first) << first.error();
  // TlsGet writes the peer's certificate out as PEM again, so it can be compared as text with the
  // issued one.
  EXPECT_EQ(first->peerCertPem, tls_.server.certPem);

  // Issued by the same CA for the same name, so the client accepts it without new options and only
  // the PEM text tells the two apart.
  const testutil::CertAndKey renewed = tls_.ca.IssueServer("localhost");
  // Key and certificate are both replaced before the next connection is opened, so no handshake
  // here meets a pair that does not match.
  files_.Write("server.key", renewed.keyPem);
  files_.Write("server.pem", renewed.certPem);
  auto second = TlsGet(server->Port(), "/v1/ping", client(), authorized());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->peerCertPem, renewed.certPem);
  EXPECT_EQ(second->http.body, "ping");

  // A broken file keeps the previous certificate in service, with one error logged.
  files_.Write("server.pem", "not a certificate\n");
  // Several connections meet the same broken file: each must still be served, yet the log below
  // may hold only one error for all of them.
  for (int i = 0; i < 3; ++i) {
    auto kept = TlsGet(server->Port(), "/v1/ping", client(), authorized());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->peerCertPem, renewed.certPem);
  }
  std::string log = capture_->Text();
  const std::string refused = "Unable to reload the TLS certificate, serving the previous one";
  ASSERT_NE(log.find(refused), std::string::npos) << log;
  // Searching again from one character past the first match finds nothing when the line was logged
  // once.
  EXPECT_EQ(log.find(refused, log.find(refused) + 1), std::string::npos) << "logged once";

  // SIGHUP is taken by the server (the process lives on) and reads the files again.
  files_.Write("server.pem", renewed.certPem);
  std::raise(SIGHUP);
  ASSERT_TRUE(
      eventually([&] { return capture_->Text().find("SIGHUP received") != std::string::npos; }));
  auto after = TlsGet(server->Port(), "/v1/ping", client(), authorized());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->peerCertPem, renewed.certPem);
}

TEST_F(SecuredServer, Tls12OffersOnlyAeadSuitesWithForwardSecrecyUnlessConfigured) {
  const std::string tls = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n";
  // The cap at TLS 1.2 is needed because the cipher list does not apply to TLS 1.3; without it the
  // two sides would agree on 1.3 and the offered suite would not matter.
  auto offering = [&](const char* suites) {
    TlsClientOptions options{.caPem = tls_.ca.CertPem()};
    options.maxVersion = TLS1_2_VERSION;
    options.cipherList = suites;
    return options;
  };
  {
    auto server = start(tls);
    ASSERT_TRUE(server);
    // Both suites have forward secrecy through ECDHE but use CBC with a separate MAC, so it is the
    // missing AEAD mode that rules them out. The pair below differs in having it.
    for (const char* refused : {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA384"}) {
      EXPECT_FALSE(TlsGet(server->Port(), "/v1/ping", offering(refused))) << refused;
    }
    for (const char* taken : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
      auto got = TlsGet(server->Port(), "/v1/ping", offering(taken));
      ASSERT_TRUE(got) << taken << ": " << got.error();
      EXPECT_EQ(got->http.body, "ping");
    }
  }
  // cipher_suites chooses the suites, in the names of the exporters' layout: a CBC suite when
  // asked for (so the client above offered it), and nothing else.
  auto server = start(tls + "  cipher_suites:\n    - TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA\n");
  ASSERT_TRUE(server);
  // ECDHE-ECDSA-AES128-SHA is OpenSSL's name for the suite configured above. The default server
  // refused it, so its success shows that the setting took effect.
  auto cbc = TlsGet(server->Port(), "/v1/ping", offering("ECDHE-ECDSA-AES128-SHA"));
  ASSERT_TRUE(cbc) << cbc.error();
  EXPECT_EQ(cbc->http.status, 200u);
  // A suite from the default set is now refused: the configured list replaces the defaults instead
  // of adding to them.
  EXPECT_FALSE(TlsGet(server->Port(), "/v1/ping", offering("ECDHE-ECDSA-AES128-GCM-SHA256")));
  // TLS 1.3 keeps its own suites.
  EXPECT_TRUE(TlsGet(server->Port(), "/v1/ping", {.caPem = tls_.ca.CertPem()}));
}

TEST_F(SecuredServer, WarnsWhenTheFileLeavesTheApiOpenOrItsSecretsExposed) {
  const std::string tls = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n";
  const std::string key = (files_.Dir() / "server.key").string();
  const std::string web = (files_.Dir() / "web.yml").string();
  struct Case {
    const char* what;
    std::string yaml;
    unsigned keyMode, webMode;
    // The modes are octal. In 0644 the key is readable by group and others, and in 0664 the
    // configuration is writable by the group. The last case gives the configuration 0640: being
    // readable by the group must not raise a warning for that file.
    std::vector<std::string> warnings;  // each must appear; without any, none of the kinds may
  } cases[] = {
      {"empty file", "", 0600, 0600, {"web config file \"" + web + "\" is empty: the API is open"}},
      {"no users",
       "basic_auth_users:\n",
       0600,
       0600,
       {"basic_auth_users names no user: the API is open to every client"}},
      {"key readable",
       tls,
       0644,
       0600,
       {"key_file \"" + key + "\" can be read by group or others (mode 0644)"}},
      {"config writable",
       tls,
       0600,
       0664,
       {"web config file \"" + web + "\" can be written by group or others (mode 0664)"}},
      {"kept private", tls, 0600, 0640, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files_.Write("web.yml", c.yaml);
    // This call replaces the whole mode, and both files are set in each round, so nothing carries
    // over from the case before.
    std::filesystem::permissions(key, static_cast<std::filesystem::perms>(c.keyMode));
    std::filesystem::permissions(web, static_cast<std::filesystem::perms>(c.webMode));
    // The capture keeps growing over the cases, so only the text added after this point belongs to
    // the current load.
    const std::size_t before = capture_->Text().size();
    auto security = LoadWebSecurity(web);
    ASSERT_TRUE(security) << security.error();
    const std::string log = capture_->Text().substr(before);
    for (const auto& w : c.warnings) EXPECT_NE(log.find(w), std::string::npos) << log;
    // A case with warnings checks just that they appear; the one without them checks that no kind
    // of warning was logged.
    if (c.warnings.empty()) {
      for (const char* kind : {"the API is open", "can be read by", "can be written by"}) {
        EXPECT_EQ(log.find(kind), std::string::npos) << log;
      }
    }
  }
}

TEST_F(SecuredServer, AuthenticationWithoutTlsCoversEveryRoute) {
  WebSecurity security;
  // Built by hand with one user and no TLS settings, so the requests below go over plain HTTP.
  security.auth = std::make_shared<BasicAuth>(std::map<std::string, std::string>{{kUser, hash_}});
  auto server = startWith(security);
  ASSERT_TRUE(server);
  // Includes /metrics, a path outside /v1, to show that the check does not depend on the API's
  // prefix.
  for (const char* target : {"/v1/ping", "/v1/entries", "/v1/swagger/doc.json", "/metrics"}) {
    SCOPED_TRACE(target);
    HttpResult refused = Get(server->Port(), target);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.Header("www-authenticate"), "Basic realm=\"vek\"");
  }
  HttpResult ok = Get(server->Port(), "/v1/ping", authorized());
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "ping");
}

}  // namespace
}  // namespace vek::server::testing

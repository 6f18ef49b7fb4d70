// The server around the routes: the API description and page, DISABLE_SWAGGER, limits,
// timeouts, recovery from a failing handler, request logging and listening errors.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>

#include "docs/docs.h"
#include "log/logger.h"
#include "server/fake_entries.h"
#include "server/http_client.h"
#include "server/log_capture.h"
#include "server/util.h"

namespace vek::server::testing {
namespace {

TEST(SwaggerTest, ServesTheDocumentAndThePage) {
  TestServer server(std::make_shared<FakeEntryHandler>());
  docs::SwaggerInfo info;
  // The port is known only once the server is running, so the expected host is put together here.
  // The served document must name the same address for the comparison below to hold.
  info.host = "127.0.0.1:" + std::to_string(server.Port());

  HttpResult doc = Get(server.Port(), "/v1/swagger/doc.json");
  EXPECT_EQ(doc.status, 200u);
  EXPECT_EQ(doc.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(doc.body, docs::SwaggerDocument(info));
  // The comparison above would follow any change made in SwaggerDocument; these literal parts pin
  // the content itself.
  for (const char* part : {R"("swagger":"2.0")", R"("title":"Brontavix Vek API")",
                           R"("description":"An interface to monitor your Brontavix data usage.")",
                           R"("version":"1.0")", R"("basePath":"/v1")", R"("schemes":["http"])",
                           "\"/entries/range/index\"", "\"/raw-store\"", "\"HealthResponse\""}) {
    EXPECT_NE(doc.body.find(part), std::string::npos) << part;
  }
  EXPECT_NE(doc.body.find("\"host\":\"" + info.host + "\""), std::string::npos);

  struct Case {
    const char* target;
    const char* contentType;
    const char* contains;
  };
  // Each asset is recognised by its content type and a piece of text it must contain. The second
  // case passes a document address in the query and must still get the ordinary page.
  const Case cases[] = {
      {"/v1/swagger/index.html", "text/html; charset=utf-8", "swagger-initializer.js"},
      {"/v1/swagger/index.html?url=http://127.0.0.2/evil.json", "text/html; charset=utf-8",
       "swagger-ui-bundle.js"},
      {"/v1/swagger/swagger-initializer.js", "application/javascript; charset=utf-8",
       "url: \"doc.json\""},
      {"/v1/swagger/swagger-ui-bundle.js", "application/javascript; charset=utf-8",
       "SwaggerUIBundle"},
      {"/v1/swagger/swagger-ui-standalone-preset.js", "application/javascript; charset=utf-8",
       "SwaggerUIStandalonePreset"},
      {"/v1/swagger/swagger-ui.css", "text/css; charset=utf-8", ".swagger-ui"},
      {"/v1/swagger/favicon-32x32.png", "image/png", "PNG"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    HttpResult r = Get(server.Port(), tc.target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.Header("content-type"), tc.contentType);
    EXPECT_NE(r.body.find(tc.contains), std::string::npos);
    // Each asset must carry the policy that limits scripts to the server's own origin.
    EXPECT_NE(r.Header("content-security-policy").find("script-src 'self'"), std::string::npos);
  }
  // The page never takes a document address from the query string.
  EXPECT_NE(Get(server.Port(), "/v1/swagger/swagger-initializer.js")
                .body.find("queryConfigEnabled: false"),
            std::string::npos);

  // The bare directory redirects to the page instead of serving it, and this relies on Get not
  // following the redirect.
  HttpResult root = Get(server.Port(), "/v1/swagger/");
  EXPECT_EQ(root.status, 301u);
  EXPECT_EQ(root.Header("location"), "/v1/swagger/index.html");
  EXPECT_EQ(Get(server.Port(), "/v1/swagger/swagger-ui.js.map").status, 404u);
  // Dot segments are not resolved: if they were, this would become /v1/ping and answer 200.
  EXPECT_EQ(Get(server.Port(), "/v1/swagger/../ping").status, 404u);
}

TEST(SwaggerTest, DisabledByTheEnvironmentAnswers404WithEmptyBody) {
  ::setenv("DISABLE_SWAGGER", "1", 1);
  // The variable is set only while the server is being built. The 404s below therefore show that
  // the choice is made at construction and kept, not read again per request.
  TestServer server(std::make_shared<FakeEntryHandler>());
  ::unsetenv("DISABLE_SWAGGER");
  for (const char* target : {"/v1/swagger/index.html", "/v1/swagger/doc.json",
                             "/v1/swagger/swagger-ui.css", "/v1/swagger/"}) {
    SCOPED_TRACE(target);
    HttpResult r = Get(server.Port(), target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("content-length"), "0");
  }
  // Only the documentation routes are switched off.
  EXPECT_EQ(Get(server.Port(), "/v1/ping").status, 200u);
}

TEST(SwaggerTest, AnEmptyValueDoesNotDisable) {
  ::setenv("DISABLE_SWAGGER", "", 1);
  // Set but empty counts as not set, so a check for mere presence of the variable would fail here.
  TestServer server(std::make_shared<FakeEntryHandler>());
  ::unsetenv("DISABLE_SWAGGER");
  EXPECT_EQ(Get(server.Port(), "/v1/swagger/doc.json").status, 200u);
}

// Both limits are lowered so that small requests pass them: a header of 8192 bytes against 4096,
// and a body of 1000 against 16.
TEST(LimitsTest, OversizedRequestsAreRefused) {
  ServerLimits limits;
  limits.headerLimit = 4096;
  limits.bodyLimit = 16;
  TestServer server(std::make_shared<FakeEntryHandler>(), limits);

  HttpResult big = Get(server.Port(), "/v1/ping", {{"X-Filler", std::string(8192, 'a')}});
  EXPECT_EQ(big.status, 431u);

  RawConnection c(server.Port(), std::chrono::seconds(10));
  // Sent raw so that the test can see the connection close after the 413, besides the status line.
  c.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
         std::string(1000, 'b'));
  bool closed = false;
  std::string raw = c.ReadAll(closed);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << raw;
  EXPECT_TRUE(closed);

  EXPECT_EQ(Get(server.Port(), "/v1/ping").status, 200u) << "the server goes on";
}

// The server gives up after 200 ms while the client waits up to 10 seconds. Ending in under 9
// seconds with closed set shows that it was the server that hung up.
TEST(LimitsTest, ASlowClientIsTimedOut) {
  ServerLimits limits;
  limits.readTimeout = std::chrono::milliseconds(200);
  TestServer server(std::make_shared<FakeEntryHandler>(), limits);

  RawConnection c(server.Port(), std::chrono::seconds(10));
  auto start = std::chrono::steady_clock::now();
  // The blank line that ends the headers is missing, so the server goes on waiting for the rest of
  // the request.
  ASSERT_TRUE(c.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n"));  // never finished
  bool closed = false;
  std::string raw = c.ReadAll(closed);
  EXPECT_TRUE(closed) << "the server closed the connection before the client's deadline";
  // A request that was never completed gets no answer, just a closed connection.
  EXPECT_EQ(raw, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  // The server drops the connection from its count on its own time, so the count is polled, not
  // read once.
  EXPECT_TRUE(eventually([&] { return server.Server().ActiveConnections() == 0; }));
}

TEST(LimitsTest, ConnectionsBeyondTheMaximumAreClosed) {
  ServerLimits limits;
  limits.maxConnections = 1;
  TestServer server(std::make_shared<FakeEntryHandler>(), limits);
  {
    RawConnection first(server.Port(), std::chrono::seconds(10));
    ASSERT_TRUE(first.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reading the full answer proves the server has taken the first connection. It then stays open
    // and holds the only place when the second one arrives.
    auto answer = first.ReadResponse();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ends_with("ping"));

    RawConnection second(server.Port(), std::chrono::seconds(10));
    // The result is not checked, because the server may already have closed this connection.
    second.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(second.ReadAll(closed), "");
    EXPECT_TRUE(closed);
  }
  // Leaving the block closes both clients. The server must notice this first, or the next request
  // could be turned away as one too many.
  EXPECT_TRUE(eventually([&] { return server.Server().ActiveConnections() == 0; }));
  EXPECT_EQ(Get(server.Port(), "/v1/ping").status, 200u);
}

// An exception thrown while loading must become a plain 500 with an empty body, so none of its
// text reaches the client, and the server must keep serving.
TEST(RecoveryTest, AFailingHandlerAnswers500AndTheServerGoesOn) {
  auto handler = std::make_shared<FakeEntryHandler>();
  handler->throwOnLoad = true;
  TestServer server(handler);
  for (const char* target : {"/v1/entries", "/v1/entries/range/index", "/v1/entries/range/time"}) {
    SCOPED_TRACE(target);
    HttpResult r = Get(server.Port(), target);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(Get(server.Port(), "/v1/ping").body, "ping");
}

TEST(ListenTest, APortInUseIsAnError) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor holds it until the test ends, so
  // NewServer is sure to find it taken.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ServerConfig config;
  config.listenAddress = "127.0.0.1";
  config.port = taken.local_endpoint().port();
  config.entryHandler = std::make_shared<FakeEntryHandler>();
  // A fixed address stands in for the lookup of the outbound one, so the test doesn't depend on
  // the machine's network.
  config.outboundIp = [] { return std::expected<std::string, std::string>("127.0.0.1"); };
  // The failure comes back as a value from NewServer, before anything is run.
  auto server = NewServer(config);
  ASSERT_FALSE(server.has_value());
  EXPECT_NE(server.error().find("in use"), std::string::npos) << server.error();
}

// HTTP/1.1 keeps a connection open unless told otherwise. Each answer is read in full before the
// next request goes out on the same connection.
TEST(ListenTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server(std::make_shared<FakeEntryHandler>());
  RawConnection c(server.Port(), std::chrono::seconds(10));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = c.ReadResponse();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200"));
  }
}

// Status 200 is logged as info, 301 and the 4xx answers as warning, and 500 as error. All requests
// are sent first, and the captured text is searched afterwards.
TEST(LogMiddlewareTest, EachRequestIsLoggedAtItsStatusLevel) {
  auto capture = CapturePlainLog();
  auto handler = std::make_shared<FakeEntryHandler>();
  TestServer server(handler);

  struct Case {
    std::string target;
    const char* level;
    const char* status;
  };
  const Case cases[] = {
      {"/v1/ping", "level=info", "status=200"},
      {"/v1/missing", "level=warning", "status=404"},
      {"/v1/entries?val=v", "level=warning", "status=400"},
      {"/v1/swagger/", "level=warning", "status=301"},
  };
  for (const auto& tc : cases) Get(server.Port(), tc.target);
  // Switched on only after the table has run, so the failure is confined to the next request. Its
  // query string gives it a URI that the table doesn't use.
  handler->throwOnLoad = true;
  Get(server.Port(), "/v1/entries?key=k");
  log::Default().Reset();

  std::string text = capture->Text();
  // Cuts out the line that logs the given URI, or gives an empty string if there is none. The
  // blank after the URI keeps a shorter target from matching the start of a longer one.
  auto lineWith = [&](const std::string& uri) {
    auto at = text.find("uri=" + uri + " ");
    if (at == std::string::npos) return std::string();
    auto begin = text.rfind('\n', at);
    auto end = text.find('\n', at);
    // With newlines at 10 and 30 this takes 20 characters from 11, the closing newline included.
    // On the first line begin is npos, so the cut starts at 0, and the unsigned subtraction wraps
    // round to end + 1, which is again the right length.
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - begin);
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    std::string line = lineWith(tc.target);
    EXPECT_NE(line.find("API Request - "), std::string::npos) << text;
    EXPECT_NE(line.find(tc.level), std::string::npos) << line;
    EXPECT_NE(line.find(tc.status), std::string::npos) << line;
    EXPECT_NE(line.find("ip=127.0.0.1"), std::string::npos) << line;
    EXPECT_NE(line.find("method=GET"), std::string::npos) << line;
    EXPECT_NE(line.find("latency="), std::string::npos) << line;
  }
  std::string failed = lineWith("/v1/entries?key=k");
  EXPECT_NE(failed.find("level=error"), std::string::npos) << failed;
  EXPECT_NE(failed.find("status=500"), std::string::npos) << failed;
  // Besides its request line, a refused filter logs the reason for the 400.
  EXPECT_NE(text.find("Bad request: Unable to filter entries by key value"), std::string::npos);
}

}  // namespace
}  // namespace vek::server::testing

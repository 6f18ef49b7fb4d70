// The request router: route groups with a path prefix, a chain of middleware run around every
// request, query parameters with defaults, and responses held as values until written.
//
// A Router is filled in once (Use, Group, GET) before the server starts and is then only read:
// Handle() may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/spool.h"

namespace vek::server {

// What the server's authentication made of a request before its chain ran.
struct AuthVerdict {
  enum class Outcome {
    kUnchecked,         // nothing checked (a server without authentication)
    kAccepted,          // a configured user with the right password
    kMissing,           // no Authorization header
    kMalformed,         // not one Basic credential
    kWrongCredentials,  // an unknown user or a wrong password
    kThrottled,         // not checked: the client address has asked too much
  };
  Outcome outcome = Outcome::kUnchecked;
  std::string user;                    // the user named, when one was
  std::chrono::seconds retryAfter{0};  // kThrottled: when to ask again
  // kWrongCredentials: the refusal is not answered before this time (set when a cheaper hash
  // than the decoy was checked, so the answer takes as long as an unknown user's).
  std::chrono::steady_clock::time_point notBefore{};
};

// One received request, as the router sees it.
struct Request {
  std::string method;    // "GET", "HEAD", ...
  std::string target;    // the request URI exactly as received, e.g. "/v1/entries?key=level"
  std::string clientIp;  // the peer's address (the socket's, never a forwarding header)
  std::vector<std::pair<std::string, std::string>> headers;
  AuthVerdict auth;  // set by the server before the chain runs
};

// A file sent as the body of a response; the server opens it when writing.
struct FileBody {
  std::string path;
};

// A body made while the request ran and written out piece by piece: `head`, the spooled
// bytes, then `tail`. Its length is known before the first byte goes out.
struct SpooledBody {
  std::string head;
  std::shared_ptr<common::Spool> spool;
  std::string tail;
};

// The answer to a request. `file` or `spooled`, when set, replaces `body`.
struct Response {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  std::optional<FileBody> file;
  std::optional<SpooledBody> spooled;
  std::vector<std::pair<std::string, std::string>> headers;
};

// How a route runs: kQuick handlers answer from memory and run on the threads that read
// requests; kBlocking handlers read the store and run on the server's load threads, so that a
// long load never holds up a quick request.
enum class RouteKind { kQuick, kBlocking };

// The origin form of a request target: an absolute-form target ("http://host:port/v1/ping?x")
// without its scheme and authority ("/v1/ping?x", "/" when no path follows); any other target
// as it is.
std::string OriginForm(std::string_view target);

// Splits a request target (in origin or absolute form) into its path and its decoded query
// parameters, in order. '+' in the query means a blank; a pair with a broken percent escape is
// left out.
struct ParsedTarget {
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;
};
ParsedTarget ParseTarget(std::string_view target);

class Context;
using HandlerFunc = std::function<void(Context&)>;

// The state of one request while it runs through its chain. Router::Handle makes one per request;
// it is used by the one thread that runs the request.
class Context {
 public:
  Context(const Request& request, std::vector<const HandlerFunc*> chain,
          std::function<bool()> cancelled = nullptr);

  const Request& request() const { return request_; }
  const std::string& TargetPath() const { return target_.path; }
  // The route's wildcard part ("/index.html" for "/v1/swagger/*any"), empty for other routes.
  const std::string& Param() const { return param_; }
  void SetParam(std::string param) { param_ = std::move(param); }

  // The first value of `key` in the query, or `fallback` when the key is absent. A key given
  // with an empty value ("?start=") yields the empty text, not the fallback.
  std::string DefaultQuery(std::string_view key, std::string_view fallback) const;
  std::string Query(std::string_view key) const { return DefaultQuery(key, ""); }

  // Runs the rest of the chain; a middleware calls it to wrap the handler.
  void Next();
  // Ends the chain here: nothing after the calling middleware runs (the middleware before it
  // still finish). A middleware that answers the request itself calls it.
  void Abort() { next_ = chain_.size(); }

  // Whether the answer is no longer wanted (the client has gone, or the server is stopping); a
  // long handler asks now and then and gives up when it is.
  bool Cancelled() const { return cancelled_ && cancelled_(); }
  const std::function<bool()>& CancelledFunc() const { return cancelled_; }

  Response& response() { return response_; }
  void JSON(unsigned status, std::string json);
  // A JSON answer of head + spooled bytes + tail.
  void JSON(unsigned status, SpooledBody json);
  void String(unsigned status, std::string text);
  // Status only, empty body.
  void StatusOnly(unsigned status);

 private:
  const Request& request_;
  ParsedTarget target_;
  std::string param_;
  std::vector<const HandlerFunc*> chain_;
  std::size_t next_ = 0;
  Response response_;
  std::function<bool()> cancelled_;
};

class Router;

// A set of routes sharing a path prefix.
class RouterGroup {
 public:
  // Registers a GET route. A path ending in "/*name" matches its prefix and everything below.
  void GET(std::string path, HandlerFunc handler, RouteKind kind = RouteKind::kQuick);

 private:
  friend class Router;
  RouterGroup(Router& router, std::string prefix) : router_(&router), prefix_(std::move(prefix)) {}
  Router* router_;
  std::string prefix_;
};

class Router {
 public:
  // Adds a middleware run around every request, routed or not, in the order added.
  void Use(HandlerFunc middleware);
  RouterGroup Group(std::string prefix) { return RouterGroup(*this, std::move(prefix)); }
  void GET(std::string path, HandlerFunc handler, RouteKind kind = RouteKind::kQuick);

  // Runs the middleware and the matching route (or the not-found answer: 404, text
  // "404 page not found") for `request`. HEAD requests go to the GET routes (the server sends
  // the head of the answer only). Exceptions of the chain propagate to the caller
  // unless a middleware catches them. `cancelled` is what Context::Cancelled asks.
  Response Handle(const Request& request, std::function<bool()> cancelled = nullptr) const;
  // The kind of the route `request` goes to (kQuick when none matches).
  RouteKind KindOf(const Request& request) const;

 private:
  struct Route {
    std::string method;
    std::string path;  // without the wildcard part
    bool wildcard = false;
    HandlerFunc handler;
    RouteKind kind = RouteKind::kQuick;
  };
  // The route for `request` and its wildcard part, or null.
  const Route* match(const Request& request, std::string& param) const;
  std::vector<HandlerFunc> middleware_;
  std::vector<Route> routes_;
};

// The recovery middleware: an exception leaving the chain is logged at error level with the
// request's method and path and the exception's message (never shown to the client), and the
// request is answered with 500 and an empty body.
HandlerFunc Recovery();

}  // namespace vek::server

// Router, request context and the recovery middleware.
#include "server/router.h"

#include <cctype>
#include <exception>
#include <typeinfo>

#include "log/logger.h"

namespace vek::server {
namespace {

// Gives the value of a hex digit in either case ('b' is 11), or -1, which unescapeQuery takes as a
// broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one query component; fails on a broken escape.
std::optional<std::string> unescapeQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must be present: in "a%4" the '%' is at index 1, and 1 + 2 reaches the size 3,
      // so the text is refused before anything is read past its end.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string OriginForm(std::string_view target) {
  std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::string(target);
  std::string_view scheme = target.substr(0, colon);
  // A scheme is a letter and then letters, digits, '+', '-' or '.'; a path never holds "://"
  // before its first '/'.
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::string(target);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::string(target);
    }
  }
  std::string_view rest = target.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  if (end == std::string_view::npos) return "/";
  rest = rest.substr(end);
  return rest.front() == '/' ? std::string(rest) : "/" + std::string(rest);
}

ParsedTarget ParseTarget(std::string_view received) {
  // The views below all point into this string, so it must live until the end of the function; the
  // parts returned are copies.
  const std::string origin = OriginForm(received);
  std::string_view target = origin;
  ParsedTarget parsed;
  std::size_t q = target.find('?');
  parsed.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return parsed;
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on to the next pair before this one is checked, so that the two continue statements
    // below cannot loop on the same text.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    // Only the first '=' splits the pair: "a=b=c" gives the value "b=c", while "a" and "a=" both
    // give an empty one.
    auto value =
        unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    parsed.params.emplace_back(std::move(*key), std::move(*value));
  }
  return parsed;
}

// Keeps a reference to the request and plain pointers to the handlers, so both must outlive the
// Context. The target is parsed once here, and the query methods read the result.
Context::Context(const Request& request, std::vector<const HandlerFunc*> chain,
                 std::function<bool()> cancelled)
    : request_(request),
      target_(ParseTarget(request.target)),
      chain_(std::move(chain)),
      cancelled_(std::move(cancelled)) {}

std::string Context::DefaultQuery(std::string_view key, std::string_view fallback) const {
  for (const auto& [k, v] : target_.params) {
    if (k == key) return v;
  }
  return std::string(fallback);
}

// next_ moves on before the call, so a middleware that calls Next() itself continues with the
// handler after it; when it returns, this loop finds the chain used up. A middleware that returns
// without calling Next() does not stop the chain, since the loop goes on to the next handler;
// Abort() does, by setting next_ to the end.
void Context::Next() {
  while (next_ < chain_.size()) {
    const HandlerFunc* handler = chain_[next_++];
    (*handler)(*this);
  }
}

// Fixed text: the content types of the answers below
void Context::JSON(unsigned status, std::string json) {
  response_.status = status;
  response_.contentType = "application/json; charset=utf-8";
  response_.body = std::move(json);
  // A file or spooled body would take the place of the text just set, so one left by an earlier
  // handler has to go.
  response_.file.reset();
  response_.spooled.reset();
}

void Context::JSON(unsigned status, SpooledBody json) {
  response_.status = status;
  response_.contentType = "application/json; charset=utf-8";
  response_.body.clear();
  response_.file.reset();
  response_.spooled = std::move(json);
}

void Context::String(unsigned status, std::string text) {
  response_.status = status;
  response_.contentType = "text/plain; charset=utf-8";
  response_.body = std::move(text);
  response_.file.reset();
  response_.spooled.reset();
}

// Drops the type and every form of body set so far, but leaves the response's headers as they are.
void Context::StatusOnly(unsigned status) {
  response_.status = status;
  response_.contentType.clear();
  response_.body.clear();
  response_.file.reset();
  response_.spooled.reset();
}

void RouterGroup::GET(std::string path, HandlerFunc handler, RouteKind kind) {
  router_->GET(prefix_ + path, std::move(handler), kind);
}

void Router::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

void Router::GET(std::string path, HandlerFunc handler, RouteKind kind) {
  Route route{"GET", std::move(path), false, std::move(handler), kind};
  if (auto star = route.path.rfind("/*"); star != std::string::npos) {
    route.path.resize(star);
    route.wildcard = true;
  }
  routes_.push_back(std::move(route));
}

// The first fitting route in order of registration wins. param is written only for a wildcard
// route, so the caller passes in an empty string.
const Router::Route* Router::match(const Request& request, std::string& param) const {
  const std::string target = OriginForm(request.target);
  std::string_view path = std::string_view(target).substr(0, target.find('?'));
  const bool head = request.method == "HEAD";
  for (const auto& route : routes_) {
    if (route.method != request.method && !(head && route.method == "GET")) continue;
    if (!route.wildcard && path == route.path) return &route;
    // "/v1/swagger/*any" matches "/v1/swagger" and everything below "/v1/swagger/".
    if (route.wildcard && path.starts_with(route.path) &&
        (path.size() == route.path.size() || path[route.path.size()] == '/')) {
      // Keeps the leading slash: "/v1/swagger/a.css" gives "/a.css", and the bare "/v1/swagger"
      // gives an empty text.
      param = std::string(path.substr(route.path.size()));
      return &route;
    }
  }
  return nullptr;
}

// Uses the same match as Handle, so the kind belongs to the route that will run.
RouteKind Router::KindOf(const Request& request) const {
  std::string param;
  const Route* route = match(request, param);
  return route ? route->kind : RouteKind::kQuick;
}

Response Router::Handle(const Request& request, std::function<bool()> cancelled) const {
  // Fixed text
  static const HandlerFunc notFound = [](Context& c) { c.String(404, "404 page not found"); };
  // Holds pointers into middleware_ and routes_ or to the static notFound, so neither vector may
  // change while a request runs. The handler goes in last, which lets every middleware wrap it.
  std::vector<const HandlerFunc*> chain;
  chain.reserve(middleware_.size() + 1);
  for (const auto& m : middleware_) chain.push_back(&m);

  std::string param;
  const Route* route = match(request, param);
  chain.push_back(route ? &route->handler : &notFound);
  Context context(request, std::move(chain), std::move(cancelled));
  context.SetParam(std::move(param));
  context.Next();
  return std::move(context.response());
}

// Fixed text: the log messages
HandlerFunc Recovery() {
  // Guards only what runs inside this Next() call; a middleware added before this one is outside
  // the try block.
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      log::Error("Recovered from a failing handler for {} {}: {}",
                 log::EscapeControls(c.request().method), log::EscapeControls(c.TargetPath()),
                 log::EscapeControls(e.what()));
      // Replaces whatever part of an answer the handler had set before it threw.
      c.StatusOnly(500);
    } catch (...) {
      log::Error("Recovered from a failing handler for {} {}: unknown exception",
                 log::EscapeControls(c.request().method), log::EscapeControls(c.TargetPath()));
      c.StatusOnly(500);
    }
  };
}

}  // namespace vek::server

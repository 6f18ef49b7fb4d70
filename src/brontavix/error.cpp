/*
 * Builds the library's errors, links them into chains of causes and turns them into text. An
 * ordinary error records the call stack at its creation, while a fixed one is built once without a
 * stack and handed out as copies. Each error may wrap a cause, and code matching and traces follow
 * that chain from the outermost error inwards, passing over fixed errors and foreign causes. The
 * setters change the error in place and return it, so calls can be chained right after creation.
 */
#include "brontavix/error.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include "brontavix/node_link.h"

namespace brontavix {
namespace {

constexpr int kMaxStackFrames = 11;
// Left out: captureStack, newErrorImpl (the body of newError) and its immediate caller.
constexpr int kSkippedFrames = 3;

// The first non-fixed BrontavixError in the chain wrapped by `cause`, or null.
const BrontavixError* firstEmbedded(const CausePtr& cause) {
  // The walk holds shared pointers, but the result is a raw pointer kept alive by the chain
  // itself, so it is valid only while the caller still holds cause.
  for (CausePtr c = cause; c; c = c->Unwrap()) {
    auto* be = dynamic_cast<const BrontavixError*>(c.get());
    if (be && !be->isFixed()) return be;
  }
  return nullptr;
}

std::string demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. A name it
  // cannot demangle, such as that of a plain C function, is returned unchanged below.
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  if (status == 0 && out) {
    std::string s(out.get());
    // Trace prints "()" after the name; drop the parameter list the demangler adds.
    if (auto paren = s.find('('); paren != std::string::npos) s.resize(paren);
    return s;
  }
  return name;
}

}  // namespace

std::string joinMessages(std::initializer_list<std::string_view> messages) {
  std::string msg;
  // A flag rather than a test for empty text, so an empty first message still gets its separator:
  // "" and "a" give " a".
  bool first = true;
  for (std::string_view m : messages) {
    if (!first) msg += ' ';
    msg += m;
    first = false;
  }
  return msg;
}

// noinline keeps this function and newErrorImpl as real frames on the stack; were they merged into
// their callers, the fixed skip count would drop frames that belong to the trace.
[[gnu::noinline]] void captureStack(BrontavixError& err) {
  void* frames[kMaxStackFrames + kSkippedFrames];
  int n = ::backtrace(frames, kMaxStackFrames + kSkippedFrames);
  // At most 14 addresses are captured and the first 3 skipped, which leaves up to 11. A capture of
  // 3 or fewer leaves the stack empty.
  for (int i = kSkippedFrames; i < n; ++i) err.stack_.push_back(frames[i]);
}

[[gnu::noinline]] Error newErrorImpl(ResultCode code,
                                     std::initializer_list<std::string_view> messages) {
  auto err = std::make_shared<BrontavixError>(
      code, messages.size() == 0 ? types::ResultCodeToString(code) : joinMessages(messages));
  captureStack(*err);
  return err;
}

Error newConstErrorImpl(ResultCode code, std::initializer_list<std::string_view> messages) {
  // No stack is captured: the error is created once and then reused, so its stack would show only
  // whichever caller came first.
  auto err = std::make_shared<BrontavixError>(
      code, messages.size() == 0 ? types::ResultCodeToString(code) : joinMessages(messages));
  err->fixed_ = true;
  return err;
}

// Fixed text: the form of an error's text
std::string BrontavixError::Error() const {
  std::string s = "ResultCode: " + types::String(code_) +
                  ", Iteration: " + std::to_string(iteration_) +
                  ", InDoubt: " + (inDoubt_ ? "true" : "false") +
                  ", Node: " + (node_ ? node_->String() : std::string("<nil>")) + ": " + msg_;
  // The cause adds its own cause in the same way, so the text lists the whole chain, outermost
  // first.
  if (wrapped_) s += "\n  " + wrapped_->Error();
  return s;
}

bool BrontavixError::matchesAny(std::initializer_list<ResultCode> codes) const {
  if (codes.size() == 0) return false;
  for (ResultCode c : codes) {
    if (c == code_) return true;
  }
  // The inner call repeats this search on its own cause, so a NETWORK_ERROR around an ordinary
  // TIMEOUT matches TIMEOUT. An empty code list matches nothing at any depth.
  if (const BrontavixError* inner = firstEmbedded(wrapped_)) return inner->matchesAny(codes);
  return false;
}

std::vector<StackFrame> BrontavixError::stackFrames() const {
  std::vector<StackFrame> out;
  out.reserve(stack_.size());
  for (void* addr : stack_) {
    Dl_info info{};
    StackFrame f;
    if (::dladdr(addr, &info) != 0) {
      f.file = info.dli_fname != nullptr ? info.dli_fname : "??";
      f.function = demangle(info.dli_sname);
    } else {
      f.file = "??";
      f.function = "??";
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Fixed text: the form of a trace
std::string BrontavixError::Trace() const {
  std::string s;
  for (const StackFrame& f : stackFrames()) {
    s += f.file + ":" + std::to_string(f.line) + " " + f.function + "()\n";
  }
  if (const BrontavixError* inner = firstEmbedded(wrapped_)) {
    s += "Embedded:\n" + inner->Trace();
  }
  return s;
}

BrontavixError& BrontavixError::iter(int i) {
  // Stores one less than the argument, so iter(1) is printed as "Iteration: 0".
  iteration_ = i - 1;
  return *this;
}

BrontavixError& BrontavixError::markInDoubt(bool value) {
  inDoubt_ = value;
  return *this;
}

BrontavixError& BrontavixError::setInDoubt(bool isRead, bool commandWasSent) {
  // Only ever raises the flag: a read, or a command that was not sent, leaves an earlier mark in
  // place. markInDoubt is the way to clear it.
  if (!isRead && commandWasSent) inDoubt_ = true;
  return *this;
}

BrontavixError& BrontavixError::setNode(std::shared_ptr<const NodeLink> node) {
  node_ = std::move(node);
  return *this;
}

BrontavixError& BrontavixError::wrap(CausePtr cause) {
  // Replaces any earlier cause rather than adding to it.
  wrapped_ = std::move(cause);
  return *this;
}

bool BrontavixError::Is(const BrontavixError& target) const {
  // The target acts as a pattern: the code must be equal, while a node or in-doubt mark counts
  // only if the target has one. Nodes are compared by pointer, and messages and causes are
  // ignored, so swapping the two sides can change the answer.
  if (code_ != target.code_) return false;
  if (target.node_ && target.node_ != node_) return false;
  if (target.inDoubt_ && !inDoubt_) return false;
  return true;
}

bool BrontavixError::As(BrontavixError& target) const {
  // The iteration and the stack are not copied; target keeps its own.
  target.wrapped_ = wrapped_;
  target.msg_ = msg_;
  target.code_ = code_;
  target.inDoubt_ = inDoubt_;
  target.node_ = node_;
  return true;
}

Error chainErrors(const Error& outer, const CausePtr& inner) {
  if (!outer && !inner) return nullptr;
  if (!inner) return outer;
  if (!outer) {
    // An inner error of the library's own type is returned as the same object, not a copy; any
    // other cause is wrapped in a new common error.
    if (auto be = std::dynamic_pointer_cast<BrontavixError>(inner)) return be;
    return newCommonError(inner);
  }
  // Wrapping a copy leaves outer unchanged for others who hold it. In the copy, inner takes the
  // place of any cause outer already had.
  auto copy = std::make_shared<BrontavixError>(*outer);
  copy->wrap(inner);
  return copy;
}

// A null on either side gives false, even when both are null.
bool Is(const Error& err, const Error& target) { return err && target && err->Is(*target); }

namespace {

Error copyOf(const Error& fixed) { return std::make_shared<BrontavixError>(*fixed); }

}  // namespace

// The static is initialised on the first call, once even with several threads. Each call returns a
// fresh copy, so a caller can set a node or wrap a cause without changing the shared value; two
// results must therefore be compared with Is, not by pointer.
#define BRONTAVIX_FIXED_ERROR(name, ...)                   \
  Error name() {                                           \
    static const Error value = newConstError(__VA_ARGS__); \
    return copyOf(value);                                  \
  }

// Fixed text: the messages of the fixed errors (their wording and grammar kept)
BRONTAVIX_FIXED_ERROR(ErrServerNotAvailable, ResultCode::SERVER_NOT_AVAILABLE,
                      "Server is not accepting requests.")
BRONTAVIX_FIXED_ERROR(
    ErrInvalidPartitionMap, ResultCode::INVALID_CLUSTER_PARTITION_MAP,
    "Partition map errors normally occur when the cluster has partitioned due to network anomaly "
    "or node crash, or is not configured properly. Refer to "
    "https://docs.brontavix.com/server/operations/configure for more information.")
BRONTAVIX_FIXED_ERROR(ErrConnectionPoolEmpty, ResultCode::NO_AVAILABLE_CONNECTIONS_TO_NODE,
                      "connection pool is empty. This happens when no connections were available")
BRONTAVIX_FIXED_ERROR(
    ErrConnectionPoolExhausted, ResultCode::NO_AVAILABLE_CONNECTIONS_TO_NODE,
    "Connection pool is exhausted. This happens when all connection are in-use already, and "
    "opening more connections is not allowed due to the limits set in "
    "policy.ConnectionQueueSize and policy.LimitConnectionsToQueueSize")
BRONTAVIX_FIXED_ERROR(ErrTooManyConnectionsForNode, ResultCode::NO_AVAILABLE_CONNECTIONS_TO_NODE,
                      "connection limit reached for this node. This value is controlled via "
                      "ClientPolicy.LimitConnectionsToQueueSize")
BRONTAVIX_FIXED_ERROR(ErrTooManyOpeningConnections, ResultCode::NO_AVAILABLE_CONNECTIONS_TO_NODE,
                      "too many connections are trying to open at once. This value is controlled "
                      "via ClientPolicy.OpeningConnectionThreshold")
BRONTAVIX_FIXED_ERROR(ErrTimeout, ResultCode::TIMEOUT,
                      "command execution timed out on client: See `Policy.Timeout`")
BRONTAVIX_FIXED_ERROR(ErrClusterIsEmpty, ResultCode::INVALID_NODE_ERROR, "cluster is empty")
BRONTAVIX_FIXED_ERROR(ErrNotAuthenticated, ResultCode::NOT_AUTHENTICATED, "Not authenticated")
BRONTAVIX_FIXED_ERROR(ErrPeersParse, ResultCode::PARSE_ERROR, "Error parsing peers list.")

#undef BRONTAVIX_FIXED_ERROR

}  // namespace brontavix

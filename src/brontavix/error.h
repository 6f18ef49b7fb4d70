// Errors of the client library: BrontavixError, its constructors and the fixed error values.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brontavix/types/result_code.h"

namespace brontavix {

using types::ResultCode;
class NodeLink;

// Anything an error can wrap: a library error or a foreign one (system, TLS, zlib, format).
// Causes are built once and then only read, so they may be shared between threads.
class Cause {
 public:
  virtual ~Cause() = default;
  // The text of this cause and of everything it wraps.
  virtual std::string Error() const = 0;
  // The cause this one wraps, or null.
  virtual std::shared_ptr<Cause> Unwrap() const { return nullptr; }
  // True for a network error that reports a time-out.
  virtual bool Timeout() const { return false; }
};
using CausePtr = std::shared_ptr<Cause>;

// A failure from outside the library: an operating-system, TLS, zlib or format error, with its
// text and whether it is a time-out.
class PlainError final : public Cause {
 public:
  explicit PlainError(std::string text, bool timeout = false)
      : text_(std::move(text)), timeout_(timeout) {}
  static CausePtr New(std::string text, bool timeout = false) {
    return std::make_shared<PlainError>(std::move(text), timeout);
  }
  std::string Error() const override { return text_; }
  bool Timeout() const override { return timeout_; }

 private:
  std::string text_;
  bool timeout_;
};

// One recorded call-stack frame.
struct StackFrame {
  std::string file;      // path of the object file that holds the function
  std::string function;  // the function's full (demangled) name, "??" when unknown
  int line = 0;          // source line, 0 when unknown
};

class BrontavixError;
// The library's error: a BrontavixError behind a shared pointer. A fallible operation returns
// std::expected<T, Error>, or Status when it has no value to give; the error they carry is never
// null. A null Error means "no error" only where a comment says so: the arguments of chainErrors
// and Is, and fields that report an error beside a result (WarmUpResult::firstError).
using Error = std::shared_ptr<BrontavixError>;
// The result of an operation that only succeeds or fails.
using Status = std::expected<void, Error>;

// Every failure of the client library: a result code, a message, the node involved, the in-doubt
// mark, the retry attempt, the call stack at creation and an optional wrapped cause. Built by the
// constructors below; the setters are meant for the code that reports the failure, before the
// error is handed on. Not synchronised: one thread sets, then any thread may read.
class BrontavixError : public Cause {
 public:
  BrontavixError(ResultCode code, std::string msg) : code_(code), msg_(std::move(msg)) {}

  // "ResultCode: <name>, Iteration: <n>, InDoubt: <true|false>, Node: <node|<nil>>: <msg>",
  // followed by "\n  " and the wrapped cause's text when there is one.
  std::string Error() const override;
  bool IsInDoubt() const { return inDoubt_; }
  // True when the code is one of `codes`, else the answer of the first non-fixed BrontavixError
  // in the wrapped chain; false for no codes.
  template <class... Codes>
  bool Matches(Codes... codes) const {
    return matchesAny({static_cast<ResultCode>(codes)...});
  }
  bool matchesAny(std::initializer_list<ResultCode> codes) const;
  // One line "<file>:<line> <function>()" per recorded frame, then "Embedded:" and the trace of
  // the first non-fixed BrontavixError in the wrapped chain, if any.
  std::string Trace() const;
  CausePtr Unwrap() const override { return wrapped_; }

  // Setters; each returns this error so that calls can be chained.
  BrontavixError& iter(int i);  // Iteration becomes i - 1
  BrontavixError& markInDoubt(bool value);
  BrontavixError& setInDoubt(bool isRead, bool commandWasSent);
  BrontavixError& setNode(std::shared_ptr<const NodeLink> node);
  BrontavixError& wrap(CausePtr cause);

  ResultCode resultCode() const { return code_; }
  const std::string& message() const { return msg_; }
  int iteration() const { return iteration_; }
  const std::shared_ptr<const NodeLink>& node() const { return node_; }
  // True for a fixed error value (ErrTimeout and the like), which records no stack.
  bool isFixed() const { return fixed_; }
  // The recorded frames, resolved to names (costly; meant for Trace and tests).
  std::vector<StackFrame> stackFrames() const;

  // True when `target` has the same code, its node is absent or the same node, and, if the
  // target is in doubt, this error is too.
  bool Is(const BrontavixError& target) const;
  // Copies the wrapped cause, message, code, in-doubt mark and node into `target` (not the
  // iteration, not the stack); always succeeds.
  bool As(BrontavixError& target) const;

 private:
  friend void captureStack(BrontavixError& err);
  friend brontavix::Error newConstErrorImpl(ResultCode code,
                                            std::initializer_list<std::string_view> messages);

  CausePtr wrapped_;
  ResultCode code_;
  std::string msg_;
  std::shared_ptr<const NodeLink> node_;
  bool inDoubt_ = false;
  int iteration_ = 0;
  bool fixed_ = false;
  std::vector<void*> stack_;  // return addresses, resolved lazily by stackFrames()
};

// --- Constructors. Each returns a new error; messages are joined with single blanks, and
// without messages the code's ResultCodeToString text is the message. ---

Error newErrorImpl(ResultCode code, std::initializer_list<std::string_view> messages);
Error newConstErrorImpl(ResultCode code, std::initializer_list<std::string_view> messages);

// A new error with `code`, recording the call stack (at most 11 frames).
template <class... M>
[[gnu::noinline]] Error newError(ResultCode code, const M&... messages) {
  return newErrorImpl(code, {std::string_view(messages)...});
}
// newError, then wraps `cause`.
template <class... M>
[[gnu::noinline]] Error newErrorAndWrap(CausePtr cause, ResultCode code, const M&... messages) {
  Error e = newErrorImpl(code, {std::string_view(messages)...});
  e->wrap(std::move(cause));
  return e;
}
// A COMMON_ERROR (-17) wrapping `cause`.
template <class... M>
[[gnu::noinline]] Error newCommonError(CausePtr cause, const M&... messages) {
  return newErrorAndWrap(std::move(cause), ResultCode::COMMON_ERROR, messages...);
}
// A NETWORK_ERROR (-18) wrapping `cause`.
template <class... M>
[[gnu::noinline]] Error newWrapNetworkError(CausePtr cause, const M&... messages) {
  return newErrorAndWrap(std::move(cause), ResultCode::NETWORK_ERROR, messages...);
}
// newError, then setNode(node).
template <class... M>
[[gnu::noinline]] Error newCustomNodeError(std::shared_ptr<const NodeLink> node, ResultCode code,
                                           const M&... messages) {
  Error e = newErrorImpl(code, {std::string_view(messages)...});
  e->setNode(std::move(node));
  return e;
}
// A fixed error value: no stack, and it does not count when a chain is searched by Matches or
// Trace.
template <class... M>
[[gnu::noinline]] Error newConstError(ResultCode code, const M&... messages) {
  return newConstErrorImpl(code, {std::string_view(messages)...});
}

// Chains two errors: both absent gives null; inner absent gives outer; outer absent gives inner
// when it is a BrontavixError, else newCommonError(inner); both present gives a copy of outer
// whose wrapped cause is inner (outer is unchanged).
Error chainErrors(const Error& outer, const CausePtr& inner);

// Is(err, target): err is not null and err->Is(*target).
bool Is(const Error& err, const Error& target);

// --- Fixed error values. Each call returns a new copy of the value, so that marking the copy
// never changes the value itself. ---
Error ErrServerNotAvailable();
Error ErrInvalidPartitionMap();
Error ErrConnectionPoolEmpty();
Error ErrConnectionPoolExhausted();
Error ErrTooManyConnectionsForNode();
Error ErrTooManyOpeningConnections();
Error ErrTimeout();
Error ErrClusterIsEmpty();
Error ErrNotAuthenticated();
Error ErrPeersParse();

}  // namespace brontavix

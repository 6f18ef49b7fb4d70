/*
 * Checks error values from the texts of single result codes up to whole chains of wrapped errors.
 * A chain runs from the outermost error through Unwrap to its cause, and chainErrors,
 * newWrapNetworkError and newErrorAndWrap build it. The later tests then print, search, compare,
 * copy and trace such chains. A null Error stands for success, so the chaining and comparing
 * functions are tried with null as well. The fixed values, such as ErrTimeout, follow rules of
 * their own in Matches, Is and Trace, and several tests set them against ordinary errors.
 */
#include "brontavix/error.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "brontavix/node_link.h"
#include "fake_node.h"

namespace brontavix {
namespace {

using types::ResultCode;

using testing_util::FakeNode;

// The code is a plain int, cast at the point of use, so a row can be printed by number in a
// failure trace.
struct CodeCase {
  int code;
  const char* name;
  const char* message;
};

// String gives the symbolic name and ResultCodeToString the readable message. The two may
// coincide, as for -21, or differ only in case, as for 0, so each is checked against its own
// column.
TEST(ResultCodeTest, NamesAndMessages) {
  const CodeCase cases[] = {
      {0, "OK", "ok"},
      {-21, "GRPC error", "GRPC error"},
      {-18, "NETWORK_ERROR", "network error. Checked the wrapped error for detail"},
      {-17, "COMMON_ERROR", "common, none-brontavix error. Checked the wrapped error for detail"},
      {9, "TIMEOUT", "Timeout"},
      {52, "SECURITY_NOT_ENABLED", "Security not enabled"},
      {65, "INVALID_CREDENTIAL", "Invalid credential"},
      {66, "EXPIRED_SESSION", "Login session expired"},
      {80, "NOT_AUTHENTICATED", "Not authenticated"},
      {1302, "BRONTAVIX_ERR_LUA_FILE_NOT_FOUND", "LUA package/file does not exist."},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(types::String(static_cast<ResultCode>(c.code)), c.name);
    EXPECT_EQ(types::ResultCodeToString(static_cast<ResultCode>(c.code)), c.message);
  }
}

TEST(ResultCodeTest, UnknownCodes) {
  // Two of these numbers lie right beside codes the table above accepts: -22 next to -21 and 1303
  // next to 1302. A lookup that tested a range instead of exact codes would fail here.
  for (int code : {-14, 29, 49, 57, 59, 99, 1303, -22}) {
    SCOPED_TRACE(code);
    const auto rc = static_cast<ResultCode>(code);
    const std::string name = types::String(rc);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows "report on " is left open.
    EXPECT_EQ(name.rfind("invalid ResultCode " + std::to_string(code) + ". Please report on ", 0),
              0u)
        << name;
    // The message embeds the whole name text, so the number shows up in both forms.
    EXPECT_EQ(types::ResultCodeToString(rc),
              "Error code (" + name + ") not available yet - please file an issue on github.");
    EXPECT_FALSE(types::IsKnown(rc));
  }
}

// Each text has the code name, iteration, in-doubt flag and node, then the message. A wrapped
// error follows on a new line, indented by two spaces.
TEST(ErrorTest, Texts) {
  struct Case {
    Error err;
    std::string text;
  };
  auto node = std::make_shared<FakeNode>("BB9 127.0.0.1:3000");
  Error inDoubt = newError(ResultCode::SERVER_ERROR, "boom");
  // The printed iteration is one less than the count set here: 3 prints as 2. A count that was
  // never set still prints as 0, not -1, as the other rows show.
  inDoubt->markInDoubt(true).iter(3);
  const Case cases[] = {
      {newError(ResultCode::TIMEOUT),
       "ResultCode: TIMEOUT, Iteration: 0, InDoubt: false, Node: <nil>: Timeout"},
      {newError(ResultCode::PARSE_ERROR, "a", "b"),
       "ResultCode: PARSE_ERROR, Iteration: 0, InDoubt: false, Node: <nil>: a b"},
      {newCustomNodeError(node, ResultCode::INVALID_CREDENTIAL),
       "ResultCode: INVALID_CREDENTIAL, Iteration: 0, InDoubt: false, Node: BB9 127.0.0.1:3000: "
       "Invalid credential"},
      {inDoubt, "ResultCode: SERVER_ERROR, Iteration: 2, InDoubt: true, Node: <nil>: boom"},
      {newWrapNetworkError(PlainError::New("read tcp 127.0.0.1:3000: connection reset by peer")),
       "ResultCode: NETWORK_ERROR, Iteration: 0, InDoubt: false, Node: <nil>: network error. "
       "Checked the wrapped error for detail\n  read tcp 127.0.0.1:3000: connection reset by "
       "peer"},
      // Deeper levels are not indented further.
      {newWrapNetworkError(newErrorAndWrap(PlainError::New("i/o timeout"), ResultCode::TIMEOUT)),
       "ResultCode: NETWORK_ERROR, Iteration: 0, InDoubt: false, Node: <nil>: network error. "
       "Checked the wrapped error for detail\n  ResultCode: TIMEOUT, Iteration: 0, InDoubt: "
       "false, Node: <nil>: Timeout\n  i/o timeout"},
      {newError(static_cast<ResultCode>(57)),
       "ResultCode: " + types::String(static_cast<ResultCode>(57)) +
           ", Iteration: 0, InDoubt: false, Node: <nil>: " +
           types::ResultCodeToString(static_cast<ResultCode>(57))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err->Error(), c.text);
}

// Doubt needs both conditions: the command was a write and it had been sent. A read changes
// nothing on the server, and an unsent write cannot have taken effect, so the other three rows are
// certain.
TEST(ErrorTest, InDoubtRules) {
  struct Case {
    bool isRead, sent, want;
  };
  for (const Case c : {Case{false, true, true}, Case{true, true, false}, Case{false, false, false},
                       Case{true, false, false}}) {
    Error e = newError(ResultCode::TIMEOUT);
    e->setInDoubt(c.isRead, c.sent);
    EXPECT_EQ(e->IsInDoubt(), c.want) << c.isRead << c.sent;
  }
}

// With one side null, chainErrors hands back the other side itself and not a copy, which the
// handle comparisons below rely on.
TEST(ErrorTest, ChainErrors) {
  Error a = newError(ResultCode::SERVER_ERROR, "outer");
  Error b = newError(ResultCode::TIMEOUT, "inner");
  EXPECT_EQ(chainErrors(nullptr, nullptr), nullptr);
  EXPECT_EQ(chainErrors(a, nullptr), a);
  EXPECT_EQ(chainErrors(nullptr, b), b);

  // A plain error has no result code, so as the sole error it is wrapped in one with COMMON_ERROR.
  // The caller gets an Error either way and reaches the original through Unwrap.
  Error foreignOnly = chainErrors(nullptr, PlainError::New("disk on fire"));
  ASSERT_NE(foreignOnly, nullptr);
  EXPECT_EQ(foreignOnly->resultCode(), ResultCode::COMMON_ERROR);
  EXPECT_EQ(foreignOnly->Unwrap()->Error(), "disk on fire");

  // Chaining two errors yields a new outer error with a's code and message and b as its cause.
  // Writing the cause into a itself would change an error that others may still hold.
  Error ab = chainErrors(a, b);
  EXPECT_NE(ab, a);
  EXPECT_EQ(ab->resultCode(), ResultCode::SERVER_ERROR);
  EXPECT_EQ(ab->message(), "outer");
  EXPECT_EQ(ab->Unwrap(), b);
  EXPECT_EQ(a->Unwrap(), nullptr) << "outer itself is unchanged";

  // Repeated chaining builds a list, the latest error first.
  Error c = newError(ResultCode::PARSE_ERROR, "latest");
  // ab already wraps b, so putting c in front gives three levels, c, a, b, and no earlier cause is
  // lost.
  Error abc = chainErrors(c, ab);
  EXPECT_EQ(abc->Error(),
            "ResultCode: PARSE_ERROR, Iteration: 0, InDoubt: false, Node: <nil>: latest\n"
            "  ResultCode: SERVER_ERROR, Iteration: 0, InDoubt: false, Node: <nil>: outer\n"
            "  ResultCode: TIMEOUT, Iteration: 0, InDoubt: false, Node: <nil>: inner");
}

// Matches is true when one of the given codes occurs at some level of the chain. The outer code
// counts too, and an empty list of codes matches nothing.
TEST(ErrorTest, Matches) {
  Error timeout = newError(ResultCode::TIMEOUT);
  Error net = newWrapNetworkError(timeout);
  EXPECT_TRUE(net->Matches(ResultCode::TIMEOUT));
  EXPECT_TRUE(net->Matches(ResultCode::NETWORK_ERROR));
  EXPECT_TRUE(net->Matches(ResultCode::PARSE_ERROR, ResultCode::TIMEOUT));
  EXPECT_FALSE(net->Matches());
  EXPECT_FALSE(net->Matches(ResultCode::PARSE_ERROR));
  // The plain cause carries no code, so NETWORK_ERROR is the one code this chain can match.
  EXPECT_FALSE(newWrapNetworkError(PlainError::New("x"))->Matches(ResultCode::TIMEOUT));
  // A fixed value in the chain does not count, but the search goes on behind it.
  EXPECT_FALSE(newWrapNetworkError(ErrTimeout())->Matches(ResultCode::TIMEOUT));
  // The chain searched is network error, fixed value, PARSE_ERROR. The middle link is passed over
  // and the last one still found.
  Error fixedWrapping = chainErrors(ErrServerNotAvailable(), newError(ResultCode::PARSE_ERROR));
  EXPECT_TRUE(newWrapNetworkError(fixedWrapping)->Matches(ResultCode::PARSE_ERROR));
}

TEST(ErrorTest, IsComparesCodeNodeAndInDoubt) {
  auto n1 = std::make_shared<FakeNode>("n1");
  auto n2 = std::make_shared<FakeNode>("n2");
  // A fixed target is compared by code alone: the error names a node and ErrTimeout does not, yet
  // they match.
  EXPECT_TRUE(Is(newCustomNodeError(n1, ResultCode::TIMEOUT), ErrTimeout()));
  EXPECT_FALSE(Is(newError(ResultCode::NETWORK_ERROR), ErrTimeout()));
  EXPECT_FALSE(Is(nullptr, ErrTimeout()));

  // An ordinary target is stricter, as node and in-doubt flag must agree besides the code. The n2
  // error below has the right code and still fails.
  Error target = newCustomNodeError(n1, ResultCode::TIMEOUT);
  EXPECT_TRUE(Is(newCustomNodeError(n1, ResultCode::TIMEOUT), target));
  EXPECT_FALSE(Is(newCustomNodeError(n2, ResultCode::TIMEOUT), target));
  target = newError(ResultCode::TIMEOUT);
  // Neither error has a node here, so the flag alone decides between the two results.
  target->markInDoubt(true);
  EXPECT_FALSE(Is(newError(ResultCode::TIMEOUT), target));
  Error doubtful = newError(ResultCode::TIMEOUT);
  doubtful->markInDoubt(true);
  EXPECT_TRUE(Is(doubtful, target));
}

TEST(ErrorTest, AsCopiesAllButIterationAndStack) {
  auto n = std::make_shared<FakeNode>("n");
  Error src = newCustomNodeError(n, ResultCode::PARSE_ERROR, "bad");
  // The setters return the error itself, so the calls can be strung together on src.
  src->wrap(PlainError::New("cause")).markInDoubt(true).iter(5);
  // Starts with a code and message unlike those of src, so the values checked below must have come
  // from As.
  BrontavixError dst(ResultCode::OK, "");
  EXPECT_TRUE(src->As(dst));
  EXPECT_EQ(dst.resultCode(), ResultCode::PARSE_ERROR);
  EXPECT_EQ(dst.message(), "bad");
  EXPECT_TRUE(dst.IsInDoubt());
  EXPECT_EQ(dst.node(), n);
  EXPECT_EQ(dst.Unwrap()->Error(), "cause");
  // src was given 5, so 0 shows that the count stayed behind. The stack likewise belongs to the
  // place where src was made.
  EXPECT_EQ(dst.iteration(), 0);
  EXPECT_TRUE(dst.stackFrames().empty());
}

// Each call to a fixed value's function gives a separate copy, so a mark on one cannot leak into
// the next. With no frames recorded, its trace is empty.
TEST(ErrorTest, FixedValuesAreCopiesWithoutStack) {
  Error t = ErrTimeout();
  EXPECT_TRUE(t->isFixed());
  EXPECT_EQ(t->message(), "command execution timed out on client: See `Policy.Timeout`");
  EXPECT_EQ(t->Trace(), "");
  t->markInDoubt(true);
  EXPECT_FALSE(ErrTimeout()->IsInDoubt()) << "marking a copy leaves the fixed value alone";
  EXPECT_EQ(ErrPeersParse()->message(), "Error parsing peers list.");
  EXPECT_EQ(ErrPeersParse()->resultCode(), ResultCode::PARSE_ERROR);
  EXPECT_EQ(ErrClusterIsEmpty()->resultCode(), ResultCode::INVALID_NODE_ERROR);
  // Without a text of its own, a constant error falls back on the message of its code.
  EXPECT_EQ(newConstError(ResultCode::TIMEOUT)->message(), "Timeout");
}

// Two errors, each with a stack, give two runs of frame lines parted by one "Embedded:" line: the
// outer error's frames first, then those of its cause.
TEST(ErrorTest, TraceLayout) {
  Error inner = newError(ResultCode::TIMEOUT);
  Error outer = newWrapNetworkError(inner);
  const std::string trace = outer->Trace();
  std::istringstream lines(trace);
  std::string line;
  // A frame line reads file, colon, line number, space, function name and "()".
  const std::regex frame(R"(^.+:\d+ .+\(\)$)");
  int ownFrames = 0, embeddedFrames = 0;
  bool embedded = false;
  while (std::getline(lines, line)) {
    if (line == "Embedded:") {
      // A second marker would mean that the cause was written twice, as this chain has two levels.
      EXPECT_FALSE(embedded) << "one embedded section";
      embedded = true;
      continue;
    }
    EXPECT_TRUE(std::regex_match(line, frame)) << line;
    (embedded ? embeddedFrames : ownFrames)++;
  }
  EXPECT_TRUE(embedded);
  // How many frames exist depends on the test runner's call depth, so the counts are held to a
  // range of 1 to 11.
  EXPECT_GE(ownFrames, 1);
  EXPECT_LE(ownFrames, 11);
  EXPECT_GE(embeddedFrames, 1);
  EXPECT_LE(embeddedFrames, 11);
  EXPECT_EQ(trace.back(), '\n');
}

// Deep recursion still records at most 11 frames.
[[gnu::noinline]] Error deep(int n) {
  // The innermost call makes the error, so its stack is taken at the deepest point of the
  // recursion.
  if (n == 0) return newError(ResultCode::TIMEOUT);
  Error e = deep(n - 1);
  return e;
}

// deep(40) nests 41 calls, from n = 40 down to 0, well over the limit. The size is therefore set
// by the cap of 11 and not by the depth.
TEST(ErrorTest, AtMostElevenFrames) {
  Error e = deep(40);
  EXPECT_EQ(e->stackFrames().size(), 11u);
}

}  // namespace
}  // namespace brontavix

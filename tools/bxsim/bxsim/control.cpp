/*
 * Turns one line of text into a change or query on the simulated cluster, and the outcome into
 * reply text. ExecuteControl splits the line into words, finds the first word in kCommands and
 * calls the function there, either with the whole cluster or with the member that the second word
 * names. Values such as ports and counts are validated before the cluster or node is changed.
 * Handlers get the raw line as well as the words, because info answers and error texts may contain
 * spacing that splitting would lose.
 */
#include "bxsim/control.h"

#include <charconv>
#include <sstream>
#include <vector>

namespace bxsim {
namespace {

// Splits at runs of whitespace, so repeated blanks give no empty words and a trailing carriage
// return disappears. A blank line gives an empty vector.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The text after the first `n` words.
std::string restAfter(std::string_view line, std::size_t n) {
  // Each round skips blanks and then one word, leaving pos just behind it. For "set n1 build 7.0
  // beta" and n = 3, pos ends at 12 and the result is "7.0 beta", with its inner spacing kept.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) return {};
    pos = line.find_first_of(" \t", pos);
    // The line ends with this word, so nothing follows it.
    if (pos == std::string_view::npos) return {};
  }
  pos = line.find_first_not_of(" \t", pos);
  return pos == std::string_view::npos ? std::string{} : std::string(line.substr(pos));
}

// Accepts a decimal integer only if it fills the whole word: "12" passes, while "12ms", "+5", an
// empty word and a value beyond 64 bits give nullopt. A minus sign is accepted, so callers check
// the range themselves.
std::optional<std::int64_t> number(const std::string& s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Cuts each piece at its first '=', so "a=1;b;c=x=y" gives a the value "1" and c the value "x=y",
// while b is skipped for having no '='. A repeated key keeps its last value, and empty text gives
// an empty map.
Stats parseStats(const std::string& text) {
  Stats stats;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string kv = text.substr(start, end - start);
    if (const std::size_t eq = kv.find('='); eq != std::string::npos) {
      stats[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    start = end + 1;
  }
  return stats;
}

ControlResult ok(std::string detail = {}) {
  return {detail.empty() ? "OK\n" : "OK " + detail + "\n", false};
}
ControlResult err(std::string why) { return {"ERR " + why + "\n", false}; }

// The caller must have checked that w has at least three words, since w[2] is read
// unconditionally. A missing value becomes an empty string, which the on/off and number checks
// below reject.
ControlResult fault(Node& node, const std::vector<std::string>& w, std::string_view line) {
  const std::string& kind = w[2];
  const std::string value = w.size() > 3 ? w[3] : "";
  auto onOff = [&](auto set) -> ControlResult {
    if (value != "on" && value != "off") return err(kind + " needs on or off");
    set(value == "on");
    return ok();
  };
  if (kind == "clear") {
    node.ClearFaults();
    return ok();
  }
  if (kind == "refuse") {
    if (value != "on" && value != "off") return err("refuse needs on or off");
    // Unlike the other switches this one can fail, so it bypasses onOff and passes the node's
    // error on to the reply.
    auto r = node.SetRefuse(value == "on");
    return r ? ok() : err(r.error());
  }
  if (kind == "drop") return onOff([&](bool on) { node.SetDrop(on); });
  if (kind == "hang") return onOff([&](bool on) { node.SetHang(on); });
  if (kind == "garbage") return onOff([&](bool on) { node.SetGarbageHeader(on); });
  if (kind == "delay") {
    auto ms = number(value);
    if (!ms || *ms < 0) return err("delay needs milliseconds");
    node.SetDelay(std::chrono::milliseconds(*ms));
    return ok();
  }
  if (kind == "close-after") {
    // Tested before number, which would reject the word as bad input.
    if (value == "off") {
      node.SetCloseAfterBytes(std::nullopt);
      return ok();
    }
    auto n = number(value);
    if (!n || *n < 0) return err("close-after needs a byte count or off");
    node.SetCloseAfterBytes(static_cast<std::size_t>(*n));
    return ok();
  }
  if (kind == "oversized") {
    if (value == "off") {
      node.SetOversizedHeader(std::nullopt);
      return ok();
    }
    auto n = number(value);
    if (!n || *n < 0) return err("oversized needs a length or off");
    node.SetOversizedHeader(static_cast<std::uint64_t>(*n), w.size() > 4 && w[4] == "body");
    return ok();
  }
  if (kind == "error") {
    // Taken from the raw line so that the text may have several words. Only the exact text "off"
    // lifts the fault; "off now" is set as an error text.
    const std::string text = restAfter(line, 3);
    if (text.empty()) return err("error needs a text or off");
    node.SetErrorAnswer(text == "off" ? std::nullopt : std::optional(text));
    return ok();
  }
  return err("unknown fault " + kind);
}

// One command line: the cluster it acts on, the line and its words (the first is the command).
struct Request {
  Cluster& cluster;
  std::string_view line;
  const std::vector<std::string>& w;
};

// --- Commands on the cluster and the state all members share ---

ControlResult stopProgram(const Request&) { return {"OK\n", true}; }

// An empty cluster still gets a bare OK, so the sender has a reply line to read.
ControlResult list(const Request& r) {
  std::string out;
  for (const auto& n : r.cluster.Nodes()) {
    out += "OK " + n->Name() + " " + n->Address() + (n->Running() ? " running" : " stopped") + "\n";
  }
  return {out.empty() ? "OK\n" : out, false};
}

// Name and port are both optional, and words left out keep the MemberConfig defaults. The reply
// takes name and address from the created node, not from the request.
ControlResult join(const Request& r) {
  MemberConfig m;
  if (r.w.size() > 1) m.name = r.w[1];
  if (r.w.size() > 2) {
    auto port = number(r.w[2]);
    // Checked before the cast, which would wrap 65536 to 0.
    if (!port || *port < 0 || *port > 65535) return err("bad port");
    m.port = static_cast<std::uint16_t>(*port);
  }
  auto node = r.cluster.AddNode(m);
  if (!node) return err(node.error());
  return ok((*node)->Name() + " " + (*node)->Address());
}

ControlResult leave(const Request& r) {
  if (r.w.size() != 2) return err("usage: leave <name>");
  return r.cluster.RemoveNode(r.w[1]) ? ok() : err("no member " + r.w[1]);
}

ControlResult renameMember(const Request& r) {
  if (r.w.size() != 3) return err("usage: rename <name> <new-name>");
  return r.cluster.RenameNode(r.w[1], r.w[2]) ? ok() : err("cannot rename " + r.w[1]);
}

// The word count picks the scope: two words set the cluster's key, three set one member's. "reset"
// is special only in the three-word form, where nullopt is passed in place of a key.
ControlResult key(const Request& r) {
  if (r.w.size() == 2) {
    r.cluster.SetClusterKey(r.w[1]);
    return ok();
  }
  if (r.w.size() == 3) {
    const std::optional<std::string> k = r.w[2] == "reset" ? std::nullopt : std::optional(r.w[2]);
    return r.cluster.SetMemberClusterKey(r.w[1], k) ? ok() : err("no member " + r.w[1]);
  }
  return err("usage: key [name] <key>");
}

ControlResult setNamespace(const Request& r) {
  if (r.w.size() < 3) return err("usage: namespace <ns> <rf> [k=v;...]");
  auto rf = number(r.w[2]);
  // The range also makes the later cast from 64 bits to int lossless.
  if (!rf || *rf < 1 || *rf > 128) return err("bad replication factor");
  r.cluster.SetNamespace({r.w[1], static_cast<int>(*rf), parseStats(r.w.size() > 3 ? r.w[3] : "")});
  return ok();
}

ControlResult nsstats(const Request& r) {
  if (r.w.size() != 4) return err("usage: nsstats <name> <ns> <k=v;...>");
  return r.cluster.SetMemberNamespaceStats(r.w[1], r.w[2], parseStats(r.w[3]))
             ? ok()
             : err("no member " + r.w[1]);
}

// Users and sessions are shared by every member, so these act on the whole cluster.
ControlResult user(const Request& r) {
  if (r.w.size() == 4 && r.w[1] == "add") {
    r.cluster.GetAuth()->AddUser(r.w[2], r.w[3]);
    return ok();
  }
  if (r.w.size() == 3 && r.w[1] == "remove") {
    r.cluster.GetAuth()->RemoveUser(r.w[2]);
    return ok();
  }
  return err("usage: user add <name> <password> | user remove <name>");
}

ControlResult sessions(const Request& r) {
  if (r.w.size() == 2 && r.w[1] == "expire") {
    r.cluster.GetAuth()->ExpireSessions();
    return ok();
  }
  if (r.w.size() == 2 && r.w[1] == "revoke") {
    r.cluster.GetAuth()->RevokeSessions();
    return ok();
  }
  return err("usage: sessions expire|revoke");
}

ControlResult generation(const Request& r) {
  r.cluster.BumpGenerations();
  return ok();
}

// --- Commands on one member, named by the second word ---

ControlResult set(Node& node, const Request& r) {
  // Three words are enough: without an answer, restAfter returns an empty string and that becomes
  // the answer.
  if (r.w.size() < 3) return err("usage: set <name> <command> <answer>");
  node.SetInfo(r.w[2], restAfter(r.line, 3));
  return ok();
}

ControlResult unset(Node& node, const Request& r) {
  if (r.w.size() != 3) return err("usage: unset <name> <command>");
  node.RemoveInfo(r.w[2]);
  return ok();
}

ControlResult setFault(Node& node, const Request& r) {
  if (r.w.size() < 3) return err("usage: fault <name> <kind> [value]");
  return fault(node, r.w, r.line);
}

ControlResult closeConnections(Node& node, const Request&) {
  node.CloseConnections();
  return ok();
}

ControlResult info(Node& node, const Request& r) {
  std::string request;
  for (std::size_t i = 2; i < r.w.size(); ++i) request += r.w[i] + "\n";
  std::string answer = node.AnswerFor(request);
  std::string out;
  std::size_t start = 0;
  while (start < answer.size()) {
    std::size_t end = answer.find('\n', start);
    if (end == std::string::npos) end = answer.size();
    std::string l = answer.substr(start, end - start);
    // Only the first tab separates name from answer; later ones belong to the answer and stay.
    if (const std::size_t tab = l.find('\t'); tab != std::string::npos) l.replace(tab, 1, " = ");
    out += "OK " + l + "\n";
    start = end + 1;
  }
  return {out.empty() ? "OK\n" : out, false};
}

// The command table: each command acts either on the cluster or on the member its second word
// names (which must exist before the command looks at its other words).
struct Command {
  std::string_view name;
  // An entry sets exactly one of the two pointers. ExecuteControl tests onCluster first and then
  // calls onMember without a check, so an entry with neither would call a null pointer.
  ControlResult (*onCluster)(const Request&) = nullptr;
  ControlResult (*onMember)(Node&, const Request&) = nullptr;
};
constexpr Command kCommands[] = {
    {"stop", stopProgram},
    {"list", list},
    {"join", join},
    {"leave", leave},
    {"rename", renameMember},
    {"key", key},
    {"namespace", setNamespace},
    {"nsstats", nsstats},
    {"user", user},
    {"sessions", sessions},
    {"generation", generation},
    {"set", nullptr, set},
    {"unset", nullptr, unset},
    {"fault", nullptr, setFault},
    {"close", nullptr, closeConnections},
    {"info", nullptr, info},
};

}  // namespace

ControlResult ExecuteControl(Cluster& cluster, std::string_view line) {
  const auto w = words(line);
  if (w.empty()) return err("empty command");
  // Holds references to w and cluster and a view of the line, so it is valid only during this call
  // and handlers must not keep it.
  const Request request{cluster, line, w};
  for (const Command& command : kCommands) {
    if (command.name != w[0]) continue;
    if (command.onCluster != nullptr) return command.onCluster(request);
    const auto node = w.size() > 1 ? cluster.GetNode(w[1]) : nullptr;
    if (!node) return err(w.size() > 1 ? "no member " + w[1] : "which member?");
    return command.onMember(*node, request);
  }
  return err("unknown command " + w[0]);
}

}  // namespace bxsim

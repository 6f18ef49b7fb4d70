// The request loop of one connection: header, body, info or admin answer, faults.
#include <algorithm>

#include "bxsim/node_state.h"
#include "bxsim/wire.h"

namespace bxsim {
namespace {

// Fixed text: the database's answer to an unauthenticated info request
constexpr std::string_view kNotAuthenticated = "ERROR:80:not authenticated\n";

// A zero or negative duration gives an empty Deadline instead of a time that has already passed,
// so an `idleTimeout` of 0 does not expire at once.
Deadline after(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return Clock::now() + d;
}

// Builds the reply but leaves sending to ServeConnection. `authenticated` is only ever set to true
// here, so a failed login does not undo an earlier success on the same connection. Malformed
// bodies and unknown commands still get an answer, and the connection stays open.
std::string handleAdmin(Node::State& st, const ServerStream& stream, std::string_view body,
                        bool& authenticated) {
  st.Bump(&NodeStats::adminRequests);
  AdminMessage reply;
  auto request = ParseAdminBody(body);
  if (!request) {
    st.Bump(&NodeStats::protocolErrors);
    reply.resultCode = result::kInvalidField;
    return EncodeAdminMessage(reply);
  }
  reply.command = request->command;
  const auto auth = st.AuthSnapshot();
  switch (static_cast<AdminCommand>(request->command)) {
    case AdminCommand::kLogin: {
      AdminAnswer a = auth->Login(*request, stream.PeerCommonName());
      reply.resultCode = a.resultCode;
      if (a.resultCode == result::kOk) {
        authenticated = true;
        reply.fields.push_back({FieldId::kSessionToken, std::move(a.token)});
        if (a.lifetime) reply.fields.push_back({FieldId::kSessionTtl, EncodeU32(*a.lifetime)});
        st.Bump(&NodeStats::loginsOk);
      } else if (a.resultCode != result::kSecurityNotEnabled) {
        // With security off, a login counts as neither good nor failed and `authenticated` stays
        // false. If security is switched on later, the connection must still log in.
        st.Bump(&NodeStats::loginsFailed);
      }
      break;
    }
    case AdminCommand::kAuthenticate: {
      const AdminAnswer a = auth->Authenticate(*request);
      reply.resultCode = a.resultCode;
      if (a.resultCode == result::kOk) {
        authenticated = true;
        st.Bump(&NodeStats::tokenAuthsOk);
      } else if (a.resultCode != result::kSecurityNotEnabled) {
        st.Bump(&NodeStats::tokenAuthsFailed);
      }
      break;
    }
    default:
      reply.resultCode = result::kInvalidCommand;
  }
  return EncodeAdminMessage(reply);
}

// The names are copied because the record outlives `body`, whose buffer is reused, and they are
// recorded before the checks, so refused requests show up too. An injected error wins over the
// authentication check: "busy" goes out as the 5 bytes "busy\n".
std::string handleInfo(Node::State& st, std::string_view body, bool authenticated,
                       const Faults& faults) {
  std::vector<std::string> names;
  for (std::string_view n : SplitInfoRequest(body)) names.emplace_back(n);
  st.RecordInfo(std::move(names));
  std::string answer;
  if (faults.errorAnswer) {
    answer = *faults.errorAnswer + "\n";
  } else if (!authenticated && st.AuthSnapshot()->SecurityEnabled()) {
    answer = kNotAuthenticated;
  } else {
    answer = st.info.Answer(body);
  }
  return EncodeHeader(kProtocolVersion, static_cast<std::uint8_t>(MessageType::kInfo),
                      answer.size()) +
         answer;
}

// Sends `length` filler bytes in chunks, so a huge announced body needs no huge buffer.
IoStatus writeFiller(ServerStream& stream, std::uint64_t length, Deadline deadline) {
  const std::string chunk(64 * 1024, 'x');
  while (length > 0) {
    // Compared in 64 bits before narrowing. A length of 150000 goes out as 65536, 65536 and 18928
    // bytes.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk.size()));
    if (IoStatus s = stream.WriteAll(chunk.data(), n, deadline); s != IoStatus::kOk) return s;
    length -= n;
  }
  return IoStatus::kOk;
}

// True when the info request `body` names one of `commands`.
bool namesAny(std::string_view body, const std::vector<std::string>& commands) {
  if (commands.empty()) return false;
  for (std::string_view n : SplitInfoRequest(body)) {
    if (std::find(commands.begin(), commands.end(), n) != commands.end()) return true;
  }
  return false;
}

}  // namespace

void ServeConnection(Node::State& st, ServerStream& stream) {
  Faults faults = st.FaultsSnapshot();
  // Checked before TLS so that a hanging node never finishes a handshake.
  if (faults.hang) {
    stream.DrainUntilClosed();
    return;
  }
  if (auto ctx = st.TlsSnapshot()) {
    if (stream.AcceptTls(ctx.get(), Clock::now() + st.options.handshakeTimeout) != IoStatus::kOk) {
      st.Bump(&NodeStats::tlsHandshakeFailures);
      return;
    }
    st.Bump(&NodeStats::tlsHandshakes);
  }
  bool authenticated = false;
  std::string header(kHeaderSize, '\0');
  std::string body;
  for (;;) {
    if (stream.ReadExact(header.data(), header.size(), after(st.options.idleTimeout)) !=
        IoStatus::kOk) {
      return;
    }
    const Header h = DecodeHeader(header);
    const bool knownType = h.type == static_cast<std::uint8_t>(MessageType::kInfo) ||
                           h.type == static_cast<std::uint8_t>(MessageType::kAdmin);
    // The length is checked before `body` is resized, so a huge announced length allocates
    // nothing. With the default limit 1048576 bytes pass and 1048577 end the connection.
    if (h.version != kProtocolVersion || !knownType || h.length > st.options.maxRequestBytes) {
      st.Bump(&NodeStats::protocolErrors);
      return;
    }
    body.resize(static_cast<std::size_t>(h.length));
    if (stream.ReadExact(body.data(), body.size(), after(st.options.idleTimeout)) !=
        IoStatus::kOk) {
      return;
    }

    // Read again after the body has arrived, so a fault set while the connection sat idle applies
    // to this request. The same copy then serves until the answer is sent.
    faults = st.FaultsSnapshot();
    if (faults.hang || (h.type == static_cast<std::uint8_t>(MessageType::kInfo) &&
                        namesAny(body, faults.hangOn))) {
      stream.DrainUntilClosed();
      return;
    }
    // Worked out before the faults below, so counters move and a login takes effect even if its
    // answer is replaced or cut short.
    std::string answer = h.type == static_cast<std::uint8_t>(MessageType::kInfo)
                             ? handleInfo(st, body, authenticated, faults)
                             : handleAdmin(st, stream, body, authenticated);
    // kTimeout is the good outcome here: the whole delay passed. Other results end the connection
    // without an answer.
    if (faults.delay.count() > 0 &&
        stream.Pause(Clock::now() + faults.delay) != IoStatus::kTimeout) {
      return;
    }
    const Deadline writeDeadline = after(st.options.idleTimeout);
    if (faults.rawAnswer) {
      stream.WriteAll(faults.rawAnswer->data(), faults.rawAnswer->size(), writeDeadline);
      return;
    }
    // The real answer is discarded. Without the filler body the client sees only a header, and the
    // connection stays open for its next request.
    if (faults.announcedLength) {
      const std::string fake = EncodeHeader(kProtocolVersion, h.type, *faults.announcedLength);
      if (stream.WriteAll(fake.data(), fake.size(), writeDeadline) != IoStatus::kOk) return;
      if (faults.sendAnnouncedBody &&
          writeFiller(stream, *faults.announcedLength, writeDeadline) != IoStatus::kOk) {
        return;
      }
      continue;
    }
    if (faults.closeAfterBytes) {
      // The limit counts the header too. For a 30-byte answer, a limit of 8 sends just the header
      // and 100 sends all 30 bytes; the connection ends either way.
      const std::size_t n = std::min(*faults.closeAfterBytes, answer.size());
      stream.WriteAll(answer.data(), n, writeDeadline);
      return;
    }
    if (stream.WriteAll(answer.data(), answer.size(), writeDeadline) != IoStatus::kOk) return;
  }
}

}  // namespace bxsim

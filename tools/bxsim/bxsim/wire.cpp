/*
 * Converts between bytes and the header and admin message structures, and splits info requests
 * into names. Integers are built and taken apart by shifting, so the result does not depend on the
 * host's byte order. ParseAdminBody and EncodeAdminMessage are the two directions of one layout.
 * The parser checks every size before it reads, while readU32 and DecodeHeader rely on their
 * callers for enough bytes.
 */
#include "bxsim/wire.h"

namespace bxsim {
namespace {

std::uint32_t readU32(std::string_view bytes) {
  std::uint32_t v = 0;
  // The cast to unsigned char prevents sign extension: where char is signed, a 0xff byte would
  // otherwise set all the higher bits of `v`.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::string EncodeHeader(std::uint8_t version, std::uint8_t type, std::uint64_t length) {
  std::string out(kHeaderSize, '\0');
  out[0] = static_cast<char>(version);
  out[1] = static_cast<char>(type);
  length &= kMaxHeaderLength;
  // Fills from the last byte backwards: length 300 (0x012c) puts 0x2c in out[7] and 0x01 in
  // out[6], and the rest stay zero.
  for (int i = 7; i >= 2; --i) {
    out[i] = static_cast<char>(length & 0xff);
    length >>= 8;
  }
  return out;
}

Header DecodeHeader(std::string_view bytes) {
  Header h;
  h.version = static_cast<std::uint8_t>(bytes[0]);
  h.type = static_cast<std::uint8_t>(bytes[1]);
  for (int i = 2; i < 8; ++i) h.length = (h.length << 8) | static_cast<unsigned char>(bytes[i]);
  return h;
}

std::vector<std::string_view> SplitInfoRequest(std::string_view body) {
  std::vector<std::string_view> names;
  while (!body.empty()) {
    // The last line needs no line feed: find then gives npos, substr takes all that is left, and
    // the loop ends. "a\r\n\n b" yields "a" and "b".
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

// The pointer leads into `fields` and is valid only until that vector changes.
const AdminField* AdminMessage::Find(FieldId id) const {
  for (const AdminField& f : fields) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

std::expected<AdminMessage, std::string> ParseAdminBody(std::string_view body) {
  if (body.size() < kAdminPreamble) {
    return std::unexpected("admin body shorter than " + std::to_string(kAdminPreamble) + " bytes");
  }
  AdminMessage m;
  m.resultCode = static_cast<std::uint8_t>(body[1]);
  m.command = static_cast<std::uint8_t>(body[2]);
  const unsigned count = static_cast<unsigned char>(body[3]);
  std::string_view rest = body.substr(kAdminPreamble);
  for (unsigned i = 0; i < count; ++i) {
    // Five bytes are the 4-byte size and the id, the least a field can take.
    if (rest.size() < 5) return std::unexpected("field " + std::to_string(i) + " truncated");
    const std::uint32_t size = readU32(rest);
    // Has to come before the next test, where size - 1 would wrap round to 4294967295.
    if (size == 0) return std::unexpected("field " + std::to_string(i) + " has size 0");
    // size counts the id byte; compare without overflow.
    if (size - 1 > rest.size() - 5) {
      return std::unexpected("field " + std::to_string(i) + " runs past the end");
    }
    AdminField f;
    f.id = static_cast<FieldId>(rest[4]);
    // The data is copied, so the message may outlive `body`. A size of 4 means three data bytes,
    // and `rest` then moves on by 8.
    f.data.assign(rest.substr(5, size - 1));
    m.fields.push_back(std::move(f));
    rest.remove_prefix(5 + (size - 1));
  }
  if (!rest.empty()) return std::unexpected("bytes after the last field");
  return m;
}

std::string EncodeU32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

std::string EncodeAdminMessage(const AdminMessage& message) {
  std::string body(kAdminPreamble, '\0');
  body[1] = static_cast<char>(message.resultCode);
  body[2] = static_cast<char>(message.command);
  body[3] = static_cast<char>(message.fields.size());
  for (const AdminField& f : message.fields) {
    // The added 1 is the id byte, which the size counts: six bytes of data are written with size
    // 7.
    body += EncodeU32(static_cast<std::uint32_t>(f.data.size() + 1));
    body += static_cast<char>(f.id);
    body += f.data;
  }
  return EncodeHeader(kProtocolVersion, static_cast<std::uint8_t>(MessageType::kAdmin),
                      body.size()) +
         body;
}

}  // namespace bxsim

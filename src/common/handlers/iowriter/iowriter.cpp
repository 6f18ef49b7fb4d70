/*
 * Sends entry bytes to an output stream, either the caller's or a private one whose buffer reports
 * success while storing nothing.
 */
#include "common/handlers/iowriter/iowriter.h"

#include <streambuf>

namespace vek::common::handlers::iowriter {
namespace {

// Accepts and drops every character.
class DiscardBuf final : public std::streambuf {
 protected:
  // Returning EOF would signal failure, so not_eof swaps it for another value.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char_type*, std::streamsize n) override { return n; }
};

class DiscardStream final : public std::ostream {
 public:
  DiscardStream() : std::ostream(&buf_) {}

 private:
  DiscardBuf buf_;
};

}  // namespace

std::unique_ptr<IOEntryWriter> IOEntryWriter::Discarding() {
  auto stream = std::make_unique<DiscardStream>();
  auto writer = std::make_unique<IOEntryWriter>(*stream);
  // Out already points at this stream; moving the pointer leaves the stream in place and ties its
  // lifetime to the writer.
  writer->owned_ = std::move(stream);
  return writer;
}

Status IOEntryWriter::WriteEntry(std::string_view bytes) {
  Out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!*Out) {
    // Error bits stick to a stream, so without this reset one failed entry would make the later
    // ones fail too.
    Out->clear();
    // Fixed text
    return std::unexpected(StoreError::Other("write to output stream failed"));
  }
  return {};
}

}  // namespace vek::common::handlers::iowriter

// A WebSocket text message taken piece by piece as its bytes arrive, so that
// no reader has to keep one whole: its UTF-8 checked across the pieces, and a
// "data:<type>;base64," message decoded on the way as decodeWsDataUrl
// decodes a whole one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Tessaro {

// UTF-8 checked a piece at a time: a sequence may be split anywhere between
// two pieces (frames, reads).
class Utf8Stream {
 public:
  void reset() {
    need_ = 0;
    lo_ = 0x80;
    hi_ = 0xBF;
  }
  // False at the first byte no well-formed sequence allows.
  bool feed(const char* data, size_t size);
  // The bytes so far end on a whole sequence.
  bool whole() const { return need_ == 0; }

 private:
  uint8_t need_ = 0;
  uint8_t lo_ = 0x80;
  uint8_t hi_ = 0xBF;
};

// A text message on its way on: what is to go on goes to the sink as the
// pieces come. A text is held only while its first bytes do not yet tell
// whether it is a data URL (57 bytes at most), and a data URL's text while
// it is under holdBytes: a shorter message goes on exactly as a whole one
// would, the text as it came when its base64 breaks. Past holdBytes a data
// URL's bytes go on decoded as they come, and a later break of its base64
// fails the message.
class WsTextStream {
 public:
  // What goes on; false: the reader stops (the sink failed).
  using Sink = std::function<bool(const char*, size_t)>;
  enum class Result { Passed, NotUtf8, BrokenDataUrl, SinkFailed };

  explicit WsTextStream(size_t holdBytes) : holdBytes_(holdBytes) {}
  // A new message.
  void begin();
  // A piece of its payload, unmasked.
  Result feed(const char* data, size_t size, const Sink& sink);
  // Its last piece came: what is held goes on.
  Result finish(const Sink& sink);
  // Bytes of memory held now (the held text's block).
  size_t held() const { return held_.capacity(); }

 private:
  enum class Mode { Deciding, Raw, DataHeld, Decoding, Done };
  // The longest start that tells a data URL: "data:", a type of at most 44
  // bytes, ";base64,".
  static constexpr size_t kDecideBytes = 57;
  // Decides from held_ (all of the message's bytes so far); whole: the
  // message ended there.
  Result decide(bool whole, const Sink& sink);
  // Base64 text decoded on to the sink; false in broken (a byte no base64
  // has, before any '=') or when the sink failed.
  bool decode(const char* data, size_t size, const Sink& sink, bool& broken);
  // The held text goes, its block with it.
  void drop();

  const size_t holdBytes_;
  Utf8Stream utf8_;
  Mode mode_ = Mode::Deciding;
  std::string held_;
  size_t base64At_ = 0;  // where the base64 text starts in held_
  uint32_t acc_ = 0;
  int bits_ = 0;
};

}  // namespace Tessaro

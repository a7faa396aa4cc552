#include "tsk/ws_text_stream.h"

#include <algorithm>
#include <cstring>

#include "tsk/http_websocket.h"

namespace Tessaro {

bool Utf8Stream::feed(const char* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    if (need_ == 0) {
      // Text is mostly ASCII: eight bytes at a time while no high bit is set.
      while (i + 8 <= size) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        if ((word & 0x8080808080808080ull) != 0) break;
        i += 8;
      }
      if (i == size) break;
    }
    if (!wsUtf8Step(need_, lo_, hi_, static_cast<unsigned char>(data[i]))) return false;
    ++i;
  }
  return true;
}

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void WsTextStream::begin() {
  utf8_.reset();
  mode_ = Mode::Deciding;
  drop();
  base64At_ = 0;
  acc_ = 0;
  bits_ = 0;
}

void WsTextStream::drop() {
  held_.clear();
  // A data URL's held text is let go; the few bytes of a start are kept.
  if (held_.capacity() > 2 * kDecideBytes) std::string().swap(held_);
}

bool WsTextStream::decode(const char* data, size_t size, const Sink& sink, bool& broken) {
  broken = false;
  // Where the base64 text stops: a '=' ends it (what follows is not read),
  // any other byte no base64 has breaks it, and then nothing of the piece
  // goes on.
  size_t stop = 0;
  while (stop < size && base64Value(data[stop]) >= 0) ++stop;
  if (stop < size && data[stop] != '=') {
    broken = true;
    return false;
  }
  char out[8192];
  size_t n = 0;
  for (size_t i = 0; i < stop; ++i) {
    acc_ = (acc_ << 6) | static_cast<uint32_t>(base64Value(data[i]));
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      out[n++] = static_cast<char>((acc_ >> bits_) & 0xFF);
      if (n == sizeof out) {
        if (!sink(out, n)) return false;
        n = 0;
      }
    }
  }
  if (stop < size) mode_ = Mode::Done;
  return n == 0 || sink(out, n);
}

WsTextStream::Result WsTextStream::decide(bool whole, const Sink& sink) {
  const void* marker =
      held_.size() >= 5 && held_.compare(0, 5, "data:") == 0 ? memmem(held_.data(), held_.size(), ";base64,", 8) : nullptr;
  const size_t at = marker != nullptr ? static_cast<size_t>(static_cast<const char*>(marker) - held_.data()) : 0;
  // As decodeWsDataUrl takes a whole message: its first ";base64," within
  // the first 57 bytes, and more than the 13 bytes of the bare marks.
  if (marker != nullptr && at >= 5 && at <= 49 && (!whole || held_.size() > 13)) {
    base64At_ = at + 8;
    mode_ = Mode::DataHeld;
    return Result::Passed;
  }
  mode_ = Mode::Raw;
  const bool ok = sink(held_.data(), held_.size());
  drop();
  return ok ? Result::Passed : Result::SinkFailed;
}

WsTextStream::Result WsTextStream::feed(const char* data, size_t size, const Sink& sink) {
  if (size == 0) return Result::Passed;
  if (!utf8_.feed(data, size)) return Result::NotUtf8;
  while (size > 0) {
    switch (mode_) {
      case Mode::Raw:
        return sink(data, size) ? Result::Passed : Result::SinkFailed;
      case Mode::Done:
        return Result::Passed;
      case Mode::Decoding: {
        bool broken = false;
        if (decode(data, size, sink, broken)) return Result::Passed;
        return broken ? Result::BrokenDataUrl : Result::SinkFailed;
      }
      case Mode::Deciding: {
        const size_t take = std::min(size, kDecideBytes - held_.size());
        held_.append(data, take);
        data += take;
        size -= take;
        if (held_.size() < kDecideBytes) return Result::Passed;
        const Result r = decide(false, sink);
        if (r != Result::Passed) return r;
        continue;
      }
      case Mode::DataHeld: {
        const size_t hold = std::max(holdBytes_, kDecideBytes + 1);
        const size_t take = std::min(size, hold - held_.size());
        held_.append(data, take);
        data += take;
        size -= take;
        if (held_.size() < hold) return Result::Passed;
        // Too long to hold: what came goes on decoded, or as it came when
        // its base64 broke already, and the rest follows it as it comes.
        bool broken = false;
        mode_ = Mode::Decoding;
        if (!decode(held_.data() + base64At_, held_.size() - base64At_, sink, broken)) {
          if (!broken) return Result::SinkFailed;
          mode_ = Mode::Raw;
          if (!sink(held_.data(), held_.size())) return Result::SinkFailed;
        }
        drop();
        continue;
      }
    }
  }
  return Result::Passed;
}

WsTextStream::Result WsTextStream::finish(const Sink& sink) {
  Result r = Result::Passed;
  if (!utf8_.whole()) {
    r = Result::NotUtf8;
  } else {
    if (mode_ == Mode::Deciding) r = decide(true, sink);
    if (r == Result::Passed && mode_ == Mode::DataHeld) {
      bool broken = false;
      if (!decode(held_.data() + base64At_, held_.size() - base64At_, sink, broken))
        r = broken ? (sink(held_.data(), held_.size()) ? Result::Passed : Result::SinkFailed) : Result::SinkFailed;
    }
  }
  mode_ = Mode::Deciding;
  drop();
  return r;
}

}  // namespace Tessaro

// A text message taken in pieces gives what the whole message gives (its
// UTF-8 checked, a data URL decoded), wherever the pieces are cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tsk/http_websocket.h"
#include "tsk/lp_buffer.h"
#include "tsk/ws_text_stream.h"

namespace {

using Tessaro::WsTextStream;
using Result = WsTextStream::Result;

// What a reader of the whole message passes on: the text, or its data URL
// decoded; NotUtf8 when it is no UTF-8.
Result whole(const std::string& text, std::string& out) {
  Tessaro::Utf8Stream utf8;
  if (!utf8.feed(text.data(), text.size()) || !utf8.whole()) return Result::NotUtf8;
  Tessaro::TSK_HTTP_MESSAGE m;
  m.append(text.data(), text.size());
  Tessaro::decodeWsDataUrl(m);
  out.assign(m.size > 0 ? m.data : "", m.size);
  return Result::Passed;
}

// The message in pieces cut at the given places.
Result pieces(const std::string& text, const std::vector<size_t>& cuts, size_t hold, std::string& out) {
  WsTextStream s(hold);
  s.begin();
  const WsTextStream::Sink sink = [&out](const char* d, size_t n) {
    out.append(d, n);
    return true;
  };
  size_t at = 0;
  for (size_t cut : cuts) {
    const Result r = s.feed(text.data() + at, cut - at, sink);
    if (r != Result::Passed) return r;
    at = cut;
  }
  const Result r = s.feed(text.data() + at, text.size() - at, sink);
  return r != Result::Passed ? r : s.finish(sink);
}

struct Case {
  const char* name;
  std::string text;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"ASCII", "plain text of a relay, long enough to pass the start of a data URL: 0123456789"},
      {"code points of every length", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 and more text after them, for the cut"},
      {"a data URL", "data:application/octet-stream;base64,aGVsbG8gcmVsYXksIGhlbGxvIHNlcnZlcg=="},
      {"a data URL, text after its padding", "data:a/b;base64,aGk=\xC3\xA9 anything"},
      {"a data URL whose base64 breaks", "data:a/b;base64,aGVsbG8*gcmVsYXk="},
      {"the marks alone", "data:;base64,"},
      {"a marker too far", "data:" + std::string(45, 't') + ";base64,aGk="},
      {"a marker just near enough", "data:" + std::string(44, 't') + ";base64,aGk="},
      {"not UTF-8", "abc\xC3\x28 def"},
      {"ending inside a sequence", "abc \xF0\x9F\x98"},
      {"a surrogate", "abc \xED\xA0\x80"},
  };
  return all;
}

TEST(WsTextStream, PiecesCutAnywhereGiveWhatTheWholeMessageGives) {
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.name);
    std::string expected;
    const Result want = whole(k.text, expected);
    for (size_t hold : {size_t{64}, size_t{1} << 20}) {
      // Every cut in two, and every byte a piece of its own.
      for (size_t cut = 0; cut <= k.text.size(); ++cut) {
        std::string got;
        const Result r = pieces(k.text, {cut}, hold, got);
        ASSERT_EQ(r, want) << "cut at " << cut << ", holding " << hold;
        if (want == Result::Passed) {
          ASSERT_EQ(got, expected) << "cut at " << cut << ", holding " << hold;
        }
      }
      std::vector<size_t> every;
      for (size_t i = 1; i < k.text.size(); ++i) every.push_back(i);
      std::string got;
      ASSERT_EQ(pieces(k.text, every, hold, got), want);
      if (want == Result::Passed) {
        EXPECT_EQ(got, expected);
      }
    }
  }
}

// Past what it holds a data URL goes on decoded as it comes; a break of its
// base64 after that fails the message, as the bytes before it went already.
TEST(WsTextStream, ALongDataUrlGoesOnDecodedAsItComes) {
  const std::string head = "data:a/b;base64,";
  std::string body;
  for (int i = 0; i < 100; ++i) body += "aGVsbG8g";  // "hello " each
  WsTextStream s(64);
  s.begin();
  std::string out;
  const WsTextStream::Sink sink = [&out](const char* d, size_t n) {
    out.append(d, n);
    return true;
  };
  ASSERT_EQ(s.feed(head.data(), head.size(), sink), Result::Passed);
  ASSERT_EQ(s.feed(body.data(), 400, sink), Result::Passed);
  std::string hello;
  for (int i = 0; i < 50; ++i) hello += "hello ";
  EXPECT_EQ(out, hello);
  EXPECT_LE(s.held(), 200u);
  EXPECT_EQ(s.feed("*", 1, sink), Result::BrokenDataUrl);
}

}  // namespace

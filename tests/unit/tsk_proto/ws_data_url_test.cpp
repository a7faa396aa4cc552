// A text message's "data:" URL decoded whole, and as its bytes arrive in
// pieces of any size: the same bytes go on either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tsk/http_websocket.h"
#include "tsk/lp_buffer.h"

namespace {

std::string decodedWhole(const std::string& text) {
  Tessaro::TSK_HTTP_MESSAGE m;
  m.append(text.data(), text.size());
  Tessaro::decodeWsDataUrl(m);
  return std::string(m.data, m.size);
}

// The text in pieces of `piece` bytes; ok false once a piece is refused.
std::string decodedInPieces(const std::string& text, size_t piece, bool& ok) {
  Tessaro::WsDataUrlStream s;
  std::string out;
  ok = true;
  for (size_t at = 0; at < text.size(); at += piece) {
    if (!s.take(text.data() + at, std::min(piece, text.size() - at), out)) {
      ok = false;
      return out;
    }
  }
  s.end(out);
  return out;
}

TEST(WsDataUrl, StreamedInAnyPiecesAsWhole) {
  const std::string type44(44, 't');
  struct Case {
    const char* name;
    std::string text;
    std::string decoded;
    bool anyPieces;  // the same in pieces of every size
  };
  const Case cases[] = {
      {"no URL", "hello", "hello", true},
      {"shorter than data:", "dat", "dat", true},
      {"the head alone, 13 bytes", "data:;base64,", "data:;base64,", true},
      {"an empty type", "data:;base64,aGk=", "hi", true},
      {"a type", "data:a/b;base64,aGVsbG8gd29ybGQ=", "hello world", true},
      {"padding ends the text", "data:a/b;base64,aGk=not base64!", "hi", true},
      {"padding, then text of any kind", "data:a/b;base64,aGk=\xC3\xA9 anything", "hi", true},
      {"a base64 character alone", "data:x;base64,a", "", true},
      {"the marker at 49", "data:" + type44 + ";base64,aGk=", "hi", true},
      {"the marker at 50", "data:" + type44 + "t;base64,aGk=", "data:" + type44 + "t;base64,aGk=", true},
      {"not base64", "data:a/b;base64,aGk!", "data:a/b;base64,aGk!", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(decodedWhole(k.text), k.decoded);
    bool ok = false;
    EXPECT_EQ(decodedInPieces(k.text, k.text.size(), ok), k.decoded);
    EXPECT_TRUE(ok);
    if (!k.anyPieces) continue;
    for (size_t piece = 1; piece < k.text.size(); ++piece) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(decodedInPieces(k.text, piece, ok), k.decoded);
      EXPECT_TRUE(ok);
    }
    // Cut once anywhere: a first piece of any size, then the rest.
    for (size_t cut = 0; cut <= k.text.size(); ++cut) {
      SCOPED_TRACE(cut);
      Tessaro::WsDataUrlStream s;
      std::string out;
      EXPECT_TRUE(s.take(k.text.data(), cut, out));
      EXPECT_TRUE(s.take(k.text.data() + cut, k.text.size() - cut, out));
      s.end(out);
      EXPECT_EQ(out, k.decoded);
    }
  }
}

// Found not base64 once decoded bytes went on, the message can go neither
// way: the stream says so. Before that, it goes as it is.
TEST(WsDataUrl, NotBase64AfterBytesWentOnIsRefused) {
  const std::string text = "data:a/b;base64,aGVsbG8!";
  bool ok = true;
  EXPECT_EQ(decodedInPieces(text, 1, ok), "hello");
  EXPECT_FALSE(ok);
  // The head and one character, then the rest: nothing had gone on.
  EXPECT_EQ(decodedInPieces(text, 17, ok), text);
  EXPECT_TRUE(ok);
}

// UTF-8 checked in pieces gives what the whole text gives, wherever the
// pieces are cut: every cut in two, and every byte a piece of its own.
TEST(WsUtf8Stream, PiecesCutAnywhereGiveWhatTheWholeTextGives) {
  struct Case {
    const char* name;
    std::string text;
    bool utf8;
  };
  const Case cases[] = {
      {"ASCII, longer than a word", "plain text of a relay: 0123456789", true},
      {"code points of every length", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 and more text after them", true},
      {"not UTF-8", "abc\xC3\x28 def", false},
      {"ending inside a sequence", "abc \xF0\x9F\x98", false},
      {"a surrogate", "abc \xED\xA0\x80", false},
      {"an overlong", "abcdefgh \xC0\xAF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  const auto check = [](const std::string& text, const std::vector<size_t>& cuts) {
    Tessaro::WsUtf8Stream s;
    size_t at = 0;
    for (size_t cut : cuts) {
      if (!s.feed(text.data() + at, cut - at)) return false;
      at = cut;
    }
    return s.feed(text.data() + at, text.size() - at) && s.whole();
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (size_t cut = 0; cut <= k.text.size(); ++cut) EXPECT_EQ(check(k.text, {cut}), k.utf8) << "cut at " << cut;
    std::vector<size_t> every;
    for (size_t i = 1; i < k.text.size(); ++i) every.push_back(i);
    EXPECT_EQ(check(k.text, every), k.utf8);
  }
}

}  // namespace

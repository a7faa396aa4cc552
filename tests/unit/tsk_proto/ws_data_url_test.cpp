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

// Every kind of sequence, valid or not, at every offset against the eight
// bytes the check skips at once while they are ASCII (ASCII before it and
// after it), fed whole and a byte at a time: a sequence's first byte as the
// last of a word included.
TEST(WsUtf8Stream, SequencesAtEveryOffsetOfTheWordsItSkips) {
  struct Case {
    const char* name;
    std::string sequence;
    bool utf8;
  };
  const Case cases[] = {
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"the last before the surrogates", "\xED\x9F\xBF", true},
      {"a continuation byte alone", "\x80", false},
      {"a first byte followed by ASCII", "\xC3" "b", false},
      {"a byte never in UTF-8", "\xFF", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"an overlong", "\xC0\xAF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  const auto fedWhole = [](const std::string& text) {
    Tessaro::WsUtf8Stream s;
    return s.feed(text.data(), text.size()) && s.whole();
  };
  const auto fedByteByByte = [](const std::string& text) {
    Tessaro::WsUtf8Stream s;
    for (char c : text)
      if (!s.feed(&c, 1)) return false;
    return s.whole();
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (size_t before = 0; before <= 17; ++before) {
      const std::string text = std::string(before, 'a') + k.sequence + std::string(9, 'b');
      EXPECT_EQ(fedWhole(text), k.utf8) << before << " ASCII bytes before it, fed whole";
      EXPECT_EQ(fedByteByByte(text), k.utf8) << before << " ASCII bytes before it, a byte at a time";
    }
  }
}

// The bytes of a sequence begun and not yet whole, wherever it is cut and
// however it was fed: none once it is whole.
TEST(WsUtf8Stream, TellsHowManyOfTheLastBytesAreASequenceNotYetWhole) {
  const std::string sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const std::string& sequence : sequences) {
    for (size_t before = 0; before <= 9; ++before) {
      const std::string text = std::string(before, 'a') + sequence;
      for (size_t cut = before; cut <= text.size(); ++cut) {
        SCOPED_TRACE(std::to_string(before) + " ASCII bytes, cut at " + std::to_string(cut));
        const size_t open = cut == text.size() ? 0 : cut - before;
        Tessaro::WsUtf8Stream whole;
        ASSERT_TRUE(whole.feed(text.data(), cut));
        EXPECT_EQ(whole.open(), open);
        EXPECT_EQ(whole.whole(), open == 0);
        Tessaro::WsUtf8Stream bytes;
        for (size_t i = 0; i < cut; ++i) ASSERT_TRUE(bytes.feed(text.data() + i, 1));
        EXPECT_EQ(bytes.open(), open);
      }
    }
  }
}

// Where the code point of text that at falls in starts.
size_t codePointStart(const std::string& text, size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// A text taken in reads cut at cuts, the last one ending the message (an
// empty last read when emptyEnd); what went on. ok: no read was refused.
// Each read's bytes go on whole code points: checked against the text
// when a data URL does not change it (asItIs).
std::string takenInReads(const std::string& text, const std::vector<size_t>& cuts, bool emptyEnd, bool asItIs,
                         bool& ok) {
  Tessaro::WsTextStream s;
  std::string out, scratch;
  std::vector<size_t> ends = cuts;
  ends.push_back(text.size());
  if (emptyEnd) ends.push_back(text.size());
  size_t at = 0;
  ok = true;
  for (size_t i = 0; i < ends.size(); ++i) {
    const char* data = nullptr;
    size_t size = 0;
    if (!s.take(text.data() + at, ends[i] - at, i + 1 == ends.size(), data, size, scratch)) {
      ok = false;
      return out;
    }
    out.append(data, size);
    at = ends[i];
    if (asItIs) {
      EXPECT_EQ(codePointStart(text, out.size()), out.size()) << "a sequence cut after " << out.size();
    }
  }
  return out;
}

// A relayed text goes on as its reads come, the bytes of a sequence a read
// cuts held until it is whole, a data URL decoded: wherever the reads are
// cut (in two anywhere, or a byte each) the same bytes go on as for the
// whole text; a text ending inside a sequence is refused with none of its
// bytes gone, whether it ends in a read of bytes or in an empty one.
TEST(WsTextStream, ReadsCutAnywhereGoOnAsWholeCodePoints) {
  struct Case {
    const char* name;
    std::string text;
    std::string goes;  // what goes on; refused when ok is false
    bool ok;
  };
  const Case cases[] = {
      {"code points of every length", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 abcdefg\xC3\xA9 end",
       "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 abcdefg\xC3\xA9 end", true},
      {"a data URL with a type not ASCII", "data:\xC3\xA9/x;base64,aGVsbG8=", "hello", true},
      {"a text that begins as a data URL and is none", "data:\xE2\x82\xAC no URL", "data:\xE2\x82\xAC no URL", true},
      {"ending inside a sequence", "abcdefgh \xE2\x82", "abcdefgh ", false},
      {"ending inside a four-byte sequence", "\xF0\x9F\x98", "", false},
      {"not UTF-8", "abc\xC3\x28 def", "abc", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const bool asItIs = k.text.compare(0, 5, "data:") != 0 || k.goes == k.text;
    for (bool emptyEnd : {false, true}) {
      for (size_t cut = 0; cut <= k.text.size(); ++cut) {
        bool ok = false;
        const std::string went = takenInReads(k.text, {cut}, emptyEnd, asItIs, ok);
        EXPECT_EQ(ok, k.ok) << "cut at " << cut;
        if (k.ok) {
          EXPECT_EQ(went, k.goes) << "cut at " << cut;
        } else {
          // Refused: what went on is some of the text's bytes before the fault.
          EXPECT_LE(went.size(), k.goes.size()) << "cut at " << cut;
          EXPECT_EQ(k.goes.compare(0, went.size(), went), 0) << "cut at " << cut << ": " << went;
        }
      }
      std::vector<size_t> every;
      for (size_t i = 1; i < k.text.size(); ++i) every.push_back(i);
      bool ok = false;
      const std::string went = takenInReads(k.text, every, emptyEnd, asItIs, ok);
      EXPECT_EQ(ok, k.ok);
      EXPECT_EQ(went, k.goes) << "a byte at a time";
    }
  }
}

}  // namespace

#include "utils/client_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace cl = utils::client_log;

namespace {

TEST(ClientLogQuote, ControlCharactersAreEscapedAndLongTextsCut) {
  struct Case {
    std::string text, quoted;
  };
  const std::string max(cl::kQuoteLimit, 'a');
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text, \xC3\xA9t\xC3\xA9", "plain text, \xC3\xA9t\xC3\xA9"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0esc\x1B" "del\x7F", 12), "nul\\x00esc\\x1Bdel\\x7F"},
      // C1 controls and the line separators of UTF-8.
      {"x\xC2\x85y\xE2\x80\xA8z\xE2\x80\xA9", "x\\u0085y\\u2028z\\u2029"},
      // A lead byte never takes a line end along as its continuation.
      {"\xC3\n\xE2\x82", "\xC3\\n\xE2\x82"},
      // Fits exactly: whole, no note.
      {max, max},
  };
  for (const Case& c : cases) EXPECT_EQ(cl::quote(c.text), c.quoted) << c.text;
  EXPECT_EQ(cl::quote(static_cast<const char*>(nullptr)), "");

  // One byte more: cut to leave room for the note, which tells the whole size.
  const std::string longer = max + "a";
  const std::string q = cl::quote(longer);
  EXPECT_LE(q.size(), cl::kQuoteLimit);
  const std::string note = cl::cutNote(longer.size());
  EXPECT_EQ(note, "... (" + std::to_string(cl::kQuoteLimit + 1) + " bytes)");
  EXPECT_EQ(q, std::string(cl::kQuoteLimit - note.size(), 'a') + note);

  // Never cut inside an escape or a UTF-8 character.
  for (const std::string& unit : {std::string("\n"), std::string("\xE2\x82\xAC"), std::string("\x01")}) {
    std::string many;
    for (int i = 0; i < 200; ++i) many += unit;
    const std::string cut = cl::quote(many);
    EXPECT_LE(cut.size(), cl::kQuoteLimit);
    const std::string body = cut.substr(0, cut.size() - cl::cutNote(many.size()).size());
    const std::string one = cl::quote(unit);
    ASSERT_EQ(body.size() % one.size(), 0u) << cut;
    for (size_t at = 0; at < body.size(); at += one.size()) EXPECT_EQ(body.substr(at, one.size()), one) << cut;
  }
}

TEST(ClientLogRepeats, OncePerIntervalPerClientAndFaultWithTheCountPassedOver) {
  int64_t now = 0;
  cl::Repeats r(1000, 3, [&] { return now; });
  unsigned long passed = 99;
  EXPECT_TRUE(r.admit("A", "f", &passed));
  EXPECT_EQ(passed, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.admit("A", "f", &passed));
  // Another fault, another client: each its own.
  EXPECT_TRUE(r.admit("A", "g", &passed));
  EXPECT_TRUE(r.admit("B", "f", &passed));
  now = 999;
  EXPECT_FALSE(r.admit("A", "f", &passed));
  now = 1000;
  EXPECT_TRUE(r.admit("A", "f", &passed));
  EXPECT_EQ(passed, 6u);
  EXPECT_FALSE(r.admit("A", "f", &passed));
  now = 5000;
  EXPECT_TRUE(r.admit("A", "f", &passed));
  EXPECT_EQ(passed, 1u);
  now = 5500;
  // Full of live entries (A/f, and B/f and A/g until they expire at 1000):
  // the expired go first, then new clients share one entry per fault.
  EXPECT_TRUE(r.admit("C", "f", &passed));
  EXPECT_TRUE(r.admit("D", "f", &passed));
  EXPECT_TRUE(r.admit("E", "f", &passed));
  EXPECT_FALSE(r.admit("F", "f", &passed));
  EXPECT_FALSE(r.admit("G", "f", &passed));
  // Shared entries of other faults up to twice the bound, then nothing more.
  EXPECT_TRUE(r.admit("F", "h", &passed));
  EXPECT_TRUE(r.admit("F", "i", &passed));
  EXPECT_FALSE(r.admit("F", "j", &passed));
}

TEST(ClientLogAdmit, OnlyANamedClientIsLimitedAndItsNameIsQuoted) {
  LogCapture log;
  // Without a client every fault is logged.
  for (int i = 0; i < 3; ++i) cl::print("unit fault without client", "line %d\n", i);
  EXPECT_EQ(log.get(), (std::vector<std::string>{"line 0\n", "line 1\n", "line 2\n"}));
  {
    const cl::ClientScope client("10.9.8.7\nforged");
    EXPECT_EQ(cl::currentClient(), "10.9.8.7\nforged");
    for (int i = 0; i < 3; ++i) cl::print("unit fault of a client", "client line %d\n", i);
    {
      const cl::ClientScope inner("other");
      cl::print("unit fault of a client", "other line\n");
    }
    EXPECT_EQ(cl::currentClient(), "10.9.8.7\nforged");
  }
  EXPECT_EQ(cl::currentClient(), "");
  EXPECT_EQ(log.get(), (std::vector<std::string>{"line 0\n", "line 1\n", "line 2\n", "client line 0\n",
                                                  "other line\n"}));
  std::string note = "stale";
  EXPECT_TRUE(cl::admit("unit fault without client", &note));
  EXPECT_EQ(note, "");
  EXPECT_EQ(cl::repeatNote("10.9.8.7\nforged", 41),
            "[WARN] Client 10.9.8.7\\nforged repeated the next fault 41 times since it was last logged\n");
  // A client's name is kept by its start only.
  const cl::ClientScope client(std::string(1000, 'n'));
  EXPECT_EQ(cl::currentClient(), std::string(cl::kClientBytes, 'n'));
}

}  // namespace

// The request parser adapter: fields, limits, pipelining, requests cut
// anywhere, and bad requests with their statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tsk/lp_http_parser.h"

using namespace Tessaro;
using P = LP_HTTP_PARSER;
using Strings = std::vector<std::string>;

namespace {

// Feeds the input in pieces of at most `step` bytes (0 = whole), as the HTTP
// layer does: more input only while the conclusion is "incomplete".
size_t feed(P& p, const std::string& in, size_t step = 0) {
  // Returns the bytes consumed in total, so a caller can see where parsing stopped. Empty input
  // never reaches parse() and gives 0.
  size_t at = 0;
  while (at < in.size()) {
    const size_t n = step == 0 ? in.size() - at : std::min(step, in.size() - at);
    const size_t used = p.parse(in.data() + at, n);
    at += used;
    if (p.conclusion != P::CONCLUSION_INCOMPLETE) break;
    // A parser that takes less than it was offered has stopped by itself. Going on would offer the
    // same bytes again, and with nothing consumed the loop would never end.
    if (used != n) break;
  }
  return at;
}

Strings values(P& p, const char* name, bool query = true) {
  HTTP_Field_s* f = (query ? p.queryFields : p.headers).find(name);
  return f != nullptr ? Strings(f->values.begin(), f->values.end()) : Strings{"<none>"};
}

// `extra` goes in ahead of Content-Length, so it must be whole header lines, each with its own
// CRLF. The length is taken from the body, so the two always agree.
std::string post(const std::string& body, const std::string& extra = "", const std::string& method = "POST") {
  return method + " /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(HttpParser, RequestPiecesWholeOrByteByByte) {
  // x and X differ only in case, as do X-Multi and x-multi. Each pair must end up as one field
  // holding two values in order of arrival.
  const std::string req =
      "GET /a%20b/c?x=1&y=&z&X=2 HTTP/1.1\r\nHost: h\r\nX-Multi: one\r\nx-multi: two\r\nEmpty:\r\n"
      "Cookie: a=1\r\n\r\n";
  // Step 1 cuts between every two bytes. Steps 2 and 7 make the cuts fall at varying places in
  // names, values and line ends.
  for (size_t step : {0, 1, 2, 7}) {
    SCOPED_TRACE(step);
    P p;
    EXPECT_EQ(feed(p, req, step), req.size());
    EXPECT_EQ(p.conclusion, P::CONCLUSION_COMPLETE);
    EXPECT_TRUE(p.messageComplete);
    EXPECT_TRUE(p.headersComplete);
    EXPECT_STREQ(p.method, "GET");
    EXPECT_STREQ(p.url.data, "/a%20b/c?x=1&y=&z&X=2");
    EXPECT_STREQ(p.path.data, "/a%20b/c");
    // Four pairs make three fields: x with two values, y, and z, which has no "=" and still counts
    // with an empty value.
    EXPECT_EQ(p.queryFields.size(), 3u);
    EXPECT_EQ(values(p, "x"), (Strings{"1", "2"}));
    // The merged field keeps the spelling that came first, "x" and not "X".
    EXPECT_EQ(p.queryFields.find("x")->name, "x");
    EXPECT_EQ(values(p, "y"), (Strings{""}));
    EXPECT_EQ(values(p, "z"), (Strings{""}));
    EXPECT_EQ(values(p, "host", false), (Strings{"h"}));
    EXPECT_EQ(values(p, "X-MULTI", false), (Strings{"one", "two"}));
    EXPECT_EQ(values(p, "empty", false), (Strings{""}));
    // Five header lines give four fields, as the two X-Multi lines are joined. The empty one
    // counts too.
    EXPECT_EQ(p.headers.size(), 4u);
    EXPECT_EQ(p.httpMajorVersion(), 1);
    EXPECT_EQ(p.httpMinorVersion(), 1);
    EXPECT_TRUE(p.connectionKeepAlive());
  }
}

TEST(HttpParser, QueryFieldNames) {
  struct Case {
    std::string query;
    // The expected statusIndex. 0 is LPHP_OK, and the checks below derive the conclusion and the
    // HTTP status from it.
    int index;
  };
  const std::vector<Case> cases = {
      {"=1", P::LPHP_QUERY_FIELD_NAME_SIZE_ZERO},
      {std::string(256, 'n') + "=1", P::LPHP_OK},
      // Bounded by the target's own limit only.
      {std::string(257, 'n') + "=1", P::LPHP_OK},
      {std::string(8000, 'n') + "=1", P::LPHP_OK},
      {"a=1&&b=2&", P::LPHP_OK},
      {"a=1=2", P::LPHP_OK},  // "=" inside a value is ordinary
  };
  for (const Case& c : cases) {
    P p;
    const std::string req = "GET /q?" + c.query + " HTTP/1.1\r\n\r\n";
    feed(p, req);
    EXPECT_EQ(p.statusIndex, c.index) << c.query;
    EXPECT_EQ(p.conclusion, c.index == 0 ? P::CONCLUSION_COMPLETE : P::CONCLUSION_ERROR) << c.query;
    EXPECT_EQ(p.httpStatus, c.index == 0 ? 0 : 400) << c.query;
  }
  P p;
  feed(p, "GET /q?a%20b=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(p.statusIndex, 0);
  EXPECT_EQ(p.queryFields.at(0)->name, "a%20b");  // names stay as received
}

TEST(HttpParser, FormBodies) {
  {
    P p;
    // In values "+" becomes a space and %41 becomes "A", so x+y%41 reads "x yA". The name a%41 is
    // not decoded and stays apart from "a", and the cut-off escape %4 is kept as it came.
    feed(p, post("a=x+y%41&a%41=1&last=%4"));
    EXPECT_EQ(p.conclusion, P::CONCLUSION_COMPLETE);
    EXPECT_EQ(values(p, "a"), (Strings{"x yA"}));
    EXPECT_EQ(values(p, "a%41"), (Strings{"1"}));
    EXPECT_EQ(values(p, "last"), (Strings{"%4"}));
    // Decoding works on the fields only; the body still holds the bytes as received.
    EXPECT_STREQ(p.body.data, "a=x+y%41&a%41=1&last=%4");
  }
  {
    // A body in the pieces "na", "me=va", "lue".
    P p;
    // Content-Length 10 is the sum of the three pieces, 2 + 5 + 3. The cuts fall inside the name
    // and inside the value, so both must be carried over from one parse() call to the next.
    const std::string head = "POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n\r\n";
    EXPECT_EQ(p.parse(head.data(), head.size()), head.size());
    for (const char* piece : {"na", "me=va", "lue"}) p.parse(piece, std::strlen(piece));
    EXPECT_EQ(p.conclusion, P::CONCLUSION_COMPLETE);
    EXPECT_EQ(values(p, "name"), (Strings{"value"}));
  }
  struct Case {
    std::string request;
    int index;
    // Form fields land in queryFields, and those read before an error stay there: "a=1" followed
    // by a line end fails but leaves one field. A PUT, or a request with the XMLHttpRequest
    // header, succeeds with none because its body is not split into fields.
    size_t fields;
  };
  const std::vector<Case> cases = {
      {post("a b=1"), P::LPHP_FUE_FIELD_NAME_EMPTY_FRAGMENT, 0},
      {post("=1"), P::LPHP_FUE_FIELD_NAME_SIZE_ZERO, 0},
      {post("a=1\r\n"), P::LPHP_FUE_FIELD_NAME_SIZE_ZERO, 1},
      {post(std::string(257, 'n')), P::LPHP_FUE_FIELD_NAME_INVALID_SIZE, 0},
      {post("a=1", "X-Requested-With: XMLHttpRequest\r\n"), P::LPHP_OK, 0},
      {post("a=1", "", "PUT"), P::LPHP_OK, 0},
      {post("a=1&b"), P::LPHP_OK, 2},
  };
  for (const Case& c : cases) {
    P p;
    feed(p, c.request);
    EXPECT_EQ(p.statusIndex, c.index) << c.request;
    EXPECT_EQ(p.queryFields.size(), c.fields) << c.request;
    EXPECT_EQ(p.httpStatus, c.index == 0 ? 0 : 400) << c.request;
  }
}

// A field name holds token characters only: every byte is tried as the
// second character of a name.
TEST(HttpParser, FieldNameCharactersAreTheTokenOnes) {
  const std::string tokens = "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // An int counter is needed here, since a char could never reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    if (c == ':') continue;  // ends the name
    P p;
    // The tried byte sits between X and Y, so a space or tab is tested as part of a name and not
    // as the start of a folded line. Byte 0 gets through as well, because feed() goes by the
    // string's size and not by a terminator.
    feed(p, std::string("GET / HTTP/1.1\r\nX") + static_cast<char>(c) + "Y: v\r\n\r\n");
    const bool token = tokens.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(token ? 0 : 400, static_cast<int>(p.httpStatus)) << "byte " << c;
  }
}

TEST(HttpParser, HeaderNamesAndLimits) {
  // A limit of 0 means that none is applied. Both limits are set before the first byte is fed, as
  // they are checked while parsing.
  auto run = [](const std::string& req, uint64_t headerLimit = 0, uint64_t urlLimit = 0) {
    P p;
    p.maxHeaderSize = headerLimit;
    p.maxUrlSize = urlLimit;
    feed(p, req);
    return std::make_pair(p.statusIndex, static_cast<int>(p.httpStatus));
  };
  using R = std::pair<int, int>;
  // 256 bytes is the longest header name accepted; the next case is one byte longer and fails.
  EXPECT_EQ(run("GET / HTTP/1.1\r\n" + std::string(256, 'h') + ": v\r\n\r\n"), R(0, 0));
  EXPECT_EQ(run("GET / HTTP/1.1\r\n" + std::string(257, 'h') + ": v\r\n\r\n"), R(P::LPHP_INVALID_HEADER_FIELD_NAME, 400));
  EXPECT_EQ(run("GET / HTTP/1.1\r\nNoColon\r\n\r\n").second, 400);
  // URL 10 + name 4 + value 86 = 100 header bytes.
  const std::string at100 = "GET /123456789 HTTP/1.1\r\nName: " + std::string(86, 'v') + "\r\n\r\n";
  // The limit is inclusive: 100 counted bytes pass under 100 and fail under 99. The method, the
  // version, the colon and the line ends are not counted.
  EXPECT_EQ(run(at100, 100), R(0, 0));
  EXPECT_EQ(run(at100, 99), R(P::LPHP_VAL_EXCEEDED_ADM_SIZE, 413));
  // The URL limit is inclusive too: "/123456789" is 10 bytes, accepted at 10 and refused at 9.
  EXPECT_EQ(run("GET /123456789 HTTP/1.1\r\n\r\n", 0, 10), R(0, 0));
  EXPECT_EQ(run("GET /123456789 HTTP/1.1\r\n\r\n", 0, 9), R(P::LPHP_URL_EXCEEDED_ADM_SIZE, 413));
  // The bracket of the IPv6 host is never closed, so the target cannot be split into its parts.
  EXPECT_EQ(run("GET http://[::1 HTTP/1.1\r\n\r\n"), R(P::LPHP_INVALID_URL, 400));
}

TEST(HttpParser, BodyLimits) {
  {
    P p;
    p.maxBodySize = 4096;
    const std::string req = "POST /u HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b');
    // The declared 5000 is already over 4096, so the request is refused on its headers: no body
    // byte is stored, while contentLength still reports what was announced.
    p.parse(req.data(), req.size());
    EXPECT_EQ(p.conclusion, P::CONCLUSION_ERROR);
    EXPECT_EQ(p.statusIndex, P::LPHP_BODY_EXCEEDED_ADM_SIZE);
    EXPECT_EQ(p.httpStatus, 413);
    EXPECT_EQ(p.body.size, 0u);
    EXPECT_EQ(p.contentLength, 5000u);
  }
  {
    P p;
    p.maxBodySize = 4096;
    const std::string req = "POST /u HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b');
    // A body of exactly the limit is accepted, here gathered from pieces of at most 1000 bytes.
    feed(p, req, 1000);
    EXPECT_EQ(p.conclusion, P::CONCLUSION_COMPLETE);
    EXPECT_EQ(p.body.size, 4096u);
  }
  {
    P p;
    p.maxBodySize = 10;
    // Chunked bodies announce no total, so the limit is checked as the chunks arrive: 6 fits in
    // 10, but 6 + 6 = 12 does not. The first chunk stays in the body and nothing of the second is
    // added.
    const std::string req = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n";
    feed(p, req);
    EXPECT_EQ(p.conclusion, P::CONCLUSION_ERROR);
    EXPECT_EQ(p.statusIndex, P::LPHP_BODY_EXCEEDED_ADM_SIZE);
    EXPECT_STREQ(p.body.data, "abcdef");
  }
  {
    P p;
    const std::string req = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    // The head is 48 bytes, so after it the pieces are "3" with its CRLF, "abc", CRLF with "0",
    // CRLF with CR, and a lone LF. Line ends of the chunk framing are thus cut in two.
    feed(p, req, 3);
    EXPECT_EQ(p.conclusion, P::CONCLUSION_COMPLETE);
    EXPECT_TRUE(p.chunked);
    EXPECT_STREQ(p.body.data, "abc");
  }
}

TEST(HttpParser, PipelinedAndCutShort) {
  const std::string first = "GET /one HTTP/1.1\r\nA: 1\r\n\r\n";
  const std::string second = "POST /two HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
  const std::string both = first + second;
  P p;
  // parse() stops at the end of the first message and returns its 27 bytes. COMPLETE_MORE tells
  // the caller that the rest of the input belongs to another request.
  EXPECT_EQ(p.parse(both.data(), both.size()), first.size());
  EXPECT_EQ(p.conclusion, P::CONCLUSION_COMPLETE_MORE);
  EXPECT_STREQ(p.path.data, "/one");
  // The same parser serves the next request only after clear(). Without it the first one's fields
  // would still be there, which the lookup of "a" below checks.
  p.clear();
  EXPECT_EQ(p.parse(both.data() + first.size(), second.size()), second.size());
  EXPECT_EQ(p.conclusion, P::CONCLUSION_COMPLETE);
  EXPECT_STREQ(p.method, "POST");
  EXPECT_STREQ(p.body.data, "xyz");
  EXPECT_EQ(p.headers.find("a"), nullptr);

  P cut;
  // Everything but the three body bytes, so the first call ends exactly where the headers do:
  // headersComplete is set while the message is still incomplete.
  const size_t head = second.size() - 3;
  EXPECT_EQ(cut.parse(second.data(), head), head);
  EXPECT_EQ(cut.conclusion, P::CONCLUSION_INCOMPLETE);
  EXPECT_TRUE(cut.headersComplete);
  EXPECT_EQ(cut.parse(second.data() + head, 3), 3u);
  EXPECT_EQ(cut.conclusion, P::CONCLUSION_COMPLETE);
  EXPECT_STREQ(cut.body.data, "xyz");
}

TEST(HttpParser, BadRequests) {
  P p;
  EXPECT_EQ(p.parse(nullptr, 5), 0u);
  EXPECT_EQ(p.conclusion, P::CONCLUSION_ERROR);
  EXPECT_EQ(p.statusIndex, P::LPHP_INVALID_DATA);
  EXPECT_EQ(p.httpStatus, 400);
  // A call with no bytes consumes nothing and leaves the earlier error in place.
  EXPECT_EQ(p.parse("x", 0), 0u);
  EXPECT_STREQ(p.statusName, "LPHP_INVALID_DATA");

  P bad;
  const std::string req = "FROB / HTTP/1.1\r\n\r\n";
  bad.parse(req.data(), req.size());
  EXPECT_EQ(bad.conclusion, P::CONCLUSION_ERROR);
  EXPECT_EQ(bad.httpStatus, 501);  // a method token, of no method this server knows
  // This error comes from http-parser itself and not from the adapter, so statusIndex stays 0 and
  // the name starts with HPE_. A zero statusIndex alone therefore does not mean success; the
  // conclusion has to be read too.
  EXPECT_EQ(bad.statusIndex, 0);
  EXPECT_STREQ(bad.statusName, "HPE_INVALID_METHOD");
  EXPECT_STREQ(bad.statusDescription, "invalid HTTP method");

  P huge;  // beyond what http-parser can split, whatever the limits
  // http-parser keeps URL offsets and lengths in 16 bits, at most 65535, and this target has 70001
  // bytes. Only an error status of 400 or more is required, not a particular one.
  const std::string big = "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n";
  huge.parse(big.data(), big.size());
  EXPECT_EQ(huge.conclusion, P::CONCLUSION_ERROR);
  EXPECT_GE(huge.httpStatus, 400);
}

TEST(HttpParser, TargetSplitInsideItsQuery) {
  const std::string req = "GET /p?alpha=1&beta=22 HTTP/1.1\r\n\r\n";
  // The first piece ends in "&be". Splitting the query too early would make a field "be" of it, so
  // exactly two fields are expected at the end.
  const size_t cut = req.find("beta") + 2;
  P p;
  p.parse(req.data(), cut);
  EXPECT_EQ(p.conclusion, P::CONCLUSION_INCOMPLETE);
  p.parse(req.data() + cut, req.size() - cut);
  EXPECT_EQ(p.conclusion, P::CONCLUSION_COMPLETE);
  EXPECT_EQ(p.queryFields.size(), 2u);
  EXPECT_EQ(values(p, "beta"), (Strings{"22"}));
  EXPECT_STREQ(p.url.data, "/p?alpha=1&beta=22");
}

TEST(HttpParser, ClearForgetsTheMessageButKeepsLimits) {
  P p;
  p.maxHeaderSize = 1000;
  // The target is 1 + 600 + 4 = 605 bytes, enough to outgrow the 512-byte block yet below the
  // header limit of 1000. clear() must then go back to 512.
  const std::string req = "GET /" + std::string(600, 'p') + "?a=1 HTTP/1.1\r\nH: v\r\n\r\n";
  feed(p, req);
  EXPECT_GT(p.url.capacity, 512u);
  p.clear();
  EXPECT_EQ(p.url.capacity, 512u);
  EXPECT_EQ(p.url.size, 0u);
  EXPECT_STREQ(p.method, "");
  EXPECT_TRUE(p.headers.empty());
  EXPECT_TRUE(p.queryFields.empty());
  EXPECT_EQ(p.headerBytes, 0u);
  EXPECT_EQ(p.maxHeaderSize, 1000u);
}

TEST(HttpParser, TraceExcerpt) {
  EXPECT_EQ(P::trace("abc", 0), "(buffer: size=0)");
  EXPECT_EQ(P::trace("abc", 3), "(buffer: size=3 contents=[abc])");
  // A request's bytes are the client's: quoted, line ends escaped, cut short.
  EXPECT_EQ(P::trace("GET /\r\nX: \x01\n", 12), "(buffer: size=12 contents=[GET /\\r\\nX: \\x01\\n])");
  // Longer input is cut to its first 145 bytes, and the full size is still given.
  const std::string long300(300, 'x');
  EXPECT_EQ(P::trace(long300.data(), 300), "(buffer: size=300 contents=[" + std::string(145, 'x') + "... (300 bytes)])");
}

// A folded line could be read as a field of its own further along a chain
// of servers: the request is refused.
TEST(HttpParser, AFoldedHeaderLineIsRefused) {
  for (size_t step : {0, 1}) {
    P p;
    feed(p, "GET / HTTP/1.1\r\nX-Long: first\r\n second\r\nY: y\r\n\r\n", step);
    EXPECT_EQ(p.conclusion, P::CONCLUSION_ERROR);
    EXPECT_EQ(p.httpStatus, 400);
    EXPECT_STREQ(p.statusName, "LPHP_OBS_FOLD");
    // Parsing ends at the fold, so the line after it is never stored.
    EXPECT_EQ(values(p, "y", false), (Strings{"<none>"}));
  }
}

namespace {

// A body read 20480 bytes at a time is copied a number of times that grows
// with the logarithm of its size, not with its size.
TEST(HttpParser, LargeBodyGrowsItsBlockByDoubling) {
  P p;
  // 16 MiB in pieces of 20480 bytes takes 820 calls, the last with 4096. Growing by each piece
  // would change the block about as often, whereas nine doublings take 32768 bytes to 16 MiB.
  const size_t total = 16u << 20;
  const std::string head = "POST /u HTTP/1.1\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
  ASSERT_EQ(p.parse(head.data(), head.size()), head.size());
  const std::string piece(20480, 'b');
  int blocks = 0;
  uint64_t capacity = p.body.capacity;
  for (size_t sent = 0; sent < total; sent += piece.size()) {
    const size_t n = std::min(piece.size(), total - sent);
    ASSERT_EQ(p.parse(piece.data(), n), n);
    // A changed capacity stands for a new block, and so for one copy of the body so far.
    if (p.body.capacity != capacity) ++blocks;
    capacity = p.body.capacity;
  }
  EXPECT_EQ(p.conclusion, P::CONCLUSION_COMPLETE);
  EXPECT_EQ(p.body.size, total);
  EXPECT_LE(blocks, 12);
  // The large block is let go once the next request begins.
  p.clear();
  EXPECT_LE(p.body.capacity, P::kKeptBodyBlock);
}

// The header section's checks see every byte wherever the input is cut.
TEST(HttpParser, HeaderSectionShapesWhereverTheInputIsCut) {
  struct Case {
    // "X-Big: " is 7 bytes, so a value of kMaxFieldLine - 7 makes a line of exactly the maximum,
    // and - 6 is one byte too many and gives 431.
    std::string request;
    unsigned short status;  // 0: parsed whole
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A : 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\rX-B: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n Host: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(P::kMaxFieldLine, 'x') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(P::kMaxFieldLine - 16, 'x') + "\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(P::kMaxFieldLine - 7, 'x') + "\r\n\r\n", 0},  // the longest line
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(P::kMaxFieldLine - 6, 'x') + "\r\n\r\n", 431},
      {"GET /" + std::string(P::kMaxFieldLine, 'u') + " HTTP/1.1\r\n\r\n", 0},  // the request line has its own limit
      {"GET / HTTP/1.1\r\nX-A: 1\x7f\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-A: \x80\xff\r\n\r\n", 0},
      {"GET /\x01\x7f HTTP/1.1\r\n\r\n", 400},
      {std::string("GET /a\0b HTTP/1.1\r\n\r\n", 22), 400},
      {"GET /#f HTTP/1.1\r\n\r\n", 400},
      {"BREW / HTTP/1.1\r\n\r\n", 501},
      {"\x01\x02 / HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length:\t2\t\r\nX-T: a\tb\r\n\r\nok", 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding:\tchunked\t\r\n\r\n2\r\nok\r\n0\r\n\r\n", 0},
      {"\r\nGET / HTTP/1.1\nHost: h\n\n", 0},
      // Chunk extensions: quoted text and tabs pass, control bytes and bare LF do not.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;a=1;b=\"x\ty\"\r\nok\r\n0;c\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;a\nb\r\nok\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0;a\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;\x7f\r\nok\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10;x\r\n" + std::string(16, 'o') + "\r\n2;\x01\r\nok\r\n0\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t(0), size_t(1), size_t(7)}) {
      P p;
      feed(p, c.request, step);
      if (c.status == 0) {
        EXPECT_EQ(p.conclusion, P::CONCLUSION_COMPLETE) << c.request.substr(0, 60) << " step " << step;
        // The accepted cases with a body all carry "ok", so one check covers both ways of framing
        // it.
        if (p.headers.find("content-length") != nullptr || p.headers.find("transfer-encoding") != nullptr) {
          EXPECT_STREQ(p.body.data, "ok") << c.request.substr(0, 60) << " step " << step;
        }
      } else {
        EXPECT_EQ(p.conclusion, P::CONCLUSION_ERROR) << c.request.substr(0, 60) << " step " << step;
        EXPECT_EQ(p.httpStatus, c.status) << c.request.substr(0, 60) << " step " << step;
      }
    }
  }
  // Two requests in one input: each header section is checked on its own.
  P p;
  // Only the second request has a space before its colon. The first must complete untouched, and
  // the fault must still be found after clear().
  const std::string two = "GET /a HTTP/1.1\r\nX: 1\r\n\r\nGET /b HTTP/1.1\r\nX : 2\r\n\r\n";
  const size_t used = p.parse(two.data(), two.size());
  EXPECT_EQ(p.conclusion, P::CONCLUSION_COMPLETE_MORE);
  p.clear();
  p.parse(two.data() + used, two.size() - used);
  EXPECT_EQ(p.conclusion, P::CONCLUSION_ERROR);
}

}  // namespace

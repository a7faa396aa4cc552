// Every row of the message table, driven through its class: the fields from
// the server go server stream -> binary and JSON browser forms, the fields to
// the server go binary and JSON browser forms -> server stream, each field with
// a sample value of its type. The expected bytes are built here from the
// table's columns alone, so a class whose members, order or types differ
// from its row fails.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "codec_bytes.h"
#include "remote/message.h"
#include "support/message_table.h"

using namespace codectest;

namespace {

// One table row: from and to hold (field name, type name) pairs in wire order, and dir picks the
// factory that makes the message.
struct Row {
  uint16_t code;
  std::string name, dir;
  std::vector<std::pair<std::string, std::string>> from, to;
  bool optional;
};

// Splits a column such as "nCol msint;nRow msint" into (nCol, msint) and (nRow, msint). A "-" or
// an empty column means no fields.
std::vector<std::pair<std::string, std::string>> fields(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (text == "-" || text.empty()) return out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ';');) {
    std::stringstream is(item);
    std::string key, type;
    is >> key >> type;
    out.emplace_back(key, type);
  }
  return out;
}

std::vector<Row> rowsWithFields() {
  std::vector<Row> rows;
  for (auto& rec : support::messageTableRows(TESSARO_MESSAGE_TABLE)) {
    // The code column is hexadecimal, so "010E" becomes 270; std::stoul throws if the text does
    // not start with a number.
    Row r{static_cast<uint16_t>(std::stoul(rec["code"], nullptr, 16)), rec["name"], rec["dir"],
          fields(rec["from_server"]), fields(rec["to_server"]), rec["optional"] == "y"};
    if (!r.from.empty() || !r.to.empty()) rows.push_back(r);
  }
  return rows;
}

// The sample value of field i of a type: its server-stream bytes, its binary
// browser bytes and its JSON value.
struct Sample {
  std::string server, browser, json;
};

// The value depends on the position, 100 for field 0 and 101 for field 1, so two swapped numeric
// fields change the expected bytes. Types with a fixed sample, such as booleans and dates, do not
// show a swap among themselves.
Sample sample(const std::string& type, int i) {
  const int v = 100 + i;
  const std::string n = std::to_string(v);
  if (type == "msint" || type == "msuint" || type == "mscolor" || type == "mshandleF" || type == "mshandleT" ||
      type == "mshandleW") {
    return {Bytes().i32(v), Bytes().i32(v), n};
  }
  if (type == "mshandleC" || type == "mscoords" || type == "mskeycode" || type == "msword") {
    return {Bytes().u16(v), Bytes().u16(v), n};
  }
  if (type == "msint64" || type == "MSFILETIME") return {Bytes().i64(v), Bytes().i64(v), n};
  if (type == "mschar") {
    const std::string c(1, static_cast<char>('a' + i % 26));
    return {c, c, "\"" + c + "\""};
  }
  if (type == "msboolean") return {Bytes().u8(1), Bytes().u8(1), "true"};
  // A half is exact in binary, so the JSON text is exactly "100.5" for field 0.
  if (type == "msdouble") return {Bytes().dbl(v + 0.5), Bytes().dbl(v + 0.5), n + ".5"};
  // The server sends a day number and the browser gets the day as text: 45000 is 15/03/2023.
  if (type == "msdatetime") return {Bytes().dbl(45000), Bytes().t("15/03/2023"), "\"15/03/2023\""};
  if (type == "tString") return {Bytes().z("s" + n), Bytes().t("s" + n), "\"s" + n + "\""};
  if (type == "tStringList") return {Bytes().i32(2).z("a").z(n), Bytes().i32(2).t("a").t(n), "[\"a\",\"" + n + "\"]"};
  // Buffer bytes are signed numbers in JSON, so 0xFE appears as -2.
  if (type == "TBinaryBuffer") return {Bytes().i32(2).u8(1).u8(0xFE), Bytes().i32(2).u8(1).u8(0xFE), "[1,-2]"};
  if (type == "tVariant") return {Bytes().u8('N').dbl(2.5), Bytes().u8('N').dbl(2.5), R"({"type":"N","value":2.5})"};
  if (type == "tVariantList") {
    return {Bytes().i32(1).u8('L').u8(1), Bytes().i32(1).u8('L').u8(1), R"([{"type":"L","value":true}])"};
  }
  if (type == "TValue") return {Bytes().u8('C').z("v"), Bytes().u8('C').t("v"), R"({"type":"C","value":"v"})"};
  // A type new to the table has to be given a sample here; until then its rows fail instead of
  // passing unchecked.
  ADD_FAILURE() << "no sample for " << type;
  return {};
}

// The casts give both branches the common type TMessage*. The caller owns the result.
TMessage* make(const Row& r, uint16_t comp) {
  return r.dir == "recv" ? static_cast<TMessage*>(orh::ReceiveMessageFactory(r.code, comp))
                         : static_cast<TMessage*>(orh::SendMessageFactory(r.code, comp));
}

// sample() has no entry for these two types, so a direction containing one is skipped as a whole,
// while the row's other direction is still checked.
bool hasStream(const std::vector<std::pair<std::string, std::string>>& f) {
  for (const auto& kv : f) {
    if (kv.second == "TMemoryStream" || kv.second == "tBinaryList") return true;
  }
  return false;
}

}  // namespace

TEST(CatalogueMirror, EveryRowCarriesItsFieldsInEveryForm) {
  const std::vector<Row> rows = rowsWithFields();
  // Without a minimum, an unreadable table would give no rows and the loop would pass without
  // checking anything.
  ASSERT_GE(rows.size(), 258u) << "cannot read " << TESSARO_MESSAGE_TABLE;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const uint16_t comp = 0x0305;
    if (!r.from.empty() && !hasStream(r.from)) {
      Bytes server, browser;
      // The browser frame starts with code and comp, whereas the server bytes given to read_conn
      // hold the fields alone.
      browser.u16(r.code).u16(comp);
      std::string expectJson = R"({"type":)" + std::to_string(r.code) + R"(,"comp":)" + std::to_string(comp);
      for (size_t i = 0; i < r.from.size(); ++i) {
        const Sample s = sample(r.from[i].second, static_cast<int>(i));
        server.raw(s.server);
        browser.raw(s.browser);
        expectJson += ",\"" + r.from[i].first + "\":" + s.json;
      }
      expectJson += "}";
      std::unique_ptr<TMessage> m(make(r, comp));
      ASSERT_NE(m, nullptr);
      Conn conn(server);
      m->read_conn(&conn.reader);
      EXPECT_EQ(conn.in.Remain(), 0u) << "read_conn reads every field";
      EXPECT_EQ(hex(frame(m.get())), hex(browser));
      EXPECT_EQ(codectest::json(m.get()), expectJson);
      // Short data: the first field alone. Optional rows read the rest as
      // zero; required rows fail.
      std::unique_ptr<TMessage> s(make(r, comp));
      // For a required row of two msint fields this supplies 4 of the 8 bytes, so read_conn must
      // throw. A row with a single field is complete here and must succeed, optional or not.
      Conn shortConn(sample(r.from[0].second, 0).server);
      const std::string failure = assertText([&] { s->read_conn(&shortConn.reader); });
      EXPECT_EQ(failure.empty(), r.optional || r.from.size() == 1) << failure;
    }
    if (!r.to.empty() && !hasStream(r.to)) {
      Bytes server, browser;
      std::string json = "{";
      for (size_t i = 0; i < r.to.size(); ++i) {
        const Sample s = sample(r.to[i].second, static_cast<int>(i));
        server.raw(s.server);
        browser.raw(s.browser);
        // Keys in capitals: the reader matches them whatever their case.
        std::string key = r.to[i].first;
        // For example "nRow" is sent as "NROW".
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        json += std::string(i ? "," : "") + "\"" + key + "\":" + s.json;
      }
      json += "}";
      std::unique_ptr<TMessage> b(make(r, comp));
      // Requests carry no code or comp in front, so the position after reading must equal the
      // total size of the fields.
      BufferReader br(browser.s.data(), static_cast<unsigned>(browser.s.size()));
      b->read_buffer(&br);
      EXPECT_EQ(br.position(), static_cast<int32_t>(browser.s.size())) << "read_buffer reads every field";
      Conn fromBinary;
      b->write_conn(&fromBinary.reader);
      EXPECT_EQ(hex(fromBinary.written()), hex(server));

      // A new message keeps values read from the binary form from hiding a field that read_json
      // misses. Both browser forms must end in the same server bytes.
      std::unique_ptr<TMessage> j(make(r, comp));
      JsonDoc doc(json);
      // cJSON_Parse gives null for malformed text, so a badly built sample stops here, before the
      // reader uses the tree.
      ASSERT_NE(doc.tree, nullptr) << json;
      JSON_Reader jr(doc.tree, "ISO-8859-1", false);
      j->read_json(&jr);
      Conn fromJson;
      j->write_conn(&fromJson.reader);
      EXPECT_EQ(hex(fromJson.written()), hex(server));
    }
  }
}

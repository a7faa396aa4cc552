// The field types' special rules in the three forms, as literal bytes and
// JSON texts.
#include <gtest/gtest.h>

#include <thread>

#include "codec_bytes.h"
#include "lib_base/list.h"
#include "lib_base/services.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/tvalue.h"
#include "utils/exception.h"

using namespace codectest;

namespace {

// One browser field written alone.
template <class F>
std::string binary(F write) {
  // A fresh writer for each call means that the result holds just this field, without a count,
  // code or handle.
  BufferWriter w("ISO-8859-1");
  write(w);
  // The length is passed explicitly because the bytes may contain zeros, and the copy is made
  // before the writer goes out of scope.
  return std::string(reinterpret_cast<const char*>(w.getSendBuffer()), w.offset());
}

// One JSON field written alone into an object, printed.
template <class F>
std::string jsonField(F write) {
  JSON_Writer w("ISO-8859-1");
  // A JSON field can only be written inside a message, so this one forwards its write_json to the
  // caller's function. It holds a reference to that function, which is enough because the probe
  // doesn't outlive the call.
  struct Probe : TMessage {
    explicit Probe(F& f) : TMessage(1, 2), fn(f) {}
    void write_json(orh::codec::JsonFieldWriter* jw) override { fn(static_cast<JSON_Writer&>(*jw)); }
    bool canFree() override { return true; }
    F& fn;
  } probe(write);
  w.write_message(&probe);
  // The root is an array of messages, and item 0 is the probe.
  char* p = cJSON_PrintUnformatted(cJSON_GetArrayItem(w.root(), 0));
  std::string out = p;
  cJSON_free(p);
  // The code and handle come before the field and are cut off, so {"type":2,"comp":1,"v":5}
  // becomes {"v":5}. If the text doesn't start this way, it is returned whole and the caller's
  // comparison shows it.
  const std::string head = R"({"type":2,"comp":1,)";
  return out.compare(0, head.size(), head) == 0 ? "{" + out.substr(head.size()) : out;
}

// The reader is given a bare pointer and a length, so callers keep the bytes in a named string
// that lives as long as the reader.
BufferReader over(const std::string& bytes) { return BufferReader(bytes.data(), static_cast<unsigned>(bytes.size())); }

// The sink is a plain function pointer and can't carry state, so the captured lines live at
// namespace scope. A test that uses them has to clear them first.
std::vector<std::string> logLines;
void capture(const char* text) { logLines.emplace_back(text); }

}  // namespace

TEST(Dates, TextCarriesTheDayOnly) {
  // The fraction is the time of day and is dropped, not rounded: 45000.75 stays on the 15th. With
  // the flag set the text is one day later.
  EXPECT_EQ(BufferWriter::msdatetime_to_string(45000.75L, false), "15/03/2023");
  EXPECT_EQ(BufferWriter::msdatetime_to_string(45000.0L, false), "15/03/2023");
  EXPECT_EQ(BufferWriter::msdatetime_to_string(45000.0L, true), "16/03/2023");
  EXPECT_EQ(hex(binary([](BufferWriter& w) { w.write_msdatetime(0); })), hex(Bytes().t("00/00/0000")));
  EXPECT_EQ(jsonField([](JSON_Writer& w) { w.write_msdatetime("d", 45000.5L); }), R"({"d":"15/03/2023"})");

  struct Case {
    std::string text;
    long double date;
  } cases[] = {
      {"15/03/2023", 45000}, {"00/00/0000", 0}, {"1/2/2020", 0}, {"31/02/2024", 0},
      {"", 0},  // the module's own text for a zero date
      {"1", 0}, {"12/", 0}, {"12/4", 0},
  };
  for (const Case& c : cases) {
    const std::string b = Bytes().t(c.text);
    BufferReader r = over(b);
    // No case expects -7, so a result of 0 proves that the reader stored it for a text that is no
    // valid date instead of leaving the variable alone.
    long double d = -7;
    r.read_msdatetime(d);
    EXPECT_EQ(d, c.date) << c.text;
    // The whole field is consumed even when its text is no date; otherwise the next field would be
    // read from the middle of this one.
    EXPECT_EQ(r.position(), static_cast<int32_t>(b.size()));
    // Of the cases only "1/2/2020" is skipped: it has 8 characters and its third is '2'. The size
    // is tested first, so the index is never applied to a shorter text.
    if (c.text.size() >= 6 && c.text[2] != '/') continue;  // JSON refuses it (below)
    const std::string j = R"({"d":")" + c.text + R"("})";
    JsonDoc doc(j);
    JSON_Reader jr(doc.tree, "ISO-8859-1", false);
    long double jd = -7;
    jr.read_msdatetime("d", jd);
    EXPECT_EQ(jd, c.date) << c.text;
  }
  // JSON insists on the separators of a full-length text.
  JsonDoc iso(R"({"d":"2024-03-05"})");
  JSON_Reader jr(iso.tree, "ISO-8859-1", false);
  // The value 3 has to survive both the refused text here and the absent key below.
  long double d = 3;
  EXPECT_THROW(jr.read_msdatetime("d", d), orvelle_exception);
  JsonDoc absent(R"({})");
  JSON_Reader ar(absent.tree, "ISO-8859-1", false);
  ar.read_msdatetime("d", d);
  EXPECT_EQ(d, 3);

  // The language flag moves the day on both sides, so a round trip keeps it.
  BufferWriter lw("ISO-8859-1");
  lw.language = true;
  lw.write_msdatetime(45000);
  BufferReader lr(reinterpret_cast<const char*>(lw.getSendBuffer()), lw.offset());
  // The flag must be equal on both sides: the writer sends 16/03/2023 for 45000 and the reader
  // takes the day off again. With the flag on one side only, the date would be a day out.
  lr.language = true;
  long double back = 0;
  lr.read_msdatetime(back);
  EXPECT_EQ(back, 45000);
}

TEST(Texts, ZeroByteEndsTheBrowserTextAndCodePageIsConverted) {
  // The explicit length is needed to get the zero byte and "cd" into the string; the next line
  // makes sure that they are there before the writers cut them off.
  tString s("ab\0cd", 5);
  ASSERT_EQ(s.Length(), 5);
  EXPECT_EQ(hex(binary([&](BufferWriter& w) { w.write_tstring(s); })), hex(Bytes().t("ab")));
  EXPECT_EQ(jsonField([&](JSON_Writer& w) { w.write_tstring("k", s); }), R"({"k":"ab"})");

  tString latin("caf\xE9");
  EXPECT_EQ(hex(binary([&](BufferWriter& w) { w.write_tstring(latin); })), hex(Bytes().t("caf\xC3\xA9")));
  const std::string b = Bytes().t("caf\xC3\xA9").t("x\0y");
  BufferReader r = over(b);
  tString a, z;
  r.read_tstring(a);
  r.read_tstring(z);
  EXPECT_STREQ(a.c_str(), "caf\xE9");
  EXPECT_STREQ(z.c_str(), "x");
  EXPECT_EQ(z.Length(), 1);

  // The writer's code page decides the conversion: byte FF is U+044F in CP1251 and so becomes D1
  // 8F, whereas in ISO-8859-1 the same byte would be U+00FF.
  BufferWriter cyr("CP1251");
  tString ya("\xFF");
  cyr.write_tstring(ya);
  EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(cyr.getSendBuffer()), cyr.offset())),
            hex(Bytes().t("\xD1\x8F")));
}

TEST(Values, TypedValueInTheBrowserForms) {
  TValue u, d0, c, n;
  d0.setDate(0);
  c.setString("hi");
  n.setNumeric(1.5);
  // The bytes are the type letter 'U' (55), the length 4 and the text "null". A zero date below is
  // 'D' (44) with an empty text, not the "00/00/0000" that a bare date field sends.
  EXPECT_EQ(hex(binary([&](BufferWriter& w) { w.write_tvalue(u); })), "55 04 00 00 00 6E 75 6C 6C");
  EXPECT_EQ(hex(binary([&](BufferWriter& w) { w.write_tvalue(d0); })), "44 00 00 00 00");
  EXPECT_EQ(jsonField([&](JSON_Writer& w) { w.write_tvalue("v", u); }), R"({"v":{"type":"U","value":"null"}})");
  EXPECT_EQ(jsonField([&](JSON_Writer& w) { w.write_tvalue("v", d0); }), R"({"v":{"type":"D","value":""}})");
  EXPECT_EQ(jsonField([&](JSON_Writer& w) { w.write_tvalue("v", c); }), R"({"v":{"type":"C","value":"hi"}})");

  // Read from the browser in the variant form: "U" leaves the value alone.
  TValue kept;
  kept.setNumeric(4);
  // In this form 'U' has nothing after it. The first read takes one byte and keeps the 4, and the
  // second starts at 'N' and takes the 2.5. Had the first read expected a text after 'U', the
  // second would start in the wrong place.
  const std::string bu = Bytes().u8('U').u8('N').dbl(2.5);
  BufferReader r = over(bu);
  r.read_tvalue(kept);
  EXPECT_EQ(kept.type(), 'N');
  EXPECT_EQ(kept.asNumeric(), 4);
  r.read_tvalue(kept);
  EXPECT_EQ(kept.asNumeric(), 2.5);

  // JSON: an absent key resets the value, "A" is refused.
  JsonDoc doc(R"({"a":{"type":"A","value":[]},"c":{"type":"I","value":"t"}})");
  JSON_Reader jr(doc.tree, "ISO-8859-1", false);
  TValue v;
  jr.read_tvalue("c", v);
  EXPECT_STREQ(v.asString(), "t");
  // The value still holds "t" from the read before, so the type 'U' afterwards shows a reset. This
  // differs from a date, which an absent key leaves alone.
  jr.read_tvalue("missing", v);
  EXPECT_EQ(v.type(), 'U');
  EXPECT_THROW(jr.read_tvalue("a", v), orvelle_exception);
}

TEST(Values, VariantsCIAInEachForm) {
  tVariant c;
  c.ValueType('C');
  c.String() = tString("a\0b", 3);
  // Server stream: a text with a zero byte travels as "I" with its length.
  Conn conn;
  static_cast<TConnectionReader&>(conn.reader).write_tVariant(c);
  EXPECT_EQ(hex(conn.written()), hex(Bytes().u8('I').i32(3).raw(std::string("a\0b", 3))));
  // Browser: "C" and the text up to the zero byte; read back "I" is a text.
  EXPECT_EQ(hex(binary([&](BufferWriter& w) { w.write_tvariant(c); })), hex(Bytes().u8('C').t("a")));
  // Four reads run over this: 'I' with a text, 'A' with nothing after it, the unknown letter 'Q',
  // and then the end. An unknown letter is kept as the type and takes no further bytes.
  const std::string bi = Bytes().u8('I').t("xy").u8('A').u8('Q');
  BufferReader r = over(bi);
  tVariant v1, v2, v3, v4;
  r.read_tvariant(v1);
  r.read_tvariant(v2);
  r.read_tvariant(v3);
  r.read_tvariant(v4);
  EXPECT_EQ(v1.type, 'C');
  EXPECT_STREQ(v1.String().c_str(), "xy");
  EXPECT_EQ(v2.type, 'A');
  EXPECT_EQ(v2.List().Count(), 0);
  EXPECT_EQ(v3.type, 'Q');
  EXPECT_EQ(v4.type, '0') << "a request that has ended";

  tVariant a;
  a.ValueType('A');
  // The list gets an element on purpose: the browser form is still the single letter 'A' (41), and
  // the JSON form below has an empty array, so the contents of a nested list don't travel.
  a.List().Add(new tVariant());
  EXPECT_EQ(hex(binary([&](BufferWriter& w) { w.write_tvariant(a); })), "41");
  tVariantList list;
  list.Add(new tVariant(a));
  auto* u = new tVariant();
  list.Add(u);
  EXPECT_EQ(jsonField([&](JSON_Writer& w) { w.write_tvariantlist("l", list); }),
            R"({"l":[{"type":"A","value":[]},{"type":"U","value":null}]})");
  tVariant i;
  // The type is set directly, without going through ValueType as above.
  i.type = 'I';
  // A try block is used instead of EXPECT_THROW because the exact message is compared. ADD_FAILURE
  // reports the case where nothing is thrown.
  try {
    jsonField([&](JSON_Writer& w) { w.write_tvariant("v", i); });
    ADD_FAILURE() << "an 'I' variant has no JSON form";
  } catch (const orvelle_exception& e) {
    EXPECT_STREQ(e.message(), "The method or operation is not implemented.\n - JSON_addtvariant: valueType 'I'\n");
  }
  // A new variant has type 'U', and i gets it back before it is destroyed.
  i.type = 'U';
}

TEST(Buffers, BinaryListGainsItsZeroByteStreamsCannotBeRead) {
  // An item of n bytes from the server reaches the browser with n + 1.
  Conn conn(Bytes().i32(1).i32(2).u8(0xAA).u8(0xBB));
  tBinaryList list;
  static_cast<TConnectionReader&>(conn.reader).read_tBinaryList(list);
  EXPECT_EQ(hex(binary([&](BufferWriter& w) { w.write_tbinarylist(list); })),
            hex(Bytes().i32(1).i32(3).u8(0xAA).u8(0xBB).u8(0)));
  // JSON shows the bytes as signed numbers: 0xAA is 170 - 256 = -86 and 0xBB is 187 - 256 = -69.
  EXPECT_EQ(jsonField([&](JSON_Writer& w) { w.write_tbinarylist("b", list); }), R"({"b":[[-86,-69,0]]})");

  TMemoryStream stream;
  stream.Write("\x01\x02", 2, -1);
  // The data is well formed, a length of 2 and two bytes, so the assertion comes from the field
  // type and not from the input.
  Conn full(Bytes().i32(2).u8(1).u8(2));
  EXPECT_EQ(assertText([&] { static_cast<TConnectionReader&>(full.reader).read_TMemoryStream(stream); }),
            "cannot read TMemoryStream");
  // The server gets the bare bytes without a length, while the browser form below puts the length
  // 2 in front.
  static_cast<TConnectionReader&>(full.reader).write_TMemoryStream(stream);
  EXPECT_EQ(hex(full.written()), "01 02");
  EXPECT_EQ(hex(binary([&](BufferWriter& w) { w.write_tmemorystream(stream); })), hex(Bytes().i32(2).u8(1).u8(2)));
  // The second length is 0. It must not empty the stream, so "xyz" from the first read is still
  // there after the second.
  const std::string in = Bytes().i32(3).raw("xyz").i32(0);
  BufferReader r = over(in);
  TMemoryStream got;
  r.read_tmemorystream(got);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.Payload()), got.PayloadSize()), "xyz");
  r.read_tmemorystream(got);
  EXPECT_EQ(got.PayloadSize(), 3u) << "a length of 0 leaves the stream";

  TBinaryBuffer bytes;
  bytes.SetLength(2);
  bytes.data[0] = 0x01;
  bytes.data[1] = 0xFF;
  EXPECT_EQ(jsonField([&](JSON_Writer& w) { w.write_tbinarybuffer("b", bytes); }), R"({"b":[1,-1]})");
  // A byte may arrive unsigned or signed: 255 under "p" and -1 under "n" both become 0xFF. The
  // text "x" under "bad" is neither and raises the assertion.
  JsonDoc doc(R"({"p":[1,255],"n":[1,-1],"e":[],"bad":[1,"x"]})");
  JSON_Reader jr(doc.tree, "ISO-8859-1", false);
  for (const char* key : {"p", "n"}) {
    TBinaryBuffer b;
    jr.read_tbinarybuffer(key, b);
    // ASSERT ends the test here on a wrong length, so the indexing below doesn't touch a buffer
    // that is too short.
    ASSERT_EQ(b.length, 2u);
    EXPECT_EQ(b.data[1], 0xFF);
    EXPECT_EQ(b.data[2], 0) << "one zero byte after the bytes";
  }
  // The buffer still has its two bytes from above, so a length of 0 shows that an empty array
  // replaces them.
  jr.read_tbinarybuffer("e", bytes);
  EXPECT_EQ(bytes.length, 0u);
  EXPECT_EQ(assertText([&] { jr.read_tbinarybuffer("bad", bytes); }), "Invalid field type!");
}

TEST(Bounds, LengthsAndCountsAreBoundedByTheBytesPresent) {
  // Browser: huge declared lengths and counts over a few bytes.
  const std::string b = Bytes().i32(0x7FFFFFFF).raw("abc");
  {
    BufferReader r = over(b);
    TBinaryBuffer buf;
    r.read_tbinarybuffer(buf);
    EXPECT_EQ(buf.length, 3u);
  }
  {
    BufferReader r = over(b);
    tStringList list;
    list.AddString("old");
    r.read_tstringlist(list);
    EXPECT_EQ(list.GetCount(), 0) << "emptied, and no text fits in 3 bytes";
  }
  {
    BufferReader r = over(b);
    tVariantList list;
    r.read_tvariantlist(list);
    // A variant takes at least its type byte, so three bytes can hold three at most.
    EXPECT_LE(list.Count(), 3);
  }
  {
    const std::string big = Bytes().i32(-1).raw("abc");  // 4 GiB as unsigned
    BufferReader r = over(big);
    TMemoryStream s;
    r.read_tmemorystream(s);
    EXPECT_EQ(s.PayloadSize(), 3u);
  }
  // Server stream: the same, with and without the required flag.
  for (unsigned char required : {0, 1}) {
    Conn conn(Bytes().i32(0x7FFFFFF0).raw("ab"));
    TBinaryBuffer buf;
    // The flag makes no difference for a buffer: the length is cut to the two bytes present and
    // nothing is raised.
    static_cast<TConnectionReader&>(conn.reader).read_TBinaryBuffer(buf, -1, required);
    EXPECT_EQ(buf.length, 2u);
    // One text follows a huge count. The required read fails at the second text, and the optional
    // one has to stop instead of going on for the declared number.
    Conn list(Bytes().i32(0x7FFFFFF0).z("a"));
    tStringList texts;
    const std::string failure =
        assertText([&] { static_cast<TConnectionReader&>(list.reader).read_tStringList(texts, required); });
    EXPECT_EQ(failure, required ? "Invalid TMemoryStream::ReadMSString" : "");
    EXPECT_LE(texts.GetCount(), 2);
  }
}

TEST(Bounds, OverranMarksWhatClaimsMoreThanIsLeft) {
  // Each read over its bytes; overran tells a field that claimed more than
  // the request holds from one that is merely missing at the end.
  using Read = void (*)(BufferReader&);
  const Read text = [](BufferReader& r) { std::string t; r.read_stdstring(t); };
  const Read texts = [](BufferReader& r) { tStringList l; r.read_tstringlist(l); };
  const Read binaries = [](BufferReader& r) { tBinaryList l; r.read_tbinarylist(l); };
  const Read variants = [](BufferReader& r) { tVariantList l; r.read_tvariantlist(l); };
  const Read buffer = [](BufferReader& r) { TBinaryBuffer b; r.read_tbinarybuffer(b); };
  const Read date = [](BufferReader& r) { long double d; r.read_msdatetime(d); };
  const Read number = [](BufferReader& r) { int32_t v; r.read_int(v); };
  // A count is first held against the smallest entry, four bytes for a text. After a count of 3,
  // "a" and "" leave 5 + 4 = 9 bytes, too few for three texts. With "abcdefgh" and "" there are 12
  // + 4 = 16 bytes, so the count passes and the third text is found missing.
  struct {
    const char* name;
    Read read;
    // A length that is cut short is taken from the bytes present. The single byte 3 therefore
    // claims three bytes with none left and overruns, while two zero bytes claim nothing and
    // don't.
    std::string bytes;
    // A number cut short is not an overrun, since it declares no length; neither is a negative
    // count.
    bool overran;
  } cases[] = {
      {"text that fits", text, Bytes().t("abc"), false},
      {"text one byte long", text, Bytes().i32(4).raw("abc"), true},
      {"text missing", text, "", false},
      {"text cut inside its length", text, Bytes().u8(3), true},
      {"empty text cut inside its length", text, Bytes().u8(0).u8(0), false},
      {"texts that fit", texts, Bytes().i32(2).t("a").t(""), false},
      {"texts: count above what fits", texts, Bytes().i32(3).t("a").t(""), true},
      {"texts: entries end early", texts, Bytes().i32(3).t("abcdefgh").t(""), true},
      {"texts: an entry too long", texts, Bytes().i32(1).i32(9).raw("abc"), true},
      {"texts: negative count", texts, Bytes().i32(-5), false},
      {"binaries that fit", binaries, Bytes().i32(1).t("ab"), false},
      {"binaries: entries end early", binaries, Bytes().i32(2).t("abcd"), true},
      {"variants that fit", variants, Bytes().i32(2).u8('L').u8(1).u8('C').t("x"), false},
      {"variants: entries end early", variants, Bytes().i32(3).u8('L').u8(1).u8('L'), true},
      {"variants: a text too long", variants, Bytes().i32(1).u8('C').i32(2).raw("x"), true},
      {"buffer too long", buffer, Bytes().i32(0x7FFFFFFF).raw("abc"), true},
      {"date too long", date, Bytes().i32(11).raw("05/03/2024"), true},
      {"number cut short", number, Bytes().u8(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferReader r = over(c.bytes);
    c.read(r);
    EXPECT_EQ(r.overran(), c.overran);
  }
}

TEST(Lists, AStringListIsFilledAtItsEndInEachForm) {
  // The binary reader and the JSON reader append after the last node: the
  // chain stays whole, and the list works as any other afterwards.
  constexpr int kEntries = 100000;
  Bytes b;
  b.i32(kEntries);
  std::string json = R"({"l":[)";
  for (int i = 0; i < kEntries; ++i) {
    const std::string t = std::to_string(i);
    b.t(t);
    json += (i > 0 ? "," : "") + ("\"" + t + "\"");
  }
  json += "]}";
  tStringList fromBinary;
  BufferReader r = over(b.s);
  r.read_tstringlist(fromBinary);
  EXPECT_FALSE(r.overran());
  JsonDoc doc(json);
  JSON_Reader jr(doc.tree, "ISO-8859-1", false);
  tStringList fromJson;
  // An entry put in beforehand must be gone after the JSON read; if it stayed, the count would be
  // one too high and the first text wrong.
  fromJson.AddString("dropped");
  jr.read_tstringlist("l", fromJson);
  for (tStringList* l : {&fromBinary, &fromJson}) {
    ASSERT_EQ(l->GetCount(), kEntries);
    int i = 0;
    // Starting from null also checks that the head has no predecessor. In the loop header previous
    // must be set before n moves on.
    const tStringList::Node* previous = nullptr;
    for (const tStringList::Node* n = l->head; n != nullptr; previous = n, n = n->next, ++i) {
      ASSERT_EQ(n->previous, previous);
      ASSERT_STREQ(n->text, std::to_string(i).c_str());
    }
    // The number of nodes reached through next has to agree with the stored count checked above.
    EXPECT_EQ(i, kEntries);
    EXPECT_TRUE(l->AddString("more"));
    // "more" was added at index 100000. Removing index 99999, the last entry that was read, moves
    // it down by one, which works only if the links on both sides of that node are right.
    EXPECT_TRUE(l->DeleteString(kEntries - 1));
    EXPECT_STREQ(l->GetString(kEntries - 1), "more");
  }
}

TEST(Numbers, FixedWidthShortReadsAndJsonNumbers) {
  // A request that ends inside an msint replaces only its low-order bytes.
  const std::string b = Bytes().u8(0x11).u8(0x22);
  BufferReader r = over(b);
  // Four different bytes show which ones are replaced: 11 and 22 take the place of 7D and 7C,
  // giving 0x7A7B2211. The next read finds no bytes and changes nothing.
  int32_t v = 0x7A7B7C7D;
  r.read_msint(v);
  EXPECT_EQ(v, 0x7A7B2211);
  r.read_msint(v);
  EXPECT_EQ(v, 0x7A7B2211);

  // Numbers too large for the field stop at its maximum: 1e20 gives 0xFFFFFFFF as unsigned, and
  // 3000000000 gives 2147483647 as signed. A negative number read as unsigned wraps, so -5 gives
  // 4294967291, and a fraction is cut toward zero.
  JsonDoc doc(R"({"big":3000000000,"neg":-5,"huge":1e20,"t":true,"one":1,"s":"x","cut":-7.9})");
  JSON_Reader jr(doc.tree, "ISO-8859-1", false);
  uint32_t u = 0;
  jr.read_msuint("big", u);
  EXPECT_EQ(u, 3000000000u);
  jr.read_msuint("huge", u);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  jr.read_msuint("neg", u);
  EXPECT_EQ(u, static_cast<uint32_t>(-5));
  int32_t i = 0;
  jr.read_msint("big", i);
  EXPECT_EQ(i, 2147483647);
  jr.read_msint("cut", i);
  EXPECT_EQ(i, -7);
  int16_t c = 0;
  jr.read_mscoords("s", c);
  EXPECT_EQ(c, 0);

  struct Bool {
    const char* key;
    // Only a JSON true sets the field. For the number 1 or a missing key the old value decides: 1
    // stays 1, and 2 becomes 0.
    unsigned char before, after;
  } bools[] = {{"t", 0, 1}, {"one", 0, 0}, {"one", 1, 1}, {"missing", 2, 0}, {"missing", 1, 1}};
  for (const Bool& x : bools) {
    unsigned char m = x.before;
    jr.read_msboolean(x.key, m);
    EXPECT_EQ(m, x.after) << x.key << " " << int(x.before);
  }
  EXPECT_EQ(jsonField([](JSON_Writer& w) {
              // Any value other than 0 can't be assumed to be 1, so 2 is used here and must come
              // out as true. A zero char becomes an empty text, and 4000000000 must not turn
              // negative.
              w.write_msboolean("b", 2);
              w.write_mschar("c", 0);
              w.write_msuint("u", 4000000000u);
            }),
            R"({"b":true,"c":"","u":4000000000})");
}

TEST(Lists, StringListsInJsonAndTheLogOfAMissingArray) {
  msprintf_set_sink(&capture);
  // The lines are shared by the whole file, so old ones would spoil the count below.
  logLines.clear();
  JsonDoc doc(R"({"s":"not a list","n":["a",1],"ok":["x","y"]})");
  JSON_Reader jr(doc.tree, "ISO-8859-1", false);
  tStringList list;
  list.AddString("old");
  // A value that is no array empties the list and logs one line but raises nothing, unlike the
  // wrong element type under "n" below.
  jr.read_tstringlist("s", list);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(logLines.size(), 1u);
  // EXPECT lets the test go on after a failure, so the index needs its own guard. Going on matters
  // here, because the sink is removed only further down.
  if (!logLines.empty()) {
    EXPECT_EQ(logLines[0].rfind("AssertException - ", 0), 0u);
  }
  EXPECT_EQ(assertText([&] { jr.read_tstringlist("n", list); }), "Invalid field type!");
  // The key matches "ok" in any case. A count of exactly 2 also shows that nothing from the failed
  // read before is left in the list.
  jr.read_tstringlist("OK", list);
  EXPECT_EQ(list.GetCount(), 2);
  msprintf_set_sink(nullptr);
  EXPECT_EQ(jsonField([&](JSON_Writer& w) { w.write_tstringlist("l", list); }), R"({"l":["x","y"]})");
  tStringList empty;
  EXPECT_EQ(hex(binary([&](BufferWriter& w) { w.write_tstringlist(empty); })), "00 00 00 00");
}

TEST(Writers, AThrowingFieldLeavesTheJsonWriterAsItWas) {
  JSON_Writer w("ISO-8859-1");
  // The first field is written properly and the second throws on its type 'X', so the exception
  // arrives while the message is half built and has to be taken back.
  struct Bad : TMessage {
    Bad() : TMessage(1, 2) {}
    void write_json(orh::codec::JsonFieldWriter* w) override {
      auto* jw = static_cast<JSON_Writer*>(w);
      TValue ok;
      jw->write_tvalue("first", ok);
      tVariant v;
      v.type = 'X';
      jw->write_tvariant("second", v);
    }
    bool canFree() override { return true; }
  } bad;
  EXPECT_THROW(w.write_message(&bad), orvelle_exception);
  EXPECT_TRUE(w.isEmpty());
  EXPECT_EQ(w.messageCount, 0u);
  // The lock was released: another thread can write at once.
  struct Empty : TMessage {
    Empty() : TMessage(3, 4) {}
    bool canFree() override { return true; }
  } empty;
  std::thread other([&] { w.write_message(&empty); });
  // If the lock were still held, this join would never return, so the fault would show as a
  // hanging test and not as a failed check.
  other.join();
  EXPECT_EQ(cJSON_GetArraySize(w.root()), 1);
  EXPECT_EQ(w.messageCount, 1u);
}

TEST(Writers, FramesFromSeveralThreadsNeverInterleave) {
  BufferWriter w("ISO-8859-1");
  // The handle is repeated in all 16 numbers, so each frame shows which thread wrote every part of
  // it.
  struct Ints : TMessage {
    explicit Ints(uint16_t c) : TMessage(c, 0x0A0A) {}
    void write_buffer(orh::codec::BufferFieldWriter* w) override {
      auto* bw = static_cast<BufferWriter*>(w);
      for (int k = 0; k < 16; ++k) bw->write_msint(comp);
    }
    bool canFree() override { return true; }
  };
  std::vector<std::thread> threads;
  for (uint16_t t = 1; t <= 4; ++t) {
    // The writer is shared by reference, but t is copied, because the loop variable changes while
    // the threads run. Each thread has its own message, which leaves the writer as the only shared
    // state.
    threads.emplace_back([&w, t] {
      Ints m(t);
      for (int k = 0; k < 200; ++k) w.write_message(&m);
    });
  }
  // The buffer may be taken only after all threads have ended; otherwise it could miss messages.
  for (auto& t : threads) t.join();
  std::vector<char> out;
  w.getMessageBuffer(&out);
  // Four bytes of count, then 4 * 200 = 800 frames of 4 + 16 * 4 = 68 bytes, 54404 in all. The
  // loop below reads at fixed offsets and depends on this size.
  ASSERT_EQ(out.size(), 4u + 800u * (4 + 64));
  uint32_t count;
  std::memcpy(&count, out.data(), 4);
  EXPECT_EQ(count, 800u);
  for (size_t f = 4; f < out.size(); f += 68) {
    uint16_t comp;
    // The handle is at offset 2, after the two bytes of the code. memcpy is used because the bytes
    // have no guaranteed alignment for the number types.
    std::memcpy(&comp, out.data() + f + 2, 2);
    for (size_t k = 0; k < 16; ++k) {
      int32_t v;
      std::memcpy(&v, out.data() + f + 4 + 4 * k, 4);
      ASSERT_EQ(v, comp);
    }
  }
}

TEST(Writers, HeldBytesCountWhatABatchHoldsUntilItIsCleared) {
  // A message with one text of 4096 bytes, in each form.
  struct Text : TMessage {
    Text() : TMessage(1, 2), text(4096, 'x') {}
    void write_buffer(orh::codec::BufferFieldWriter* w) override { static_cast<BufferWriter*>(w)->write_stdstring(text); }
    void write_json(orh::codec::JsonFieldWriter* w) override { static_cast<JSON_Writer*>(w)->write("t", text); }
    bool canFree() override { return true; }
    std::string text;
  } m;
  BufferWriter binaryForm("ISO-8859-1");
  JSON_Writer jsonForm("ISO-8859-1");
  // Both forms go through the base class, so the same bounds hold for each of them.
  for (MessageWriter* w : std::initializer_list<MessageWriter*>{&binaryForm, &jsonForm}) {
    EXPECT_EQ(w->heldBytes(), 0u);
    for (int i = 0; i < 10; ++i) w->write_message(&m);
    // The texts and, per message, a little for its code, handle and items.
    EXPECT_GE(w->heldBytes(), 10u * 4096);
    // With ten messages the held size must be at least 40960 and below 46080, which leaves 512
    // bytes per message for everything besides the text.
    EXPECT_LT(w->heldBytes(), 10u * (4096 + 512));
    w->clear();
    EXPECT_EQ(w->heldBytes(), 0u);
    // The writer must be usable again after clear, and its count must start to grow anew.
    w->write_message(&m);
    EXPECT_GE(w->heldBytes(), 4096u);
  }
}

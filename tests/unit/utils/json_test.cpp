#include "utils/json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "lib_base/msassert.h"
#include "support/log_capture.h"
#include "utils/base64.h"
#include "utils/client_log.h"

namespace uj = utils::json;

namespace {

using Tree = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

Tree parse(const char* text) {
  Tree t(cJSON_Parse(text), &cJSON_Delete);
  EXPECT_NE(t.get(), nullptr) << text;
  return t;
}

std::string printed(const cJSON* object) {
  char* p = cJSON_Print(object);
  std::string s = p;
  cJSON_free(p);
  return s;
}

}  // namespace

TEST(JsonOptional, DefaultsForMissingOrOtherTypes) {
  LogCapture log;
  Tree t = parse(R"({"comp":"7","n":-2.9,"m":2.9,"s":"x","flag":null,"zero":0,"off":false,"on":true,"o":{}})");
  const cJSON* o = t.get();
  EXPECT_EQ(uj::opt_int(o, "comp", 5), 5);
  EXPECT_EQ(uj::opt_int(o, "M", 5), 2);
  EXPECT_EQ(uj::opt_int64(o, "n", 5), -2);
  EXPECT_DOUBLE_EQ(uj::opt_double(o, "n", 1.0), -2.9);
  EXPECT_DOUBLE_EQ(uj::opt_double(o, "s", 1.0), 1.0);
  EXPECT_EQ(uj::opt_string(o, "S", "d"), "x");
  EXPECT_EQ(uj::opt_string(o, "n", std::string("d")), "d");
  EXPECT_EQ(uj::opt_string(o, "none", "d"), "d");
  EXPECT_TRUE(uj::opt_boolean(o, "flag", true));
  EXPECT_TRUE(uj::opt_boolean(o, "zero", true));
  EXPECT_FALSE(uj::opt_boolean(o, "off", true));
  EXPECT_TRUE(uj::opt_boolean(o, "ON", false));
  EXPECT_EQ(uj::opt_object(o, "o"), cJSON_GetObjectItem(o, "o"));
  EXPECT_EQ(uj::opt_object(o, "s"), nullptr);
  EXPECT_EQ(uj::opt_int(nullptr, "n", 9), 9);
  EXPECT_TRUE(log.get().empty());
}

TEST(JsonRequired, ValuesWithCaseInsensitiveKeys) {
  LogCapture log;
  Tree t = parse(R"({"SESSION":"abc","n":-2.9,"m":2.9,"b":true,"message":[1],"obj":{"a":1},"big":5e9})");
  const cJSON* o = t.get();
  EXPECT_EQ(uj::get_string(o, "session"), "abc");
  EXPECT_EQ(uj::get_int(o, "m"), 2);
  EXPECT_EQ(uj::get_int64(o, "n"), -2);
  EXPECT_EQ(uj::get_int64(o, "big"), 5000000000LL);
  EXPECT_DOUBLE_EQ(uj::get_double(o, "n"), -2.9);
  EXPECT_TRUE(uj::get_boolean(o, "B"));
  EXPECT_EQ(uj::get_array(o, "message"), cJSON_GetObjectItem(o, "message"));
  EXPECT_EQ(uj::get_object(o, "obj"), cJSON_GetObjectItem(o, "obj"));
  EXPECT_TRUE(log.get().empty());
}

TEST(JsonRequired, FailuresAreLoggedWithTheObjectQuoted) {
  Tree t = parse(R"({"type":5,"b":"true","message":[1]})");
  const cJSON* o = t.get();
  // The printed object on one line: its line ends and tabs escaped.
  const std::string object = utils::client_log::quote(printed(o));
  ASSERT_EQ(object.find('\n'), std::string::npos);
  struct Case {
    std::function<bool()> call;  // true when the empty value came back
    const char* check;
    const char* key;
  };
  const std::vector<Case> cases = {
      {[&] { return uj::get_string(o, "comp").empty(); }, "Invalid field name:", "comp"},
      {[&] { return uj::get_int(o, "comp") == 0; }, "Invalid field name:", "comp"},
      {[&] { return uj::get_boolean(o, "b") == false; }, "Invalid field type:", "b"},
      {[&] { return uj::get_object(o, "message") == nullptr; }, "Invalid field type:", "message"},
      {[&] { return uj::get_array(o, "type") == nullptr; }, "Invalid field type:", "type"},
      {[&] { return uj::get_double(o, "b") == 0.0; }, "Invalid field type:", "b"},
      {[&] { return uj::get_int64(o, "nope") == 0; }, "Invalid field name:", "nope"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_TRUE(c.call()) << c.key;
    ASSERT_EQ(log.get().size(), 1u) << c.key;
    const std::string& line = log.get()[0];
    const std::string prefix = "AssertException - shared/utils/json.cpp:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    size_t dash = line.find(" - ", prefix.size());
    ASSERT_NE(dash, std::string::npos);
    EXPECT_GT(std::stoi(line.substr(prefix.size(), dash - prefix.size())), 0);
    EXPECT_EQ(line.substr(dash + 3), std::string(c.check) + " '" + c.key + "'\n" + object + "\n\n");
  }
}

TEST(JsonRequired, ALongObjectIsQuotedByItsFirstBytes) {
  const std::string text(10000, 'x');
  Tree t = parse((R"({"comp":")" + text + R"("})").c_str());
  LogCapture log;
  EXPECT_EQ(uj::get_int(t.get(), "comp"), 0);
  ASSERT_EQ(log.get().size(), 1u);
  const std::string& line = log.get()[0];
  const std::string whole = printed(t.get());
  const std::string tail = utils::client_log::cutNote(whole.size()) + "\n\n";
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_LT(line.size(), 100 + utils::client_log::kQuoteLimit) << line;
  EXPECT_NE(line.find("Invalid field type: 'comp'\n{\\n\\t\"comp\":\\t\"xxx"), std::string::npos) << line;
}

TEST(JsonRequired, NullObjectStillLogsAndGivesEmptyValue) {
  LogCapture log;
  EXPECT_EQ(uj::get_string(nullptr, "comp"), "");
  EXPECT_EQ(uj::get_object(nullptr, "x"), nullptr);
  ASSERT_EQ(log.get().size(), 2u);
  EXPECT_NE(log.get()[0].find("Invalid field name: 'comp'\n\n\n"), std::string::npos);
}

TEST(JsonChecks, ThrowAssertionPointers) {
  Tree t = parse(R"({"a":1})");
  const cJSON* a = cJSON_GetObjectItem(t.get(), "a");
  EXPECT_NO_THROW(uj::assertFieldName(a, t.get(), "a", "f.cpp", 3));
  EXPECT_NO_THROW(uj::assertFieldType(a, cJSON_Number, t.get(), "a", "f.cpp", 3));
  try {
    uj::assertFieldType(a, cJSON_String, t.get(), "a", "f.cpp", 3);
    FAIL();
  } catch (tAssertException* e) {
    EXPECT_STREQ(e->File(), "f.cpp");
    EXPECT_EQ(e->Line(), 3u);
    EXPECT_EQ(std::string(e->Message()), uj::buildMessage("Invalid field type:", t.get(), "a"));
    delete e;
  }
}

TEST(JsonObfuscated, RoundTrip) {
  Tree t = parse(R"({"a":1})");
  const std::string text = uj::print_obfuscated(t.get());
  EXPECT_EQ(text, utils::base64::encode(std::string("{\"a\":1}")));

  Tree holder(cJSON_CreateObject(), &cJSON_Delete);
  cJSON_AddStringToObject(holder.get(), "message", text.c_str());
  Tree back(uj::get_obfuscated_object(holder.get(), "MESSAGE"), &cJSON_Delete);
  ASSERT_NE(back.get(), nullptr);
  EXPECT_TRUE(cJSON_Compare(back.get(), t.get(), 1));
}

TEST(JsonObfuscated, ParseFailureIsLogged) {
  Tree holder(cJSON_CreateObject(), &cJSON_Delete);
  cJSON_AddStringToObject(holder.get(), "message", utils::base64::encode(std::string("{\"a\":}")).c_str());
  {
    LogCapture log;
    EXPECT_EQ(uj::get_obfuscated_object(holder.get(), "message"), nullptr);
    ASSERT_EQ(log.get().size(), 1u);
    EXPECT_EQ(log.get()[0], "Error on parse: '}'\n\n{\"a\":}\n\n");
  }
  {
    LogCapture log;
    EXPECT_EQ(uj::get_obfuscated_object(holder.get(), "missing"), nullptr);
    EXPECT_EQ(log.get().size(), 2u);
  }
}

// A text's shape as the bounds see it before it is parsed: one item for the
// root and one after every opener and comma outside strings, the deepest
// nesting of openers; neither counts inside a string, an escaped quote
// included, and the walk stops at the first item or level beyond a bound.
TEST(JsonShape, CountsItemsAndDepthOutsideStringsUpToTheBounds) {
  const struct {
    const char* text;
    size_t items;
    int depth;
    bool within;
  } cases[] = {
      // Bounds: 4 items, depth 2.
      {"", 0, 0, true},
      {"7", 1, 0, true},
      {"[1,2]", 3, 1, true},
      {"[1,2,3]", 4, 1, true},     // at the item bound
      {"[1,2,3,4]", 5, 1, false},  // one beyond
      {"[1,2,3,4,5,6,7]", 5, 1, false},  // the walk stopped there
      {"[[1]]", 3, 2, true},       // at the depth bound
      {"[[[]]]", 4, 3, false},     // one level beyond
      {"{\"a\":{\"b\":1}}", 3, 2, true},
      {"[\"a,b,[c{\"]", 2, 1, true},          // commas and openers in a string
      {"[\"q\\\",[[,,\"]", 2, 1, true},       // an escaped quote does not end it
      {"[\"\\\\\",1,2]", 4, 1, true},         // an escaped backslash before the end
      {"[\"\\\\\",1,2,3]", 5, 1, false},
      {"]]}[1]", 2, 1, true},                 // closers beyond the openers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const uj::Shape s = uj::shapeOf(c.text, std::strlen(c.text), 4, 2);
    EXPECT_EQ(s.items, c.items);
    EXPECT_EQ(s.depth, c.depth);
    EXPECT_EQ(s.within, c.within);
  }
  // Only the size given is read: the rest of the buffer may be anything.
  const uj::Shape cut = uj::shapeOf("[1,2,3,4,5]", 4, 4, 2);
  EXPECT_EQ(cut.items, 3u);
  EXPECT_TRUE(cut.within);
  EXPECT_TRUE(uj::shapeOf(nullptr, 8, 4, 2).within);
}

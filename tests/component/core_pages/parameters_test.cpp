// The query parameters as a page receives them.
#include <gtest/gtest.h>

#include "core/json_context.h"
#include "tsk/http_fields.h"
#include "utils/base64.h"

namespace {

using Tessaro::HTTP_Fields_s;
using Tessaro::JSON_Context;

// jsonParameters returns base64 text; decoding it lets the cases below be written, and failures
// shown, as plain JSON.
std::string decoded(const std::string& base64) { return utils::base64::decode<std::string>(base64); }

TEST(PageParameters, ANameGivenOnceIsAStringTwiceAnArrayInOrder) {
  struct Case {
    // A list of pairs, not a map, so that a case can repeat a name and fix the order in which its
    // values arrive.
    std::vector<std::pair<const char*, const char*>> fields;
    const char* json;
  } cases[] = {
      {{}, "{}"},
      {{{"a", "1"}, {"b", "2"}}, R"({"a":"1","b":"2"})"},
      {{{"a", "1"}, {"b", "x"}, {"a", "2"}}, R"({"a":["1","2"],"b":"x"})"},
      {{{"Name", "\"quoted\" & <tag>"}, {"empty", ""}}, R"({"Name":"\"quoted\" & <tag>","empty":""})"},
  };
  for (const Case& c : cases) {
    HTTP_Fields_s fields;
    for (const auto& f : c.fields) fields.add(f.first, f.second);
    // The whole text is compared, so key order, spacing and escaping count too: a=1, b=x, a=2 must
    // give one "a" key holding ["1","2"].
    EXPECT_EQ(decoded(JSON_Context::jsonParameters(fields)), c.json);
  }
}

TEST(PageParameters, EveryMarkerIsReplacedAndNothingElse) {
  struct Case {
    const char* text;
    const char* value;
    const char* replaced;
    // Markers replaced, not characters: two adjacent markers with an empty value leave "" and
    // still count 2.
    size_t count;
  } cases[] = {
      {"", "X", "", 0},
      {"<html></html>", "X", "<html></html>", 0},
      {"<%=getJSONParameters()%>", "e30=", "e30=", 1},
      {"a<%=getJSONParameters()%>b<%=getJSONParameters()%>c", "XY", "aXYbXYc", 2},
      {"<%=getJSONParameters()%><%=getJSONParameters()%>", "", "", 2},
      {"<%=getJSONParameters()%", "X", "<%=getJSONParameters()%", 0},
      // A value holding the marker is not replaced again.
      {"<%=getJSONParameters()%>!", "<%=getJSONParameters()%>", "<%=getJSONParameters()%>!", 1},
  };
  for (const Case& c : cases) {
    // replaceParameters edits its argument in place, so each case works on its own copy and both
    // the count and the text are checked.
    std::string text = c.text;
    EXPECT_EQ(JSON_Context::replaceParameters(text, c.value), c.count) << c.text;
    EXPECT_EQ(text, c.replaced) << c.text;
  }
}

}  // namespace

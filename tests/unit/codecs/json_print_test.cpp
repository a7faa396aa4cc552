// The JSON writer's printer against cJSON_Print itself, byte for byte.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "lib/codec/json_print.h"

namespace {

// The text from cJSON_Print is on the heap and has to be freed here, so it is copied first;
// cJSON_free accepts null.
std::string reference(const cJSON* tree) {
  char* p = cJSON_Print(tree);
  std::string s = p != nullptr ? p : "<null>";
  cJSON_free(p);
  return s;
}

// A refusal becomes the same marker as in reference, so a tree that neither printer accepts
// compares equal, and whatever a failed run left in s is not compared.
std::string ours(const cJSON* tree) {
  std::string s;
  return codec::printFormatted(tree, s) ? s : "<null>";
}

}  // namespace

TEST(JsonPrint, SameBytesAsCJsonForParsedTrees) {
  const char* texts[] = {
      R"([])",
      R"({})",
      R"([{}, [], [[]], {"a":{}}])",
      R"([{"type":32924,"comp":258,"text":"Save","caption":"","flags":35}])",
      R"({"a":[1,2,[3,{"b":null}]],"t":true,"f":false,"n":null})",
      R"({"s":"quote \" back \\ slash / tab \t nl \n cr \r bs \b ff \f ctl \u0001 \u001f del \u007f"})",
      R"({"u":"caf\u00e9 \u4e2d \ud83d\ude00"})",
      R"({"k\"ey":1,"":2})",
      R"([0,-1,1,2147483647,-2147483648,3000000000,4294967295,999999999999999,1000000000000000,1e16,-1e15])",
      R"([0.5,-2.5,0.1,1e-7,3.14159265358979,1.7976931348623157e308,5e-324,123456.789,1e300,-0.0001])",
  };
  for (const char* text : texts) {
    cJSON* tree = cJSON_Parse(text);
    ASSERT_NE(tree, nullptr) << text;
    EXPECT_EQ(ours(tree), reference(tree)) << text;
    cJSON_Delete(tree);
  }
}

TEST(JsonPrint, SameBytesForBuiltNumbersAndStrings) {
  // cJSON tries 15 significant digits and goes to 17 when the text doesn't read back as the same
  // number, as for 1.0 / 3. NAN and the infinities print as null.
  const double numbers[] = {0.0, -0.0, 1.0 / 3, 2.0 / 3, -1e-310, 9007199254740993.0, 4503599627370495.5,
                            100.0, 1e15 - 1, -(1e15 - 1), 12345678901234.5, NAN, INFINITY, -INFINITY, DBL_MIN};
  cJSON* array = cJSON_CreateArray();
  for (double d : numbers) cJSON_AddItemToArray(array, cJSON_CreateNumber(d));
  cJSON_AddItemToArray(array, cJSON_CreateString("\x01\x7F\x80\xFF"));
  cJSON_AddItemToArray(array, cJSON_CreateRaw("{\"raw\":1}"));
  cJSON* object = cJSON_CreateObject();
  // The CS call keeps the pointer to the key instead of copying it, so the key has to outlive the
  // tree, as a literal does.
  cJSON_AddItemToObjectCS(object, "list", array);
  cJSON* root = cJSON_CreateArray();
  cJSON_AddItemToArray(root, object);
  EXPECT_EQ(ours(root), reference(root));
  // Each container owns what was added to it, so deleting the root frees the object, the array and
  // its items.
  cJSON_Delete(root);
}

// Splitting a configuration or path text into a list, under every parse option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tsk/string_v.h"

using namespace Tessaro;

namespace {

// The split as the lists define it: the text is taken as beginning and ending
// with the separator; each part between two separators is one element
// (trimmed of blanks when asked), empty ones dropped as the options say.
std::vector<std::string> expected(const std::string& text, char sep, bool trimmed, bool dropEmpty, bool dropLeading) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::string work = text;
  if (work.front() != sep) work.insert(work.begin(), sep);
  if (work.back() != sep) work += sep;
  std::string part;
  for (size_t i = 0; i < work.size(); ++i) {
    if (work[i] != sep) {
      part += work[i];
      continue;
    }
    if (trimmed) {
      const size_t b = part.find_first_not_of(' ');
      part = b == std::string::npos ? std::string() : part.substr(b, part.find_last_not_of(' ') - b + 1);
    }
    if (!(part.empty() && (dropEmpty || (dropLeading && out.empty())))) out.push_back(part);
    part.clear();
  }
  return out;
}

}  // namespace

TEST(StringList, SplitsEveryTextUnderEveryOption) {
  const char* texts[] = {"",     ",",    ",,",      "a",       "a,",      ",a",      ",a,",    "a,b",
                         "a,,b", " a , b ", ", ,a", "a, ,",    ",,,",     "  ",      "a,b,c,", "/app/api/x",
                         "/",    "//",   "/a//b/", "app/api", "/app/api/", "a/ b /c"};
  for (const char sep : {',', '/'}) {
    for (int options = 0; options < 8; ++options) {
      const bool trimmed = options & 1, dropEmpty = options & 2, dropLeading = options & 4;
      STRING_V list(sep, 0, false, trimmed, dropEmpty, dropLeading);
      for (const char* text : texts) {
        list = std::string(text);
        EXPECT_EQ(expected(text, sep, trimmed, dropEmpty, dropLeading), static_cast<std::vector<std::string>&>(list))
            << "text \"" << text << "\" separator " << sep << " options " << options;
      }
    }
  }
}

TEST(StringList, UrlSegments) {
  URL_V url;
  url = std::string("/app/api/start");
  EXPECT_EQ((std::vector<std::string>{"app", "api", "start"}), static_cast<std::vector<std::string>&>(url));
  url = std::string("/");
  EXPECT_TRUE(url.empty());
  url = std::string("/a//b/");
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), static_cast<std::vector<std::string>&>(url));
}

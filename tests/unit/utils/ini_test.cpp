#include "utils/ini.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

using utils::ini::IniFile;
using Pieces = std::vector<std::string>;

namespace {

class Config : public testing::Test {
 protected:
  void write(const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_TRUE(ini.load(path));
  }
  TempDir dir;
  std::string path = dir.file("tessaro.ini");
  IniFile ini;
};

}  // namespace

TEST_F(Config, TypedGettersWithDefaults) {
  write(
      "[Tessaro]\n"
      "Port= 8080 \n"
      "Tab=\ttext\n"
      "TabNum=\t12\n"
      "OnlyTab=\t\n"
      "Spaces=   \n"
      "Empty=\n"
      "Mixed=80abc\n"
      "Word=abc\n"
      "Hex=0x10\n"
      "Zero=0\n"
      "True=true\n"
      "Minus=-1\n"
      "Big=4294967296\n");
  struct Case {
    const char* key;
    std::string str;  // getStringValue with default "D"
    int num;          // getIntegerValue with default 7
    bool flag;        // getBooleanValue with default true
  };
  const std::vector<Case> cases = {
      {"Port", "8080", 8080, true},   {"Tab", "\ttext", 0, false},  {"TabNum", "\t12", 12, true},
      {"OnlyTab", "\t", 0, false},    {"Spaces", "D", 7, true},     {"Empty", "D", 7, true},
      {"Missing", "D", 7, true},      {"Mixed", "80abc", 80, true}, {"Word", "abc", 0, false},
      {"Hex", "0x10", 0, false},      {"Zero", "0", 0, false},      {"True", "true", 0, false},
      {"Minus", "-1", -1, true},      {"Big", "4294967296", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.getStringValue("TESSARO", c.key, "D"), c.str) << c.key;
    EXPECT_EQ(ini.getIntegerValue("tessaro", c.key, 7), c.num) << c.key;
    EXPECT_EQ(ini.getBooleanValue("Tessaro", c.key, true), c.flag) << c.key;
  }
  EXPECT_EQ(ini.getStringValue("NoSection", "Port", "D"), "D");
  EXPECT_EQ(ini.getIntegerValue(std::string("NoSection"), "Port"), 0);
  EXPECT_EQ(ini.getValue("Tessaro", "Port"), "8080");
  EXPECT_EQ(ini.getStringValue(std::string("Tessaro"), "Missing"), "");
}

TEST_F(Config, StringListsKeysAndSections) {
  write(
      "[L]\n"
      "a=a,b\n"
      "b=a, b\n"
      "c=a,,b\n"
      "d=a,\n"
      "e=\n"
      "; note\n"
      "\n"
      "MixedCase=1\n"
      "[Other]\n");
  EXPECT_EQ(ini.getStringListValue("L", "a"), (Pieces{"a", "b"}));
  EXPECT_EQ(ini.getStringListValue("L", "b"), (Pieces{"a", " b"}));
  EXPECT_EQ(ini.getStringListValue("L", "c"), (Pieces{"a", "", "b"}));
  EXPECT_EQ(ini.getStringListValue("L", "d"), (Pieces{"a"}));
  EXPECT_EQ(ini.getStringListValue("L", "e"), Pieces{});
  EXPECT_EQ(ini.getKeys("L", false), (Pieces{"a", "b", "c", "d", "e", "; note", "", "MixedCase"}));
  EXPECT_EQ(ini.getKeys("l", true).back(), "mixedcase");
  EXPECT_EQ(ini.getKeys("Nope", false), Pieces{});
  EXPECT_EQ(ini.getSections(), (Pieces{"L", "Other"}));
  EXPECT_TRUE(ini.existSection("other"));
  EXPECT_TRUE(ini.verifySection(std::string("L")));
  EXPECT_FALSE(ini.existSection("x"));
  EXPECT_TRUE(ini.existKey("L", "A"));
  EXPECT_FALSE(ini.existKey("L", "zz"));
  EXPECT_FALSE(ini.existKey(std::string("Nope"), "a"));
}

TEST_F(Config, WritingAndMigratingAKey) {
  write("[S]\nold=5\nold=6\nkeep=1\n");
  ini.setIntegerValue("S", "new", ini.getIntegerValue("S", "old", 0));
  ini.removeKey("S", "old");
  EXPECT_EQ(ini.getIntegerValue("S", "old", 0), 6);  // the second occurrence shows now
  ini.setIntegerValue(std::string("S"), "old", -5);
  ini.removeKey("Nope", "keep");
  ini.removeKey("S", "nope");
  ini.SetValue("S", "keep", " padded ");
  EXPECT_TRUE(ini.Save());
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[S]\nold=-5\nkeep= padded \nnew=5\n");
}

TEST(ConfigFile, MissingFileIsReportedAndSaveCreatesIt) {
  TempDir dir;
  const std::string path = dir.file("absent.ini");
  LogCapture log;
  IniFile ini(path);
  ASSERT_EQ(log.get().size(), 1u);
  EXPECT_EQ(log.get()[0], "[ERROR] Error on load ini file " + path + "\n");
  EXPECT_EQ(ini.getIntegerValue("S", "k", 3), 3);
  ini.SetValue("S", "k", "v");
  EXPECT_TRUE(ini.Save());
  IniFile reread(path);
  EXPECT_EQ(reread.getStringValue("S", "k", "x"), "v");
  EXPECT_EQ(log.get().size(), 1u);
}

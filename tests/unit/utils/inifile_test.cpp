#include "utils/inifile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

std::string saved(const CIniFileA& ini) {
  std::ostringstream out;
  out << ini;
  return out.str();
}

void load(CIniFileA& ini, const std::string& text) {
  std::istringstream in(text);
  in >> ini;
}

std::vector<std::string> section_names(const CIniFileA& ini) {
  std::vector<std::string> names;
  for (const auto* s : ini.GetSections()) names.push_back(s->GetSectionName());
  return names;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(IniDocument, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string section, key, value;  // expected lookup; value "<none>" when missing
  };
  const std::vector<Case> cases = {
      {"spaces around =", "[S]\nk = v \n", "S", "k", " v "},
      {"second = is value", "[S]\nk=a=b;c\n", "S", "k", "a=b;c"},
      {"empty value", "[S]\nk=\n", "S", "k", ""},
      {"line starting with =", "[S]\n=v\n", "S", "", "<none>"},
      {"line without =", "[S]\nkv\n", "S", "kv", "<none>"},
      {"key before first header", "k=1\n[S]\n", "S", "k", "<none>"},
      {"section name trimmed, case ignored", "[  My Sec\t]\nk=1\n", " my sec\t", "K", "1"},
      {"first duplicate key wins", "[S]\nx=1\nx=2\n", "S", "x", "1"},
      {"first duplicate section wins", "[s]\na=1\n[S]\na=2\n", "S", "a", "1"},
      {"CRLF line ends", "[S]\r\nk=v\r\n", "S", "k", "v"},
      {"last line without line end", "[S]\nk=v", "S", "k", "v"},
      {"no end-of-line comments", "[S]\nk=v ; note\n", "S", "k", "v ; note"},
      {"tabs trimmed from the key name", "[S]\n\t k \t=1\n", "S", "k", "1"},
      {"commented header opens a comment section", "[S]\n; old [X]\nk=1\n", "S", "k", "<none>"},
      {"key in a header line", "[S]\n[a] x=1\n", "S", "[a] x", "1"},
  };
  for (const auto& c : cases) {
    CIniFileA ini;
    load(ini, c.text);
    const auto* sec = ini.GetSection(c.section);
    ASSERT_NE(sec, nullptr) << c.name;
    const auto* key = sec->GetKey(c.key);
    if (c.value == "<none>") {
      EXPECT_TRUE(key == nullptr || key->IsComment()) << c.name;
    } else {
      ASSERT_NE(key, nullptr) << c.name;
      EXPECT_EQ(key->GetValue(), c.value) << c.name;
      EXPECT_EQ(ini.GetKeyValue(c.section, c.key), c.value) << c.name;
    }
  }
}

TEST(IniDocument, CanonicalFormAfterLoadThenSave) {
  const std::string text =
      "k=before any section\r\n"
      "; lost comment\r\n"
      "  [ Main ]  \r\n"
      "  Port =  8080  \r\n"
      "\t; a comment \t\r\n"
      "\r\n"
      "garbage line\r\n"
      "=nothing\r\n"
      "Name=a=b\r\n"
      "[main]\r\n"
      "Port=1\r\n"
      "[]\r\n"
      "x=1";
  CIniFileA ini;
  load(ini, text);
  EXPECT_EQ(saved(ini),
            "[Main]\n"
            "Port=  8080  \n"
            "; a comment\n"
            "\n"
            "Name=a=b\n"
            "[main]\n"
            "Port=1\n"
            "[]\n"
            "x=1\n");
  EXPECT_EQ(section_names(ini), (std::vector<std::string>{"Main", "main", ""}));
  EXPECT_EQ(ini.GetKeyValue("MAIN", "port"), "  8080  ");
  // Saving what was saved changes nothing more.
  CIniFileA again;
  load(again, saved(ini));
  EXPECT_EQ(saved(again), saved(ini));
}

TEST(IniDocument, CommentSectionsAndKeys) {
  CIniFileA ini;
  load(ini, "; header [Old]\nk=1\n[S]\n;c\n\nv=2\n");
  ASSERT_EQ(ini.GetSections().size(), 2u);
  const auto* old = ini.GetSections()[0];
  EXPECT_TRUE(old->IsComment());
  EXPECT_EQ(old->GetSectionName(), "; header [Old]");
  EXPECT_EQ(old->GetKeyValue("k"), "1");
  const auto& keys = ini.GetSections()[1]->GetKeys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0]->IsComment());
  EXPECT_EQ(keys[0]->GetKeyName(), ";c");
  EXPECT_TRUE(keys[1]->IsComment());
  EXPECT_EQ(keys[1]->GetKeyName(), "");
  EXPECT_EQ(saved(ini), "; header [Old]\nk=1\n[S]\n;c\n\nv=2\n");
}

TEST(IniDocument, MergeAppendsEverything) {
  CIniFileA ini;
  load(ini, "[A]\nx=1\n");
  std::istringstream in("[A]\nx=2\n");
  in >> CIniFileA::CIniMergeA(ini);
  EXPECT_EQ(ini.GetSections().size(), 2u);
  EXPECT_EQ(ini.GetKeyValue("A", "x"), "1");
  load(ini, "[B]\n");
  EXPECT_EQ(section_names(ini), (std::vector<std::string>{"B"}));
}

TEST(IniDocument, EditingKeepsPositionsAndFirstOccurrences) {
  CIniFileA ini;
  load(ini, "[A]\nx=1\nx=2\ny=3\n[C]\n[D]\n");
  ini.SetKeyValue("a", "X", " new ");
  EXPECT_EQ(saved(ini), "[A]\nx= new \nx=2\ny=3\n[C]\n[D]\n");
  ini.SetKeyValue("E", "k", "v");
  EXPECT_EQ(section_names(ini), (std::vector<std::string>{"A", "C", "D", "E"}));
  EXPECT_EQ(ini.GetKeyValue("E", "k"), "v");

  auto* a = ini.GetSection("A");
  a->RemoveKey(" x ");
  EXPECT_EQ(a->GetKeyValue("x"), "2");
  a->RemoveKey("missing");
  EXPECT_EQ(a->GetKeys().size(), 2u);

  EXPECT_FALSE(ini.RenameSection("A", "a"));
  EXPECT_FALSE(ini.RenameSection("A", "C"));
  EXPECT_FALSE(ini.RenameSection("Nope", "Z"));
  EXPECT_TRUE(ini.RenameSection("A", " B "));
  EXPECT_EQ(section_names(ini), (std::vector<std::string>{"C", "D", "E", "B"}));
  EXPECT_EQ(a->GetSectionName(), "B");  // pointers survive a rename

  EXPECT_FALSE(ini.RenameKey("B", "x", "Y"));
  EXPECT_FALSE(ini.RenameKey("Nope", "x", "z"));
  EXPECT_FALSE(ini.RenameKey("B", "nope", "z"));
  EXPECT_TRUE(ini.RenameKey("B", "x", "z"));
  EXPECT_EQ(saved(ini), "[C]\n[D]\n[E]\nk=v\n[B]\ny=3\nz=2\n");

  ini.RemoveSection("  D ");
  ini.RemoveSection("nope");
  ini.RemoveSection(ini.GetSection("E"));
  EXPECT_EQ(section_names(ini), (std::vector<std::string>{"C", "B"}));
}

TEST(IniDocument, FileLoadAndSave) {
  TempDir dir;
  CIniFileA ini;
  load(ini, "[Keep]\n");
  EXPECT_FALSE(ini.Load(dir.file("missing.ini")));
  EXPECT_EQ(section_names(ini), (std::vector<std::string>{"Keep"}));

  std::ofstream(dir.file("empty.ini")).close();
  EXPECT_TRUE(ini.Load(dir.file("empty.ini")));
  EXPECT_TRUE(ini.GetSections().empty());

  ini.SetKeyValue("S", "k", "v");
  EXPECT_TRUE(ini.Save(dir.file("out.ini")));
  EXPECT_EQ(read_file(dir.file("out.ini")), "[S]\nk=v\n");
  EXPECT_FALSE(ini.Save(dir.file("no/such/dir/out.ini")));
}

TEST(IniDocument, SaveReportsAFailedWrite) {
  CIniFileA ini;
  ini.SetKeyValue("S", "k", std::string(1 << 16, 'v'));
  // /dev/full accepts the open and fails every write.
  EXPECT_FALSE(ini.Save(std::string("/dev/full")));
}

TEST(IniDocumentWide, DropsCommentsAndEndsSectionsWithEmptyLine) {
  CIniFileW ini;
  std::wistringstream in(L"; top\n[A]\n; c\n\nx = 1\n[b]\n");
  in >> ini;
  EXPECT_EQ(ini.GetKeyValue(L"a", L"X"), L" 1");
  EXPECT_EQ(ini.GetSection(L"A")->GetKeys().size(), 1u);
  std::wostringstream out;
  out << ini;
  EXPECT_EQ(out.str(), L"[A]\nx= 1\n\n[b]\n\n");
  std::wistringstream again(out.str());
  CIniFileW reread;
  again >> reread;
  std::wostringstream out2;
  out2 << reread;
  EXPECT_EQ(out2.str(), out.str());

  TempDir dir;
  const std::wstring path = str_to_wstr(dir.file("w.ini"));
  EXPECT_TRUE(ini.Save(path));
  CIniFileW fromFile;
  EXPECT_TRUE(fromFile.Load(path));
  EXPECT_EQ(fromFile.GetKeyValue(L"A", L"x"), L" 1");
}

TEST(IniDocumentWide, WidthConversionsOfAscii) {
  EXPECT_EQ(wstr_to_str(L"abc/1.ini"), "abc/1.ini");
  EXPECT_EQ(str_to_wstr("abc/1.ini"), L"abc/1.ini");
}

TEST(IniTrim, InPlaceRuns) {
  std::string s = " \tab \t";
  RTrim(s, " \t");
  EXPECT_EQ(s, " \tab");
  LTrim(s, " \t");
  EXPECT_EQ(s, "ab");
  std::string all = "   ";
  Trim(all, " ");
  EXPECT_EQ(all, "");
  std::wstring w = L"xxaxx";
  Trim(w, L"x");
  EXPECT_EQ(w, L"a");
}

/*
 * Answers typed reads and writes for one INI file by forwarding them to a document held in memory
 * and converting text on the way. Typed reads all go through getValue, so trimming and the
 * treatment of empty values are settled in one place before a default or a number conversion
 * applies. Overloads taking const char* wrap their arguments and call the std::string forms.
 * Writes change memory only; Save puts them on disk under the path last given to load, so load has
 * to run before Save.
 */
#include "utils/ini.h"

#include <cstdlib>

#include "lib_base/services.h"
#include "utils/string.h"

namespace utils {
namespace ini {

namespace {

// strtol in base 10, narrowed to its low 32 bits.
int to_int(const std::string& text) {
  // strtol stops at the first character that is no digit: "12abc" gives 12 and "abc" gives 0.
  // Where long has 64 bits, the narrowing turns "4294967295" into -1.
  return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(std::strtol(text.c_str(), nullptr, 10))));
}

}  // namespace

IniFile::IniFile() : m_ini(new CIniFileA) {}

// The result of load is dropped here; code that must react to a failed load can default-construct
// and call load itself.
IniFile::IniFile(const std::string& path) : m_ini(new CIniFileA) { load(path); }

// Sections and keys die with the document, so pointers obtained through document() must not
// outlive this object.
IniFile::~IniFile() { delete m_ini; }

bool IniFile::load(const std::string& path) {
  // Stored before the read, so a later Save targets this path even when the load fails.
  m_path = path;
  // Passing false for merge replaces the earlier content; a file that cannot be opened leaves that
  // content in place.
  bool ok = m_ini->Load(path, false);
  if (!ok) msprintf("[ERROR] Error on load ini file %s\n", path.c_str());
  return ok;
}

bool IniFile::Save() { return m_ini->Save(m_path); }

bool IniFile::existSection(const std::string& section) const { return m_ini->GetSection(section) != nullptr; }
bool IniFile::existSection(const char* section) const { return existSection(std::string(section)); }
bool IniFile::verifySection(const std::string& section) const { return existSection(section); }

// Tests presence, not content: a key stored as "k=" exists here, yet the getters with a default
// treat it as missing.
bool IniFile::existKey(const std::string& section, const std::string& key) const {
  const CIniFileA::CIniSectionA* sec = m_ini->GetSection(section);
  return sec != nullptr && sec->GetKey(key) != nullptr;
}
bool IniFile::existKey(const char* section, const char* key) const {
  return existKey(std::string(section), std::string(key));
}
bool IniFile::existKey(const std::string& section, const char* key) const { return existKey(section, std::string(key)); }

// A missing section and a missing key both come back from GetKeyValue as an empty string, so
// callers need no null checks.
std::string IniFile::getValue(const std::string& section, const std::string& key) const {
  return utils::string::trim(m_ini->GetKeyValue(section, key));
}

// The test runs on the trimmed value, so a value made only of spaces also yields def.
std::string IniFile::getStringValue(const std::string& section, const std::string& key, const std::string& def) const {
  std::string value = getValue(section, key);
  return value.empty() ? def : value;
}
std::string IniFile::getStringValue(const char* section, const char* key, const char* def) const {
  return getStringValue(std::string(section), std::string(key), std::string(def));
}
std::string IniFile::getStringValue(const char* section, const std::string& key, const std::string& def) const {
  return getStringValue(std::string(section), key, def);
}
std::string IniFile::getStringValue(const std::string& section, const std::string& key) const {
  return getValue(section, key);
}
std::string IniFile::getStringValue(const char* section, const std::string& key) const {
  return getValue(std::string(section), key);
}
std::string IniFile::getStringValue(const std::string& section, const char* key) const {
  return getValue(section, std::string(key));
}

// The default covers empty values only. " 42 " gives 42, while "abc" is not empty and therefore
// gives 0, not def.
int IniFile::getIntegerValue(const std::string& section, const std::string& key, int def) const {
  std::string value = getValue(section, key);
  return value.empty() ? def : to_int(value);
}
int IniFile::getIntegerValue(const char* section, const char* key, int def) const {
  return getIntegerValue(std::string(section), std::string(key), def);
}
// With 0 as the default, a missing key and a stored "0" look the same to the caller.
int IniFile::getIntegerValue(const std::string& section, std::string key) const {
  return getIntegerValue(section, key, 0);
}

// Words are not recognised: "2" is true, but "true" has no leading digits, converts to 0 and reads
// as false.
bool IniFile::getBooleanValue(const std::string& section, const std::string& key, bool def) const {
  std::string value = getValue(section, key);
  return value.empty() ? def : to_int(value) != 0;
}
bool IniFile::getBooleanValue(const char* section, const char* key, bool def) const {
  return getBooleanValue(std::string(section), std::string(key), def);
}
bool IniFile::getBooleanValue(const char* section, const std::string& key, bool def) const {
  return getBooleanValue(std::string(section), key, def);
}
bool IniFile::getBooleanValue(const std::string& section, const char* key, bool def) const {
  return getBooleanValue(section, std::string(key), def);
}

// getValue trims only the outer ends: " a, b " is split as "a, b", and the space before b
// survives.
std::vector<std::string> IniFile::getStringListValue(const std::string& section, std::string key) const {
  std::string value = getValue(section, key);
  if (value.empty()) return {};
  return utils::string::split(value, std::string(","));
}

// An unknown section gives an empty list. Duplicate keys appear once per entry, and a kept blank
// line appears as an empty name.
std::vector<std::string> IniFile::getKeys(const std::string& section, bool lowerCase) const {
  std::vector<std::string> names;
  const CIniFileA::CIniSectionA* sec = m_ini->GetSection(section);
  if (sec == nullptr) return names;
  for (const auto* key : sec->GetKeys()) {
    names.push_back(key->GetKeyName());
    // Lowers the copy just added, so the document keeps its own spelling.
    if (lowerCase) utils::string::to_lower(names.back());
  }
  return names;
}

// Commented-out headers are listed too, under their full line text such as ";[Old]".
std::vector<std::string> IniFile::getSections() const {
  std::vector<std::string> names;
  for (const auto* sec : m_ini->GetSections()) names.push_back(sec->GetSectionName());
  return names;
}

// A missing section or key is created; with duplicates, the first match is changed.
void IniFile::SetValue(const std::string& section, const std::string& key, const std::string& value) {
  m_ini->SetKeyValue(section, key, value);
}
void IniFile::SetValue(const char* section, const char* key, const char* value) {
  SetValue(std::string(section), std::string(key), std::string(value));
}
void IniFile::SetValue(const char* section, const char* key, const std::string& value) {
  SetValue(std::string(section), std::string(key), value);
}

void IniFile::setIntegerValue(const std::string& section, const char* key, int value) {
  SetValue(section, std::string(key), std::to_string(value));
}
void IniFile::setIntegerValue(const char* section, const char* key, int value) {
  setIntegerValue(std::string(section), key, value);
}

// Takes out the first key of that name, so a later duplicate becomes the one that lookups find. A
// missing section is not created, unlike in SetValue.
void IniFile::removeKey(const std::string& section, const char* key) {
  CIniFileA::CIniSectionA* sec = m_ini->GetSection(section);
  if (sec != nullptr) sec->RemoveKey(std::string(key));
}
void IniFile::removeKey(const char* section, const char* key) { removeKey(std::string(section), key); }

}  // namespace ini
}  // namespace utils

// Typed access to one INI file: strings, integers, booleans and string lists
// with defaults, over a CIniFileA document. Values are trimmed of spaces (tabs
// stay); an empty value counts as missing; numbers and booleans are read with
// strtol in base 10, a boolean being true when its number is non-zero.
#pragma once

#include <string>
#include <vector>

#include "utils/inifile.h"

namespace utils {
namespace ini {

class IniFile {
 public:
  IniFile();
  // Loads at once; a failed load leaves an empty document (and is reported).
  explicit IniFile(const std::string& path);
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // Remembers the path, then reads the file; prints an error line and returns
  // false when it cannot be opened.
  bool load(const std::string& path);
  // Writes the document to the remembered path.
  bool Save();

  // The document itself, for walking whole sections.
  CIniFileA* document() { return m_ini; }
  const CIniFileA* document() const { return m_ini; }

  bool existSection(const std::string& section) const;
  bool existSection(const char* section) const;
  bool verifySection(const std::string& section) const;
  bool existKey(const std::string& section, const std::string& key) const;
  bool existKey(const char* section, const char* key) const;
  bool existKey(const std::string& section, const char* key) const;

  // The stored value trimmed of spaces; empty when missing.
  std::string getValue(const std::string& section, const std::string& key) const;

  std::string getStringValue(const std::string& section, const std::string& key, const std::string& def) const;
  std::string getStringValue(const char* section, const char* key, const char* def) const;
  std::string getStringValue(const char* section, const std::string& key, const std::string& def) const;
  std::string getStringValue(const std::string& section, const std::string& key) const;
  std::string getStringValue(const char* section, const std::string& key) const;
  std::string getStringValue(const std::string& section, const char* key) const;

  int getIntegerValue(const std::string& section, const std::string& key, int def) const;
  int getIntegerValue(const char* section, const char* key, int def) const;
  int getIntegerValue(const std::string& section, std::string key) const;

  bool getBooleanValue(const std::string& section, const std::string& key, bool def) const;
  bool getBooleanValue(const char* section, const char* key, bool def) const;
  bool getBooleanValue(const char* section, const std::string& key, bool def) const;
  bool getBooleanValue(const std::string& section, const char* key, bool def) const;

  // The value split at every ","; pieces are not trimmed.
  std::vector<std::string> getStringListValue(const std::string& section, std::string key) const;
  // Key names in file order, comment lines included.
  std::vector<std::string> getKeys(const std::string& section, bool lowerCase) const;
  std::vector<std::string> getSections() const;

  void SetValue(const std::string& section, const std::string& key, const std::string& value);
  void SetValue(const char* section, const char* key, const char* value);
  void SetValue(const char* section, const char* key, const std::string& value);
  void setIntegerValue(const std::string& section, const char* key, int value);
  void setIntegerValue(const char* section, const char* key, int value);
  void removeKey(const std::string& section, const char* key);
  void removeKey(const char* section, const char* key);

 private:
  CIniFileA* m_ini;
  std::string m_path;
};

}  // namespace ini
}  // namespace utils

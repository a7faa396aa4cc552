// The in-memory INI document: ordered sections, each with ordered keys, read
// from and written back to text with comments and blank lines kept in place.
// Nothing is merged: duplicates are stored and saved, and every lookup returns
// the first entry of a name (compared without regard to case).
//
// CIniFileA works on narrow strings (the configuration file); CIniFileW is its
// wide-character twin, which keeps no comments and writes an empty line after
// every section.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace utils {
namespace ini_detail {

template <typename C>
class CIniFileT {
 public:
  using string_t = std::basic_string<C>;
  using istream_t = std::basic_istream<C>;
  using ostream_t = std::basic_ostream<C>;

  class CIniSection {
   public:
    class CIniKey {
     public:
      CIniKey(CIniSection* owner, const string_t& name, bool comment);
      ~CIniKey() = default;
      CIniKey(const CIniKey&) = delete;
      CIniKey& operator=(const CIniKey&) = delete;

      string_t GetKeyName() const { return m_name; }
      string_t GetValue() const { return m_value; }
      void SetValue(const string_t& value) { m_value = value; }
      // False when the section holds a key of that name (this one included);
      // otherwise renames the key and moves it to the end of its section.
      bool SetKeyName(string_t name);
      bool IsComment() const { return m_comment; }

     private:
      friend class CIniSection;
      friend class CIniFileT;
      CIniSection* m_owner;
      string_t m_name;
      string_t m_value;
      bool m_comment;
    };
    using CIniKeyA = CIniKey;
    using CIniKeyW = CIniKey;
    using KeyIndex = typename std::vector<CIniKey*>::iterator;
    using KeyConstIndex = typename std::vector<CIniKey*>::const_iterator;

    CIniSection(CIniFileT* owner, const string_t& name, bool comment);
    ~CIniSection();
    CIniSection(const CIniSection&) = delete;
    CIniSection& operator=(const CIniSection&) = delete;

    string_t GetSectionName() const { return m_name; }
    bool IsComment() const { return m_comment; }
    const std::vector<CIniKey*>& GetKeys() const { return m_keys; }
    // Name trimmed of spaces and tabs; the first key of that name, or null.
    CIniKey* GetKey(string_t name) const;
    // The first key's value, or an empty string.
    string_t GetKeyValue(string_t name) const;
    // Appends a new key (name trimmed) with an empty value; never looks for an
    // existing one.
    CIniKey* AddKey(string_t name, bool comment);
    // The first key of that name gets the value; the key is appended when missing.
    void SetKeyValue(string_t name, const string_t& value);
    void RemoveKey(string_t name);
    void RemoveKey(CIniKey* key);
    void RemoveAllKeys();
    // False when the document holds a section of that name (this one
    // included); otherwise renames the section and moves it to the end.
    bool SetSectionName(string_t name);

    // Untrimmed scans behind GetKey; positions are valid until the next change.
    KeyIndex _find_key(const string_t& name);
    KeyConstIndex _find_key(const string_t& name) const;

   private:
    friend class CIniKey;
    friend class CIniFileT;
    CIniFileT* m_owner;
    string_t m_name;
    std::vector<CIniKey*> m_keys;
    bool m_comment;
  };
  using CIniSectionA = CIniSection;
  using CIniSectionW = CIniSection;
  using SecIndex = typename std::vector<CIniSection*>::iterator;
  using SecConstIndex = typename std::vector<CIniSection*>::const_iterator;

  // Selects merge mode for operator>>: what is read is appended.
  class CIniMerge {
   public:
    explicit CIniMerge(CIniFileT& ini) : m_ini(ini) {}
    CIniFileT& m_ini;
  };
  using CIniMergeA = CIniMerge;
  using CIniMergeW = CIniMerge;

  // The only line end the document writes.
  static const C* const LF;

  CIniFileT() = default;
  ~CIniFileT();
  CIniFileT(const CIniFileT&) = delete;
  CIniFileT& operator=(const CIniFileT&) = delete;

  const std::vector<CIniSection*>& GetSections() const { return m_sections; }
  // Name trimmed of spaces and tabs; the first section of that name, or null.
  CIniSection* GetSection(string_t name) const;
  // The value of the key as stored, or an empty string.
  string_t GetKeyValue(const string_t& section, const string_t& key) const;
  // Finds or creates the section and the key, then stores the value unchanged.
  void SetKeyValue(const string_t& section, const string_t& key, const string_t& value);
  // Appends a new section (name trimmed); never looks for an existing one.
  CIniSection* AddSection(string_t name, bool comment);
  void RemoveSection(string_t name);
  void RemoveSection(CIniSection* section);
  void RemoveAllSections();
  bool RenameSection(const string_t& oldName, const string_t& newName);
  bool RenameKey(const string_t& section, const string_t& oldName, const string_t& newName);

  // Reads a stream; without merge the document is emptied first.
  void Load(istream_t& input, bool merge = false);
  // False, with the document untouched, when the file cannot be opened.
  bool Load(const string_t& path, bool merge = false);
  void Save(ostream_t& output) const;
  // False when the file cannot be created, or a write or the close fails.
  bool Save(const string_t& path) const;

  SecIndex _find_sec(const string_t& name);
  SecConstIndex _find_sec(const string_t& name) const;

 private:
  std::vector<CIniSection*> m_sections;
};

extern template class CIniFileT<char>;
extern template class CIniFileT<wchar_t>;

// operator>> loads without merge (with merge through CIniMerge); operator<< saves.
template <typename C>
std::basic_istream<C>& operator>>(std::basic_istream<C>& input, CIniFileT<C>& ini) {
  ini.Load(input, false);
  return input;
}
template <typename C>
std::basic_istream<C>& operator>>(std::basic_istream<C>& input, typename CIniFileT<C>::CIniMerge merge) {
  merge.m_ini.Load(input, true);
  return input;
}
template <typename C>
std::basic_ostream<C>& operator<<(std::basic_ostream<C>& output, const CIniFileT<C>& ini) {
  ini.Save(output);
  return output;
}

}  // namespace ini_detail
}  // namespace utils

using CIniFileA = utils::ini_detail::CIniFileT<char>;
using CIniFileW = utils::ini_detail::CIniFileT<wchar_t>;

// In-place trimming of the leading and/or trailing run of characters from `set`.
void RTrim(std::string& text, const std::string& set);
void LTrim(std::string& text, const std::string& set);
void Trim(std::string& text, const std::string& set);
void RTrim(std::wstring& text, const std::wstring& set);
void LTrim(std::wstring& text, const std::wstring& set);
void Trim(std::wstring& text, const std::wstring& set);

// Width conversions under the current locale: the result has exactly as many
// bytes (characters) as the argument has characters (bytes); what the
// conversion does not fill stays zero.
std::string wstr_to_str(const std::wstring& text);
std::wstring str_to_wstr(const std::string& text);


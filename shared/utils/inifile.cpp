/*
 * Parses INI text into sections and keys, edits them and writes them back, with one template
 * serving narrow and wide characters. Load appends an entry for each line it keeps without looking
 * for duplicates, and Save walks the same vectors, which is how file order survives. The document
 * owns its sections and each section its keys through raw pointers, so a pointer handed out dies
 * when its entry is removed or the document is reloaded without merge. Names are trimmed when
 * stored and when looked up, and the linear scans depend on both.
 */
#include "utils/inifile.h"

#include <strings.h>
#include <wchar.h>

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <istream>
#include <ostream>
#include <utility>

namespace {

// Cuts after the last character outside the set: for "ab  " that is index 1, so erasing starts at
// 2. With no such character the whole text goes.
template <typename S>
void rtrim(S& text, const S& set) {
  auto end = text.find_last_not_of(set);
  text.erase(end == S::npos ? 0 : end + 1);
}

// For " \tx" the first character to keep is at index 2, so two are erased. When none is found, min
// turns npos into the size and the text is emptied.
template <typename S>
void ltrim(S& text, const S& set) {
  text.erase(0, std::min(text.find_first_not_of(set), text.size()));
}

// What differs between the narrow document and its wide twin.
template <typename C>
struct IniText;

// Comments and blank lines are kept here as entries whose name is the whole line, which lets Save
// reproduce them.
template <>
struct IniText<char> {
  static constexpr const char* kBlanks = " \t";
  static constexpr const char* kLF = "\n";
  static constexpr const char* kLineEnds = "\n\r";
  static constexpr const char* kAllBlanks = " \t\r\n";
  static constexpr bool kKeepComments = true;
  static constexpr bool kBlankAfterSection = false;
  static bool same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }
  static std::string narrow(const std::string& path) { return path; }
};

// Load drops blank lines for this width while Save adds one after each section, so repeated load
// and save cycles do not pile up empty lines.
template <>
struct IniText<wchar_t> {
  static constexpr const wchar_t* kBlanks = L" \t";
  static constexpr const wchar_t* kLF = L"\n";
  static constexpr const wchar_t* kLineEnds = L"\n\r";
  static constexpr const wchar_t* kAllBlanks = L" \t\r\n";
  static constexpr bool kKeepComments = false;
  static constexpr bool kBlankAfterSection = true;
  static bool same(const std::wstring& a, const std::wstring& b) { return wcscasecmp(a.c_str(), b.c_str()) == 0; }
  static std::string narrow(const std::wstring& path) { return wstr_to_str(path); }
};

// Removes spaces and tabs, not line ends; Load strips those separately.
template <typename S>
S trimmed(S text) {
  using C = typename S::value_type;
  const S blanks = IniText<C>::kBlanks;
  rtrim(text, blanks);
  ltrim(text, blanks);
  return text;
}

// A renamed entry leaves its place and goes to the end of its list; a name
// already taken (the entry's own included) renames nothing.
template <typename E, typename S>
bool move_renamed(std::vector<E*>& list, E* entry, S& storedName, S name, bool taken) {
  // The caller computes taken before the name changes. Since the lookup ignores case, a rename
  // that alters only upper or lower case is refused as well.
  if (taken) return false;
  // Found by pointer, not by name, because duplicates may share a name. Erasing drops only the
  // pointer; the entry itself lives on and is appended again below.
  list.erase(std::find(list.begin(), list.end(), entry));
  storedName = std::move(name);
  list.push_back(entry);
  return true;
}

}  // namespace

void RTrim(std::string& text, const std::string& set) { rtrim(text, set); }
void LTrim(std::string& text, const std::string& set) { ltrim(text, set); }
// The right end goes first, so the erase on the left has fewer characters to shift.
void Trim(std::string& text, const std::string& set) {
  rtrim(text, set);
  ltrim(text, set);
}
void RTrim(std::wstring& text, const std::wstring& set) { rtrim(text, set); }
void LTrim(std::wstring& text, const std::wstring& set) { ltrim(text, set); }
void Trim(std::wstring& text, const std::wstring& set) {
  rtrim(text, set);
  ltrim(text, set);
}

// The output is sized up front and its size limits the conversion, so nothing is written past the
// end. Plain ASCII fills it exactly: L"ab" gives two bytes.
std::string wstr_to_str(const std::wstring& text) {
  std::string out(text.size(), '\0');
  const wchar_t* src = text.c_str();
  std::mbstate_t state{};
  // Restartable form: no hidden shared state between threads.
  std::wcsrtombs(out.data(), &src, out.size(), &state);
  return out;
}

// Under a UTF-8 locale a two-byte character becomes one wide character and leaves one zero at the
// end, so size() can exceed the visible length.
std::wstring str_to_wstr(const std::string& text) {
  std::wstring out(text.size(), L'\0');
  const char* src = text.c_str();
  std::mbstate_t state{};
  std::mbsrtowcs(out.data(), &src, out.size(), &state);
  return out;
}

namespace utils {
namespace ini_detail {

template <typename C>
const C* const CIniFileT<C>::LF = IniText<C>::kLF;

// --- Key ---------------------------------------------------------------------------

template <typename C>
CIniFileT<C>::CIniSection::CIniKey::CIniKey(CIniSection* owner, const string_t& name, bool comment)
    : m_owner(owner), m_name(name), m_comment(comment) {}

// The new name is trimmed before the lookup because stored names are trimmed; otherwise " Port"
// would not be seen to clash with "Port".
template <typename C>
bool CIniFileT<C>::CIniSection::CIniKey::SetKeyName(string_t name) {
  name = trimmed(std::move(name));
  const bool taken = m_owner->_find_key(name) != m_owner->m_keys.end();
  return move_renamed(m_owner->m_keys, this, m_name, std::move(name), taken);
}

// --- Section -----------------------------------------------------------------------

template <typename C>
CIniFileT<C>::CIniSection::CIniSection(CIniFileT* owner, const string_t& name, bool comment)
    : m_owner(owner), m_name(name), m_comment(comment) {}

template <typename C>
CIniFileT<C>::CIniSection::~CIniSection() {
  RemoveAllKeys();
}

// Runs the const scan and converts its position into a mutable iterator by offset: a match at
// index 2 becomes begin() + 2, and no match becomes end(). Without as_const the call would pick
// this overload again and recurse forever.
template <typename C>
typename CIniFileT<C>::CIniSection::KeyIndex CIniFileT<C>::CIniSection::_find_key(const string_t& name) {
  return m_keys.begin() + (std::as_const(*this)._find_key(name) - m_keys.cbegin());
}

// Expects a name that is already trimmed. Comment entries take part in the scan, so in the narrow
// document an empty name matches a kept blank line.
template <typename C>
typename CIniFileT<C>::CIniSection::KeyConstIndex CIniFileT<C>::CIniSection::_find_key(const string_t& name) const {
  return std::find_if(m_keys.begin(), m_keys.end(), [&](const CIniKey* k) { return IniText<C>::same(k->m_name, name); });
}

template <typename C>
typename CIniFileT<C>::CIniSection::CIniKey* CIniFileT<C>::CIniSection::GetKey(string_t name) const {
  auto it = _find_key(trimmed(std::move(name)));
  return it == m_keys.end() ? nullptr : *it;
}

// Missing keys and keys with an empty value give the same result; use GetKey to tell them apart.
template <typename C>
typename CIniFileT<C>::string_t CIniFileT<C>::CIniSection::GetKeyValue(string_t name) const {
  const CIniKey* key = GetKey(std::move(name));
  return key != nullptr ? key->m_value : string_t();
}

// The section owns the new key. Later additions may move the vector's storage, but that holds
// pointers, so the returned key stays put until it is removed.
template <typename C>
typename CIniFileT<C>::CIniSection::CIniKey* CIniFileT<C>::CIniSection::AddKey(string_t name, bool comment) {
  auto* key = new CIniKey(this, trimmed(std::move(name)), comment);
  m_keys.push_back(key);
  return key;
}

// GetKey receives a copy of the name, not a moved one, because AddKey may still need it. Later
// duplicates keep their old values.
template <typename C>
void CIniFileT<C>::CIniSection::SetKeyValue(string_t name, const string_t& value) {
  CIniKey* key = GetKey(name);
  if (key == nullptr) key = AddKey(name, false);
  key->SetValue(value);
}

// Only the first match goes; an unknown name changes nothing.
template <typename C>
void CIniFileT<C>::CIniSection::RemoveKey(string_t name) {
  auto it = _find_key(trimmed(std::move(name)));
  if (it == m_keys.end()) return;
  delete *it;
  m_keys.erase(it);
}

// Passes the name by value, so the text used for the search stays alive while the key that held it
// is deleted.
template <typename C>
void CIniFileT<C>::CIniSection::RemoveKey(CIniKey* key) {
  if (key != nullptr) RemoveKey(key->m_name);
}

template <typename C>
void CIniFileT<C>::CIniSection::RemoveAllKeys() {
  for (CIniKey* k : m_keys) delete k;
  m_keys.clear();
}

// Follows the same rules as SetKeyName, applied to the document's list; the keys stay attached to
// the section while it moves to the end.
template <typename C>
bool CIniFileT<C>::CIniSection::SetSectionName(string_t name) {
  name = trimmed(std::move(name));
  const bool taken = m_owner->_find_sec(name) != m_owner->m_sections.end();
  return move_renamed(m_owner->m_sections, this, m_name, std::move(name), taken);
}

// --- Document ----------------------------------------------------------------------

template <typename C>
CIniFileT<C>::~CIniFileT() {
  RemoveAllSections();
}

// Same offset conversion as in the section's _find_key, with as_const again preventing
// self-recursion.
template <typename C>
typename CIniFileT<C>::SecIndex CIniFileT<C>::_find_sec(const string_t& name) {
  return m_sections.begin() + (std::as_const(*this)._find_sec(name) - m_sections.cbegin());
}

template <typename C>
typename CIniFileT<C>::SecConstIndex CIniFileT<C>::_find_sec(const string_t& name) const {
  return std::find_if(m_sections.begin(), m_sections.end(),
                      [&](const CIniSection* s) { return IniText<C>::same(s->m_name, name); });
}

// A commented-out header is stored under its whole line, so "Old" does not find the section opened
// by ";[Old]".
template <typename C>
typename CIniFileT<C>::CIniSection* CIniFileT<C>::GetSection(string_t name) const {
  auto it = _find_sec(trimmed(std::move(name)));
  return it == m_sections.end() ? nullptr : *it;
}

// Only the first section of that name is searched; a key held solely by a later duplicate section
// yields an empty string.
template <typename C>
typename CIniFileT<C>::string_t CIniFileT<C>::GetKeyValue(const string_t& section, const string_t& key) const {
  const CIniSection* sec = GetSection(section);
  return sec != nullptr ? sec->GetKeyValue(key) : string_t();
}

// A newly created section lands at the end of the document, and so at the end of the saved file.
template <typename C>
void CIniFileT<C>::SetKeyValue(const string_t& section, const string_t& key, const string_t& value) {
  CIniSection* sec = GetSection(section);
  if (sec == nullptr) sec = AddSection(section, false);
  sec->SetKeyValue(key, value);
}

// Trimming applies to header names as well: "[ Main ]" is stored as "Main" and saved as "[Main]".
template <typename C>
typename CIniFileT<C>::CIniSection* CIniFileT<C>::AddSection(string_t name, bool comment) {
  auto* sec = new CIniSection(this, trimmed(std::move(name)), comment);
  m_sections.push_back(sec);
  return sec;
}

// Deleting the section also deletes its keys through its destructor, so pointers to them end here
// too.
template <typename C>
void CIniFileT<C>::RemoveSection(string_t name) {
  auto it = _find_sec(trimmed(std::move(name)));
  if (it == m_sections.end()) return;
  delete *it;
  m_sections.erase(it);
}

template <typename C>
void CIniFileT<C>::RemoveSection(CIniSection* section) {
  if (section != nullptr) RemoveSection(section->m_name);
}

template <typename C>
void CIniFileT<C>::RemoveAllSections() {
  for (CIniSection* s : m_sections) delete s;
  m_sections.clear();
}

// False covers two cases: no section has the old name, or the new name is already in use.
template <typename C>
bool CIniFileT<C>::RenameSection(const string_t& oldName, const string_t& newName) {
  CIniSection* sec = GetSection(oldName);
  return sec != nullptr && sec->SetSectionName(newName);
}

template <typename C>
bool CIniFileT<C>::RenameKey(const string_t& section, const string_t& oldName, const string_t& newName) {
  CIniSection* sec = GetSection(section);
  if (sec == nullptr) return false;
  typename CIniSection::CIniKey* key = sec->GetKey(oldName);
  return key != nullptr && key->SetKeyName(newName);
}

// Works line by line, with current as the section that receives keys. It starts as null even when
// merging, so lines before the first header are dropped and never join an existing section. A
// header naming a known section still opens a second one.
template <typename C>
void CIniFileT<C>::Load(istream_t& input, bool merge) {
  using T = IniText<C>;
  const string_t blanks = T::kBlanks;
  const string_t lineEnds = T::kLineEnds;
  const string_t allBlanks = T::kAllBlanks;
  if (!merge) RemoveAllSections();
  CIniSection* current = nullptr;
  string_t line;
  while (std::getline(input, line, static_cast<C>('\n'))) {
    ltrim(line, blanks);
    // getline removes only the line feed; in a file with CRLF line ends the carriage return is
    // still there and is cut here.
    rtrim(line, lineEnds);
    if (line.empty()) {
      // A blank line is kept as a nameless comment key; before the first section there is nothing
      // to attach it to.
      if (T::kKeepComments && current != nullptr) current->AddKey(string_t(), true);
      continue;
    }
    // Position of the last character that is no blank or line end.
    const size_t last = line.find_last_not_of(allBlanks);
    const bool closes = line[last] == static_cast<C>(']');
    // For "[Main] " the last character that counts is at index 5, so four characters from index 1
    // give "Main". "[A]=b" ends in b, is no header and falls through to the key rule.
    if (line[0] == static_cast<C>('[') && closes) {
      // The name lies between the opening and the closing bracket.
      current = AddSection(line.substr(1, last > 0 ? last - 1 : 0), false);
      continue;
    }
    // A semicolon starts a comment only at the beginning of a line; in "a=b ; c" it stays part of
    // the value.
    if (line[0] == static_cast<C>(';')) {
      if (!T::kKeepComments) continue;
      // Keys below a commented-out header go to its own section instead of mixing with the live
      // one above. The test is loose: "; see [1]" qualifies too.
      if (closes && line.find(static_cast<C>('[')) != string_t::npos) {
        // A commented-out header opens a comment section of its own.
        current = AddSection(line, true);
      } else if (current != nullptr) {
        current->AddKey(line, true);
      }
      continue;
    }
    const size_t eq = line.find(static_cast<C>('='));
    // The first "=" splits the line, so "url=a=b" has the name "url" and the value "a=b". A line
    // starting with "=" has no name and is skipped.
    if (eq != string_t::npos && eq > 0 && current != nullptr) {
      // AddKey trims the name, but the value is stored as written: "k = v" becomes "k" with " v".
      current->AddKey(line.substr(0, eq), false)->SetValue(line.substr(eq + 1));
    }
    // Any other line is dropped.
  }
}

template <typename C>
bool CIniFileT<C>::Load(const string_t& path, bool merge) {
  std::basic_ifstream<C> in(IniText<C>::narrow(path).c_str(), std::ios::in | std::ios::binary);
  // Checked before the stream overload can empty the document.
  if (!in.is_open()) return false;
  Load(in, merge);
  return true;
}

// Comment entries are written as their name alone, because that name already holds the full line
// with its semicolon and any brackets.
template <typename C>
void CIniFileT<C>::Save(ostream_t& output) const {
  const C lf = static_cast<C>('\n');
  for (const CIniSection* sec : m_sections) {
    if (sec->m_comment) {
      output << sec->m_name;
    } else {
      output << static_cast<C>('[') << sec->m_name << static_cast<C>(']');
    }
    output << LF;
    for (const auto* key : sec->m_keys) {
      if (key->m_comment) {
        output << key->m_name;
      } else {
        output << key->m_name << static_cast<C>('=') << key->m_value;
      }
      output << lf;
    }
    if (IniText<C>::kBlankAfterSection) output << lf;
  }
}

template <typename C>
bool CIniFileT<C>::Save(const string_t& path) const {
  // Opening truncates the file, so its former content is gone before the first section is written.
  std::basic_ofstream<C> out(IniText<C>::narrow(path).c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  Save(out);
  // close flushes what is still buffered and records a failure in the stream state. Left to the
  // destructor, that failure could no longer reach the return value.
  out.close();
  // A full disk or a failed close must not pass for a saved configuration.
  return !out.fail();
}

// The member bodies live in this source, so each character type needs an instantiation here,
// matching the extern declarations. A further type would also need its own IniText.
template class CIniFileT<char>;
template class CIniFileT<wchar_t>;

}  // namespace ini_detail
}  // namespace utils

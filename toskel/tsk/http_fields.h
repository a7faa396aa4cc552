// Named fields of an HTTP message (headers, query and form fields) and the
// cookies of a request. Field names are compared without regard to case;
// a name that occurs again adds a value to the field already there.
#pragma once

#include <cstdint>
#include <map>
#include <memory_resource>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Tessaro {

// The characters of a token (a method, a field name, a bare parameter value),
// as a table: every byte of a request's head is looked up.
struct TokenChars {
  bool is[256] = {};
  constexpr TokenChars() {
    for (int c = 0; c < 256; ++c) is[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p) is[static_cast<unsigned char>(*p)] = true;
  }
};
inline constexpr TokenChars kTokenChars;

inline bool isTokenChar(unsigned char c) { return kTokenChars.is[c]; }

// Takes a Host value, host[:port], apart: a bracketed address (brackets
// kept) or a registered name, then an optional colon and digits; false when
// it is no such text. An empty host passes only when it is not required (a
// request may send one; a URL this server writes may not hold one).
bool splitHostPort(std::string_view value, bool hostRequired, std::string_view* host, std::string_view* port);
inline bool isHostAndPort(std::string_view value, bool hostRequired) {
  return splitHostPort(value, hostRequired, nullptr, nullptr);
}
// A field's value without the blanks around it.
std::string_view trimBlanks(std::string_view value);

// The field being collected while the parser delivers it in pieces.
struct HTTP_Current_Field_s {
  std::string name;
  std::string value;
  bool nameComplete = false;

  void clear() {
    name.clear();
    value.clear();
    nameComplete = false;
  }
};

class HTTP_Field_Value_s : public std::vector<std::string> {
 public:
  virtual ~HTTP_Field_Value_s() {}
};

class HTTP_Field_s {
 public:
  HTTP_Field_s(std::string k, std::string n) : key(std::move(k)), name(std::move(n)) {}
  virtual ~HTTP_Field_s() {}

  // The values joined; a ";" goes between two values unless the first is
  // empty or already ends with one.
  std::string valuesStr() const;
  const std::string& firstValue() const { return values.front(); }

  std::string key;   // the name in lower case
  std::string name;  // the name as it first arrived
  HTTP_Field_Value_s values;  // never empty
};

// Field names compared as keys: ASCII letters without regard to case.
struct HTTP_Key_Less {
  using is_transparent = void;
  // Comparisons made, counted into the owner's figure.
  uint64_t* counted = nullptr;
  bool operator()(std::string_view a, std::string_view b) const;
};

class HTTP_Fields_s {
 public:
  HTTP_Fields_s() = default;
  virtual ~HTTP_Fields_s();
  HTTP_Fields_s(const HTTP_Fields_s&) = delete;
  HTTP_Fields_s& operator=(const HTTP_Fields_s&) = delete;

  void add(const HTTP_Current_Field_s& field) { add(field.name.c_str(), field.value.c_str()); }
  void add(const char* name, const char* value);
  HTTP_Field_s* find(const char* name) const;
  // Deletes every field; the list stays, empty.
  void clear();

  size_t size() const { return m_fields.size(); }
  bool empty() const { return m_fields.empty(); }
  HTTP_Field_s* at(size_t i) const { return i < m_fields.size() ? m_fields[i] : nullptr; }
  // A walk over the fields: first() puts the cursor on the first field,
  // next() moves on; both give null past the end.
  HTTP_Field_s* first() {
    m_cursor = 0;
    return at(0);
  }
  HTTP_Field_s* next() { return at(++m_cursor); }
  HTTP_Field_s* current() const { return at(m_cursor); }
  // Keys compared by the lookups since the last clear().
  uint64_t keysCompared() const { return m_keysCompared; }

  // Up to this many fields a lookup walks them; from then on the index
  // answers, so that a head of thousands of distinct names costs a few key
  // comparisons per name rather than one per field before it.
  static constexpr size_t kIndexFrom = 16;

 private:
  std::vector<HTTP_Field_s*> m_fields;
  mutable uint64_t m_keysCompared = 0;
  // The index's nodes come in blocks from here and go back all at once.
  std::pmr::monotonic_buffer_resource m_indexNodes;
  // The fields by key (views of their own key), once there are kIndexFrom.
  std::pmr::map<std::string_view, HTTP_Field_s*, HTTP_Key_Less> m_index{HTTP_Key_Less{&m_keysCompared},
                                                                        &m_indexNodes};
  // Fields of earlier requests, reused with their storage by the next ones.
  std::vector<HTTP_Field_s*> m_spare;
  size_t m_cursor = 0;
};

// One cookie; same-site 0 Lax (also when not given), 1 Strict, 2 None.
struct HTTP_Cookie_s {
  std::string name;
  std::string value;
  std::string expires;
  std::string domain;
  int32_t maxAge = 0;
  std::string path;
  int32_t sameSite = 0;
  bool secure = false;
  bool httpOnly = false;

  // The cookie as a Set-Cookie value.
  std::string valueStr() const;
};

class HTTP_Cookies_s {
 public:
  HTTP_Cookies_s() = default;
  virtual ~HTTP_Cookies_s();
  HTTP_Cookies_s(const HTTP_Cookies_s&) = delete;
  HTTP_Cookies_s& operator=(const HTTP_Cookies_s&) = delete;

  // Adds the cookies of the Cookie header values; "" or the error text.
  // Cookies made before an error stay in the list.
  std::string parse(const std::vector<std::string>& headerValues);
  // Deletes every cookie under the write lock.
  void clear();

  size_t size() const;
  // A copy of the i-th cookie (empty cookie when out of range).
  HTTP_Cookie_s get(size_t i) const;

 private:
  std::string parseLocked(const std::vector<std::string>& headerValues);
  void clearLocked();

  mutable std::shared_mutex m_lock;
  std::vector<HTTP_Cookie_s*> m_cookies;
};

// Lower case of the ASCII letters only: names, methods and paths compare the
// same whatever locale the host process set.
inline unsigned char asciiLowerChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}
inline void asciiLowerInPlace(std::string& s) {
  for (char& c : s) c = static_cast<char>(asciiLowerChar(c));
}
inline std::string asciiLower(std::string s) {
  asciiLowerInPlace(s);
  return s;
}
// The lookup key of a field: its name in lower case.
inline std::string httpLowerKey(const char* name) { return asciiLower(name); }

}  // namespace Tessaro

/*
 * Takes Host values apart and keeps the fields and cookies of a message in lists that own their
 * elements. Fields stand in the order their names first came; lookups walk that list while it is
 * short and go through an ordered index once it has reached kIndexFrom, so both paths must agree
 * on which names are equal. Clearing the fields puts objects aside for the next message, so a
 * field pointer kept across a clear may later show another field. The cookie list sits behind a
 * shared lock that the public methods take and the Locked helpers expect to be held already.
 */
#include "tsk/http_fields.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>

namespace Tessaro {

// Moves i behind the host, then accepts either the end of the text or a colon with digits. The
// colon may stand alone: "a:" gives host "a" and an empty port. The results are views into v,
// written only on success.
bool splitHostPort(std::string_view v, bool hostRequired, std::string_view* host, std::string_view* port) {
  size_t i = 0;
  if (!v.empty() && v[0] == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    // Only the characters between the brackets are checked, not the form of the address; "[]" gets
    // through here and is left to the hostRequired test.
    for (size_t k = 1; k < close; ++k)
      if (!std::isxdigit(static_cast<unsigned char>(v[k])) && v[k] != ':' && v[k] != '.') return false;
    i = close + 1;
  } else {
    for (; i < v.size() && v[i] != ':'; ++i) {
      const unsigned char c = static_cast<unsigned char>(v[i]);
      // strchr also finds the terminating NUL of its list, so a NUL byte has to be refused before
      // the call.
      if (!std::isalnum(c) && (c == 0 || std::strchr("-._~%!$&'()*+,;=", c) == nullptr)) return false;
    }
  }
  if (hostRequired && (i == 0 || (i == 2 && v[0] == '['))) return false;
  const size_t hostEnd = i;
  if (i < v.size()) {
    if (v[i] != ':') return false;
    for (++i; i < v.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(v[i]))) return false;
  }
  if (host != nullptr) *host = v.substr(0, hostEnd);
  if (port != nullptr) *port = hostEnd < v.size() ? v.substr(hostEnd + 1) : std::string_view();
  return true;
}

std::string_view trimBlanks(std::string_view v) {
  const size_t first = v.find_first_not_of(" \t");
  // Once a first non-blank exists, a last one does too, so the subtraction cannot meet npos.
  return first == std::string_view::npos ? std::string_view() : v.substr(first, v.find_last_not_of(" \t") - first + 1);
}

std::string HTTP_Field_s::valuesStr() const {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      const std::string& before = values[i - 1];
      if (!before.empty() && before.back() != ';') out += ';';
    }
    out += values[i];
  }
  return out;
}

HTTP_Fields_s::~HTTP_Fields_s() {
  // clear() moves fields into m_spare, so the spare ones can be deleted only after it.
  clear();
  for (HTTP_Field_s* f : m_spare) delete f;
}

namespace {

// The order of two names as keys: byte by byte with letters in lower case,
// a name before the longer ones it begins.
int compareKeys(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = asciiLowerChar(a[i]), y = asciiLowerChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

}  // namespace

bool HTTP_Key_Less::operator()(std::string_view a, std::string_view b) const {
  if (counted != nullptr) ++*counted;
  return compareKeys(a, b) < 0;
}

void HTTP_Fields_s::clear() {
  constexpr size_t kMaxSpare = 64;
  for (HTTP_Field_s* f : m_fields) {
    if (m_spare.size() < kMaxSpare) m_spare.push_back(f);
    else delete f;
  }
  m_fields.clear();
  // The map's nodes lie in m_indexNodes, so the map must be emptied before that memory is
  // released.
  m_index.clear();
  m_indexNodes.release();
  m_cursor = 0;
  m_keysCompared = 0;
}

void HTTP_Fields_s::add(const char* name, const char* value) {
  // With the index, one walk down it finds the name or where it goes.
  auto at = m_index.end();
  HTTP_Field_s* same = nullptr;
  if (!m_index.empty()) {
    const std::string_view wanted(name);
    at = m_index.lower_bound(wanted);
    // lower_bound gives the first key not below the wanted one; it is the same name when the
    // wanted one is not below it either. Otherwise the position serves as the hint for the
    // insertion further down.
    if (at != m_index.end() && !m_index.key_comp()(wanted, at->first)) same = at->second;
  } else {
    same = find(name);
  }
  if (same != nullptr) {
    same->values.emplace_back(value);
    return;
  }
  HTTP_Field_s* f;
  if (m_spare.empty()) {
    f = new HTTP_Field_s(httpLowerKey(name), name);
    f->values.emplace_back(value);
  } else {
    // A kept field takes the new name and value into the storage it has.
    f = m_spare.back();
    m_spare.pop_back();
    f->name.assign(name);
    f->key.assign(name);
    asciiLowerInPlace(f->key);
    // Drops the further values of the earlier use but keeps the first string and its storage.
    f->values.resize(1);
    f->values[0].assign(value);
  }
  m_fields.push_back(f);
  if (!m_index.empty()) {
    // The index holds a view of f->key, so the key must be final by now and must not change while
    // the field is indexed.
    m_index.emplace_hint(at, f->key, f);
  } else if (m_fields.size() == kIndexFrom) {
    // The 16th distinct name builds the index for all 16 fields, the new one included; from the
    // 17th on, the branch above adds one at a time.
    for (HTTP_Field_s* each : m_fields) m_index.emplace(each->key, each);
  }
}

HTTP_Field_s* HTTP_Fields_s::find(const char* name) const {
  if (name == nullptr) return nullptr;
  // Keys are stored in lower case; the name is compared without a copy.
  const std::string_view wanted(name);
  if (!m_index.empty()) {
    const auto it = m_index.find(wanted);
    return it != m_index.end() ? it->second : nullptr;
  }
  for (HTTP_Field_s* f : m_fields) {
    ++m_keysCompared;
    if (f->key.size() == wanted.size() && compareKeys(f->key, wanted) == 0) return f;
  }
  return nullptr;
}

// Attributes at their default are left out: no Max-Age for 0, no SameSite for 0. Name "id", value
// "7", path "/" and secure give "id=7;Secure;Path=/".
std::string HTTP_Cookie_s::valueStr() const {
  std::string out = name + "=" + value;
  if (!expires.empty()) out += ";Expires=" + expires;
  if (!domain.empty()) out += ";Domain=" + domain;
  if (secure) out += ";Secure";
  if (!path.empty()) out += ";Path=" + path;
  if (maxAge != 0) out += ";Max-Age=" + std::to_string(maxAge);
  if (sameSite == 1) out += ";SameSite=Strict";
  if (sameSite == 2) out += ";SameSite=None";
  if (httpOnly) out += ";HttpOnly";
  return out;
}

namespace {

std::string trimmed(const std::string& s, size_t b, size_t e) {
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

const char kDirective[] = "invalid cookie directive, ";

}  // namespace

HTTP_Cookies_s::~HTTP_Cookies_s() {
  std::unique_lock<std::shared_mutex> g(m_lock);
  clearLocked();
}

void HTTP_Cookies_s::clearLocked() {
  for (HTTP_Cookie_s* c : m_cookies) delete c;
  m_cookies.clear();
}

void HTTP_Cookies_s::clear() {
  std::unique_lock<std::shared_mutex> g(m_lock);
  clearLocked();
}

size_t HTTP_Cookies_s::size() const {
  std::shared_lock<std::shared_mutex> g(m_lock);
  return m_cookies.size();
}

HTTP_Cookie_s HTTP_Cookies_s::get(size_t i) const {
  std::shared_lock<std::shared_mutex> g(m_lock);
  return i < m_cookies.size() ? *m_cookies[i] : HTTP_Cookie_s();
}

// Holds the write lock for the whole parse and turns a standard exception into an error text, so a
// caller has just the returned string to test.
std::string HTTP_Cookies_s::parse(const std::vector<std::string>& headerValues) {
  std::unique_lock<std::shared_mutex> g(m_lock);
  try {
    return parseLocked(headerValues);
  } catch (const std::exception& e) {
    std::cerr << "Exception caught: " << e.what() << std::endl;
    return std::string("Exception occurred: ") + e.what();
  }
}

// Each header value makes one cookie that takes the first pair and every attribute, wherever it
// stands; further pairs become cookies of their own. "a=1; Path=/x; b=2; Secure" gives a=1 with
// the path and secure set, and a plain b=2.
std::string HTTP_Cookies_s::parseLocked(const std::vector<std::string>& headerValues) {
  for (const std::string& header : headerValues) {
    HTTP_Cookie_s* own = new HTTP_Cookie_s();
    // Listed before it is filled, so an early return or an exception from a later step leaves it
    // owned by the list.
    m_cookies.push_back(own);
    size_t start = 0;
    while (start <= header.size()) {
      size_t end = header.find(';', start);
      if (end == std::string::npos) end = header.size();
      const std::string token = trimmed(header, start, end);
      start = end + 1;
      if (token.empty()) continue;
      // The first "=" splits, so "t=a=b" is name "t" with value "a=b".
      const size_t eq = token.find('=');
      if (eq == std::string::npos) {
        if (same(token, "Secure"))
          own->secure = true;
        else if (same(token, "HttpOnly"))
          own->httpOnly = true;
        else
          return "invalid cookie directive : " + token;
        continue;
      }
      const std::string key = trimmed(token, 0, eq);
      const std::string value = trimmed(token, eq + 1, token.size());
      if (same(key, "Expires")) {
        own->expires = value;
      } else if (same(key, "Path")) {
        own->path = value;
      } else if (same(key, "Domain")) {
        own->domain = value;
      } else if (same(key, "Max-Age")) {
        for (char c : value)
          if (c < '0' || c > '9') return std::string(kDirective) + "Max-Age" + ", the value must be numeric integer: " + value;
        // std::stoi refuses a number beyond 32 bits with an exception (caught by parse).
        const int age = value.empty() ? 0 : std::stoi(value);
        // An empty value passes the digit loop, counts as 0 and is refused here like a written 0.
        if (age == 0)
          return std::string(kDirective) + "Max-Age" + ", the value must be numeric integer greater zero: " + value;
        own->maxAge = age;
      } else if (same(key, "SameSite")) {
        if (same(value, "Lax"))
          own->sameSite = 0;
        else if (same(value, "Strict"))
          own->sameSite = 1;
        else if (same(value, "None"))
          own->sameSite = 2;
        else
          return std::string(kDirective) + "SameSite" + ", value: " + value;
      } else if (own->name.empty()) {
        own->name = key;
        own->value = value;
      } else {
        HTTP_Cookie_s* extra = new HTTP_Cookie_s();
        extra->name = key;
        extra->value = value;
        m_cookies.push_back(extra);
      }
    }
  }
  return std::string();
}

}  // namespace Tessaro

/*
 * Turns numbers, raw bytes, times and IPv4 endpoints into text, opens and configures sockets, and
 * trims, splits and compares strings. The number formatters share one digit routine and pad
 * through expandLeft, and the binary ones share one hexadecimal appender. Formatters that write
 * into a caller's string or buffer return that same object, so calls can be nested, and several
 * by-value overloads are thin wrappers around them. No state is kept here between calls.
 */
#include "tsk/util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include "tsk/lin_util.h"

namespace Tessaro {
namespace tsk_util {

std::string& expandLeft(std::string& text, size_t width, char fill) {
  if (text.size() < width) text.insert(0, width - text.size(), fill);
  return text;
}

std::string& expandRight(std::string& text, size_t width, char fill) {
  if (text.size() < width) text.append(width - text.size(), fill);
  return text;
}

static std::string digits(uint64_t v) {
  // The largest 64-bit value has 20 digits, so 24 bytes hold it with its NUL.
  char buf[24];
  snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  return buf;
}

std::string& toString(int32_t value, std::string& out, int width, char fill) {
  // Widen before negating so that the smallest value keeps its digits.
  int64_t v = value;
  out = v < 0 ? "-" + digits(static_cast<uint64_t>(-v)) : digits(static_cast<uint64_t>(v));
  // A negative width counts as 0; cast directly to size_t it would become a huge padding length.
  return expandLeft(out, width > 0 ? static_cast<size_t>(width) : 0, fill);
}

std::string toString(int32_t value, int width, char fill) {
  std::string s;
  return toString(value, s, width, fill);
}

std::string toString(uint64_t value, int width, char fill) {
  std::string s = digits(value);
  return expandLeft(s, width > 0 ? static_cast<size_t>(width) : 0, fill);
}

std::string convToString(uint64_t value) { return digits(value); }

std::string& toHexString(uint32_t value, std::string& out, bool lowerCase, int width, char fill) {
  char buf[16];
  snprintf(buf, sizeof buf, lowerCase ? "%x" : "%X", value);
  out = buf;
  return expandLeft(out, width > 0 ? static_cast<size_t>(width) : 0, fill);
}

std::string toHexString(uint32_t value, bool lowerCase, int width, char fill) {
  std::string s;
  return toHexString(value, s, lowerCase, width, fill);
}

static const char kHex[] = "0123456789ABCDEF";

// Reading through unsigned char keeps both table indexes within 0 to 15; byte 0xAF gives "AF".
static void appendHex(std::string& out, const unsigned char* p, int count) {
  for (int i = 0; i < count; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
}

std::string formatBinToHexString(const void* bytes, int count) {
  std::string s;
  if (bytes == nullptr || count <= 0) return s;
  s.reserve(static_cast<size_t>(count) * 2);
  appendHex(s, static_cast<const unsigned char*>(bytes), count);
  return s;
}

// Appends eight digits to what text already holds, which lets uuidFormatted build its groups in
// one string. Exactly four bytes must be readable.
std::string& c4_to_hex(std::string& text, const void* fourBytes) {
  appendHex(text, static_cast<const unsigned char*>(fourBytes), 4);
  return text;
}

// Gives 37 characters: four groups of eight digits, three dashes and the brackets. Bytes are taken
// in memory order, so 00 11 22 33 at the front prints as "[00112233-".
std::string uuidFormatted(const void* sixteenBytes) {
  const unsigned char* p = static_cast<const unsigned char*>(sixteenBytes);
  std::string s = "[";
  for (int g = 0; g < 4; ++g) {
    if (g > 0) s += '-';
    c4_to_hex(s, p + 4 * g);
  }
  s += ']';
  return s;
}

std::string uuidFormatted(const std::string& bytes, bool) {
  // A shorter string is filled up with zero bytes and a longer one is cut at 16, so the pointer
  // overload can read its full sixteen.
  unsigned char b[16] = {};
  memcpy(b, bytes.data(), bytes.size() < 16 ? bytes.size() : 16);
  return uuidFormatted(b);
}

char* formatDate(char* buffer, time_t seconds) {
  tm t{};
  localtime_r(&seconds, &t);
  // tm counts months from 0 and years from 1900, hence the two additions. The size 11 covers
  // "dd/mm/yyyy" and its NUL.
  snprintf(buffer, 11, "%02d/%02d/%04d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
  return buffer;
}

char* formatTime(char* buffer, time_t seconds) {
  tm t{};
  localtime_r(&seconds, &t);
  snprintf(buffer, 9, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return buffer;
}

int getLocalEndpoint(int socket, sockaddr_in& endpoint) {
  // Clearing first means that a failed query leaves an all-zero endpoint, which formatEndpoint
  // relies on as it does not look at the result.
  memset(&endpoint, 0, sizeof endpoint);
  socklen_t len = sizeof endpoint;
  return getsockname(socket, reinterpret_cast<sockaddr*>(&endpoint), &len);
}

int getRemoteEndpoint(int socket, sockaddr_in& endpoint) {
  memset(&endpoint, 0, sizeof endpoint);
  socklen_t len = sizeof endpoint;
  return getpeername(socket, reinterpret_cast<sockaddr*>(&endpoint), &len);
}

char* formatTCPEndpoint(char* buffer, const sockaddr_in& endpoint) {
  // The address is stored in network order, so its bytes in memory are already the dotted parts
  // from left to right; only the port needs converting.
  const unsigned char* a = reinterpret_cast<const unsigned char*>(&endpoint.sin_addr.s_addr);
  snprintf(buffer, 22, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], static_cast<unsigned>(ntohs(endpoint.sin_port)));
  return buffer;
}

std::string formatTCPEndpoint(const sockaddr_in& endpoint) {
  char buf[22];
  return formatTCPEndpoint(buf, endpoint);
}

static std::string& formatEndpoint(std::string& out, int socket, int (*get)(int, sockaddr_in&)) {
  sockaddr_in ep;
  get(socket, ep);
  char buf[50] = {};
  out = formatTCPEndpoint(buf, ep);
  return out;
}

std::string& formatLocalEndpoint(std::string& out, int socket) { return formatEndpoint(out, socket, getLocalEndpoint); }

std::string& formatRemoteEndpoint(std::string& out, int socket) {
  return formatEndpoint(out, socket, getRemoteEndpoint);
}

// Returns the descriptor, which the caller then owns, or -1. Both error outputs are optional;
// error is reset to 0 at the start, while errorText is written only on failure.
int createSocket(int type, bool nonBlocking, int* error, std::string* errorText) {
  if (error != nullptr) *error = 0;
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) {
    if (error != nullptr) *error = getSystemError();
    if (errorText != nullptr) *errorText = "error creating socket";
    return -1;
  }
  // On this failure the descriptor is closed here, after the error has been fetched, so nothing is
  // left for the caller to release.
  if (nonBlocking && !makeSocketNonBlocking(&fd)) {
    if (error != nullptr) *error = getSystemError();
    if (errorText != nullptr) *errorText = "error making socket non-blocking";
    ::close(fd);
    return -1;
  }
  return fd;
}

// Resolves a name or dotted address, which may block on a name lookup. Only the first IPv4 result
// is used, and on failure endpoint stays zeroed.
bool createSocketAddress(const char* host, uint16_t port, sockaddr_in& endpoint, bool stream) {
  memset(&endpoint, 0, sizeof endpoint);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string service = convToString(port);
  if (getaddrinfo(host, service.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  endpoint.sin_family = a->sin_family;
  // getaddrinfo has already put the port in network order, so it is copied without htons.
  endpoint.sin_port = a->sin_port;
  endpoint.sin_addr = a->sin_addr;
  freeaddrinfo(res);
  return true;
}

// Lingering for zero seconds makes close drop unsent data and reset a TCP connection instead of
// ending it in the orderly way. The option takes effect at the later close, not here.
int setSocketForAbortiveClose(int socket) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  return setsockopt(socket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Only the sending direction ends: a TCP peer sees end of stream after the queued data, and this
// side can still receive.
int shutdownSocketForSend(int socket) { return shutdown(socket, SHUT_WR); }

void guiMilliSleep(int ms) { millisleep(ms); }

// Gives "host(address)" when the name resolves. A failed lookup still returns 0, with the bare
// host name in name and the reason in errorText, so the result alone tells only whether
// gethostname worked.
int getHostName(std::string& name, std::string& errorText) {
  char buf[100] = {};
  // The last byte is withheld from the call and stays zero, so a truncated name is still
  // terminated.
  int r = gethostname(buf, sizeof buf - 1);
  if (r != 0) {
    errorText = "gethostname error: " + toString(r);
    return r;
  }
  name = buf;
  hostent he{};
  hostent* res = nullptr;
  // The entries that he points to live in this block, so they must be used before the function
  // returns.
  char tmp[2048];
  int herr = 0;
  if (gethostbyname_r(buf, &he, tmp, sizeof tmp, &res, &herr) == 0 && res != nullptr && res->h_addr_list[0] != nullptr) {
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, res->h_addr_list[0], addr, sizeof addr);
    name += "(";
    name += addr;
    name += ")";
  } else {
    errorText = "gethostbyname error: " + toString(herr);
  }
  return 0;
}

// The cast is needed because isspace is undefined for negative char values other than EOF.
static bool isSpaceC(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string& ltrim(std::string& text) {
  size_t i = 0;
  while (i < text.size() && isSpaceC(text[i])) ++i;
  text.erase(0, i);
  return text;
}

std::string& rtrim(std::string& text) {
  size_t n = text.size();
  while (n > 0 && isSpaceC(text[n - 1])) --n;
  text.resize(n);
  return text;
}

// Trimming the right end first leaves fewer characters to move when the left end is erased.
std::string& trim(std::string& text) { return ltrim(rtrim(text)); }

// Collapses runs of blanks only; tabs and line breaks stay. A leading or trailing run shrinks to
// one blank rather than vanishing.
std::string& compress_spaces(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  text.swap(out);
  return text;
}

int strCmpNoCase(const std::string& a, const char* b) { return strCmpNoCase(a.c_str(), b); }
int strCmpNoCase(const char* a, const std::string& b) { return strCmpNoCase(a, b.c_str()); }
int strCmpNoCase(const std::string& a, const std::string& b) { return strCmpNoCase(a.c_str(), b.c_str()); }

std::string printMessageToRead(const void* bytes, int count) {
  std::string out;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (int i = 0; i < count; ++i) {
    unsigned char c = p[i];
    // A backslash is doubled so that it cannot be mistaken for the start of an escape written
    // below.
    if (c == '\\') {
      out += "\\\\";
    } else if (isprint(c) || c == '\t' || c == '\n' || c == '\r') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      // The escape is decimal, not octal: byte 200 becomes "\200" and byte 7 becomes "\007".
      snprintf(buf, sizeof buf, "\\%03d", c);
      out += buf;
    }
  }
  return out;
}

char* strtok(char* text, const char* delimiters) {
  if (text == nullptr) return nullptr;
  char* save = nullptr;
  return strtok_r(text, delimiters, &save);
}

void split(const std::string& text, char delimiter, std::list<std::string>& out, bool skipEmpty) {
  out.clear();
  std::istringstream in(text);
  std::string piece;
  // getline reports no empty piece after a final delimiter: "a,,b," gives "a", "" and "b", and an
  // empty text gives nothing. With skipEmpty the middle one goes too.
  while (std::getline(in, piece, delimiter)) {
    if (skipEmpty && piece.empty()) continue;
    out.push_back(piece);
  }
}

std::list<std::string> split(const std::string& text, char delimiter, bool skipEmpty) {
  std::list<std::string> out;
  split(text, delimiter, out, skipEmpty);
  return out;
}

char* makepath(const char* path, const char* extension) {
  if (path == nullptr || *path == '\0') return nullptr;
  std::list<std::string> pathPieces = split(path, '/', false);
  std::vector<std::string> pieces(pathPieces.begin(), pathPieces.end());
  if (pieces.empty()) return nullptr;
  std::vector<std::string> nameParts;
  {
    // Only the last path piece is split at dots, so dots in directory names are left alone.
    std::list<std::string> l = split(pieces.back(), '.', false);
    nameParts.assign(l.begin(), l.end());
  }
  std::string newName;
  if (nameParts.size() <= 1) {
    newName = pieces.back();
    if (extension != nullptr) newName += std::string(".") + extension;
  } else {
    // All but the last part are kept: "a/b.tar.gz" with "zip" becomes "a/b.tar.zip". A null
    // extension puts the old last part back.
    for (size_t i = 0; i + 1 < nameParts.size(); ++i) newName += nameParts[i] + ".";
    newName += extension != nullptr ? std::string(extension) : nameParts.back();
  }
  pieces.back() = newName;
  std::string result;
  for (size_t i = 0; i < pieces.size(); ++i) {
    result += pieces[i];
    // Slashes go only between pieces. A leading slash survives because split yields an empty first
    // piece for it, while a trailing one is dropped.
    if (i + 1 < pieces.size()) result += "/";
  }
  if (result.empty()) return nullptr;
  char* out = new char[result.size() + 1];
  memcpy(out, result.c_str(), result.size() + 1);
  return out;
}

}  // namespace tsk_util
}  // namespace Tessaro

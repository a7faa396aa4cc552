// Response side of the HTTP layer: the header builder, the body encoder
// with gzip, header-only replies and the HTML error page.
#include "tsk/http_response.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "tsk/context.h"
#include "tsk/http_fields.h"
#include "tsk/http_sites.h"
#include "tsk/http_status.h"
#include "tsk/log.h"
#include "tsk/lp_http.h"
#include "tsk/super_context.h"
#include "tsk/url_coding.h"

namespace Tessaro {

namespace {
// Spelled out because HTTP dates use the English names whatever locale the process has set.
const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The text with each control character as '_', for a log line or a quoted name.
std::string withoutControls(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return out;
}

}  // namespace

bool fitsHeaderLine(std::string_view text) {
  // The length is given because the set contains a NUL, at which a plain literal would end. Any of
  // the three could end the line early and let the rest of a value pass for another field.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

// Whether a field can be written; one that cannot is told to the log.
bool writable(std::string_view name, std::string_view value) {
  if (fitsHeaderLine(name) && fitsHeaderLine(value)) return true;
  TSK_LOG(W, "LPH", __LINE__) << "Header field left out, it holds CR, LF or NUL, name: "
                              << withoutControls(name.substr(0, 64)) << log_endl;
  return false;
}

}  // namespace

// Writes the whole line or nothing; false means the field was refused and out is unchanged.
bool appendHeaderLine(TSK_HTTP_MESSAGE& out, std::string_view name, std::string_view value) {
  if (!writable(name, value)) return false;
  const size_t n = name.size(), v = value.size();
  char line[256];
  // The 4 bytes are ": " and CR LF, so "Content-Type" with "text/html" takes 12 + 9 + 4 = 25. Name
  // and value of up to 252 bytes together go through the local buffer.
  if (n + v + 4 > sizeof line) {
    out.append(name.data(), n);
    out.append(": ", 2);
    out.append(value.data(), v);
    out.append("\r\n", 2);
    return true;
  }
  // Most lines are short: one append instead of four.
  std::memcpy(line, name.data(), n);
  std::memcpy(line + n, ": ", 2);
  std::memcpy(line + n + 2, value.data(), v);
  std::memcpy(line + n + 2 + v, "\r\n", 2);
  out.append(line, n + v + 4);
  return true;
}

// Uses the part after the last "/". "docs/report.pdf" gives filename=report.pdf when quoted is
// false; "docs/a b.txt" gets quotes in either case, because a blank is no token character. An
// empty name also ends up quoted, as "".
std::string attachmentDisposition(std::string_view path, bool quoted) {
  const size_t cut = path.rfind('/');
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  bool token = !name.empty(), ascii = true;
  for (const char c : name) {
    token = token && isTokenChar(static_cast<unsigned char>(c));
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  std::string value = "attachment; filename=";
  if (token && !quoted) return value + std::string(name);
  value += '"';
  for (const char c : withoutControls(name)) {
    if (c == '"' || c == '\\') value += '\\';
    // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores in the quoted name.
    value += static_cast<unsigned char>(c) < 0x80 ? c : '_';
  }
  value += '"';
  // Browsers take the name from filename* when it is there, the quoted one is
  // for the others (RFC 6266).
  if (!ascii) value += "; filename*=UTF-8''" + percentEncode(withoutControls(name), "!#$&+-.^_`|~");
  return value;
}

bool isBuilderField(const std::string& key) { return isBuilderName(key.data(), key.size()); }

// The length picks the one candidate it could match, so at most one comparison is made and name
// needs no terminating NUL. These are the fields the header builder writes itself;
// appendBodyFields() leaves out values under these names that come from elsewhere, which could
// contradict its own.
bool isBuilderName(const char* name, size_t length) {
  auto is = [name, length](const char* builder) { return strncasecmp(name, builder, length) == 0; };
  switch (length) {
    case 4: return is("date");
    case 6: return is("server");
    case 10: return is("connection");
    case 14: return is("content-length");
    case 17: return is("transfer-encoding");
    default: return false;
  }
}

void appendStatusLine(TSK_HTTP_MESSAGE& out, int status, const char* reason) {
  char digits[16];
  // to_chars writes no terminating NUL, so the length comes from the returned end.
  const char* end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  out.append("HTTP/1.1 ", 9);
  out.append(digits, static_cast<uint64_t>(end - digits));
  out.append(" ", 1);
  out.append(reason, std::strlen(reason));
  out.append("\r\n", 2);
}

// Formats in GMT; t = 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(time_t t) {
  struct tm g;
  gmtime_r(&t, &g);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7], g.tm_mday,
                kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return text;
}

std::string encodeForError(const std::string& text) {
  static const char kChars[] = "\"#%<>[\\]^`{|}~";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // strchr would match a NUL with the end of the list, hence the test before it. "%" is in the
    // list itself, so text that already looks escaped is escaped again: "%41" becomes "%2541", and
    // "<b>" becomes "%3Cb%3E".
    if (c != '\0' && std::strchr(kChars, c) != nullptr) {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(c));
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

std::string toBase64(const unsigned char* data, size_t length) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock adds:
  // 20 bytes need 4 * 7 + 1 = 29. The resize below then cuts the text to the 28 characters
  // reported.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(length));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The tag depends on the text alone, so equal text gives an equal tag. The 20-byte digest makes 28
// characters, 32 with the weak mark W/ and the quotes.
std::string makeETag(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "W/\"" + toBase64(digest, sizeof digest) + "\"";
}

// A null detail leaves the detailed part out, while an empty one still shows its heading.
// parms.charset follows "text/html" directly, so it has to bring its own separator.
std::string htmlErrorPage(const HTTP_Parms& parms, int status, const std::string* detail) {
  const HTTP_SD_s* entry = parms.status->get(status);
  const std::string& server = parms.serverName;
  std::string page =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
      "<meta http-equiv=\"Content-Type\" content=\"text/html" +
      parms.charset + "\"><title>" + server +
      "- Error report</title>"
      "<style type=\"text/css\"><!--"
      "BODY {font-family:Tahoma,Arial,sans-serif;color:blue;background-color:white;}"
      "H1 {font-size:22px;}H2 {font-size:16px;}H3 {font-size:14px;}b {font-size:14px;}P {font-size:12px;}"
      "HR {color : Blue;}"
      "--></style></head><body><h3>Server: " +
      server + "</h3><hr/><h1>HTTP Status: " + std::to_string(status) +
      "</h1><hr/><b>description: </b>&nbsp;" + entry->description;
  if (detail != nullptr) page += "</h1><hr/><b>detailed message: </b>&nbsp;" + *detail;
  page += "<hr/></body></html>";
  return page;
}

namespace {

// Case-blind equality of a field name with a stored lower-case key.
bool sameName(const std::string& key, const char* name, size_t length) {
  return key.size() == length && strncasecmp(key.data(), name, length) == 0;
}

}  // namespace

// Looks through the caller's fields and the late ones gathered so far, so its answer depends on
// when makeHttpHeader() asks.
bool LP_HTTP::hasOutField(const char* name) const {
  if (m_outFields.find(name) != nullptr) return true;
  const size_t n = std::strlen(name);
  for (const LateField& f : m_lateFields)
    if (f.nameLength == n && strncasecmp(f.name, name, n) == 0) return true;
  return false;
}

// The entry refers to the caller's text, which must therefore stay alive and unchanged until
// appendBodyFields() has written it.
void LP_HTTP::addLateField(const char* name, const char* value) {
  m_lateFields.push_back(LateField{name, std::strlen(name), value});
}

// Appends a complete header to m_encoded: the status line and connection fields at once, the other
// fields gathered as late fields and written by appendBodyFields(), then the date and the blank
// line. The length is used only when the body is not chunked.
int LP_HTTP::makeHttpHeader(uint64_t length) {
  if (side == SIDE_CLIENT) return makeClientHttpHeader(length);
  // The builder's own fields are written with the caller's as if added to
  // them (a name already there takes one more value in its place), without
  // being added: they are the same for most answers.
  m_lateFields.clear();
  // With m_ownFieldsFirst a configured field is skipped when the caller set one of the same name;
  // without it both values are sent.
  for (const auto& h : m_parms->headers)
    if (!m_ownFieldsFirst || m_outFields.find(h.first.c_str()) == nullptr)
      addLateField(h.first.c_str(), h.second.c_str());
  // A status below 100 counts as not set and becomes 200.
  if (m_status < 100) m_status = 200;
  const char* reason = m_reason.empty() ? m_parms->status->get(m_status)->reason : m_reason.c_str();
  appendStatusLine(m_encoded, m_status, reason);
  // A caller's reason holds for one answer. It is cleared only now because the pointer used for
  // the status line may point into it.
  m_reason.clear();
  if (m_status != 101) {
    const std::string& server =
        m_site != nullptr && !m_site->serverName.empty() ? m_site->serverName : m_parms->serverName;
    appendHeaderLine(m_encoded, "Server", server.c_str());
  }
  // This must come before the Connection line is chosen. With keepAliveMax 3 and a count starting
  // at 0, the third header finds the limit reached and already announces the close.
  if (m_parms->keepAliveMax != 0) {
    ++m_requestsServed;
    if (m_requestsServed >= m_parms->keepAliveMax) m_outConnection = CONNECTION_NONE;
  }
  // The Connection line is written only for HTTP/1.1 and later minor versions of 1.
  if (m_parser.httpMajorVersion() == 1 && m_parser.httpMinorVersion() >= 1) {
    if (m_outConnection == CONNECTION_KEEP_ALIVE) {
      // Connections persist by default in HTTP/1.1, so keep-alive is mentioned only when there is
      // a limit to tell, as in "timeout=30, max=100".
      if (m_parms->keepAliveTimeout > 0 || m_parms->keepAliveMax != 0) {
        m_encoded.append("Connection: keep-alive\r\n", 24);
        std::string ka;
        if (m_parms->keepAliveTimeout > 0) ka = "timeout=" + std::to_string(m_parms->keepAliveTimeout);
        if (m_parms->keepAliveMax != 0) ka += (ka.empty() ? "" : ", ") + std::string("max=") + std::to_string(m_parms->keepAliveMax);
        appendHeaderLine(m_encoded, "Keep-Alive", ka.c_str());
      }
    } else if (m_outConnection == CONNECTION_NONE || m_outConnection == CONNECTION_CLOSE ||
               m_outConnection == CONNECTION_ERROR_SENT) {
      m_encoded.append("Connection: close\r\n", 19);
    } else if (m_outConnection == CONNECTION_UPGRADE) {
      m_encoded.append("Connection: upgrade\r\n", 21);
    }
  }
  // Checked after the configured headers were gathered, so an origin set there or by the caller
  // wins over m_cors. An answer made for one particular origin also varies by Origin; otherwise a
  // shared cache could hand it to a page of another origin.
  if (m_cors != nullptr && !hasOutField("Access-Control-Allow-Origin")) {
    addLateField("Access-Control-Allow-Origin", m_cors->origin.c_str());
    addLateField("Vary", m_cors->origin == "*" ? "Accept-Encoding" : "Origin, Accept-Encoding");
  } else {
    addLateField("Vary", "Accept-Encoding");
  }
  std::string hsts;  // lives until the fields are written
  // Sent only on a secure interface, since browsers ignore this field over plain HTTP. A max age
  // of 300 with subdomains gives "max-age=300; includeSubDomains".
  if ((lpInterface->secure || lpInterface->secure2) && m_site != nullptr && m_site->hsts) {
    hsts = "max-age=" + std::to_string(m_site->hstsMaxAge);
    if (m_site->includeSubDomains) hsts += "; includeSubDomains";
    addLateField("Strict-Transport-Security", hsts.c_str());
  }
  if (m_site != nullptr && !m_site->xFrameOptions.empty())
    addLateField("X-Frame-Options", m_site->xFrameOptions.c_str());
  if (m_parms->noIndex || (m_site != nullptr && m_site->noIndex)) addLateField("X-Robots-Tag", "noindex");

  // All late fields must be gathered by now; one added after this call would be cleared unwritten.
  appendBodyFields(length);
  m_lateFields.clear();
  // The date line changes once a second: each thread keeps its last one.
  thread_local time_t dateSecond = -1;
  thread_local std::string dateLine;
  const time_t now = time(nullptr);
  if (now != dateSecond) {
    dateLine = "Date: " + httpDate(now) + "\r\n";
    dateSecond = now;
  }
  m_encoded.append(dateLine.data(), dateLine.size());
  // The blank line ends the header: whatever is appended to m_encoded next counts as body.
  m_encoded.append("\r\n", 2);
  return 0;
}

void LP_HTTP::appendBodyFields(uint64_t length) {
  // A body is delimited either by this length or by chunks, so Content-Length and the
  // Transfer-Encoding line at the end exclude each other.
  if (m_chunk == CHUNK_NONE) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, static_cast<long long>(length)).ptr;
    m_encoded.append("Content-Length: ", 16);
    m_encoded.append(digits, static_cast<uint64_t>(end - digits));
    m_encoded.append("\r\n", 2);
  }
  const size_t cookies = m_outCookies.size();
  for (size_t i = 0; i < cookies; ++i) {
    const std::string v = m_outCookies.get(i).valueStr();
    // Each cookie gets a line of its own, as Set-Cookie values cannot be joined into one. The 20
    // covers the 13 bytes of name, colon and line end around the value.
    if (writable("Set-Cookie", v)) m_encoded.appendFormatted(v.size() + 20, "%s:%s\r\n", "Set-Cookie", v.c_str());
  }
  // Cookies belong to one header; left in the list they would be sent again with the next answer.
  if (cookies > 0) m_outCookies.clear();
  // Each field in the order its name first came, with all its values: the
  // caller's fields first, each followed by the builder's values of its name,
  // then the builder's other names.
  const size_t late = m_lateFields.size();
  for (size_t i = 0; i < m_outFields.size(); ++i) {
    const HTTP_Field_s* f = m_outFields.at(i);
    const bool builder = isBuilderField(f->key);  // left out with the values it is given later
    if (!builder)
      for (const std::string& v : f->values) appendHeaderLine(m_encoded, f->name, v);
    // A late value of the same name follows the caller's directly: a caller's "Vary: Cookie" is
    // followed by the builder's "Vary: Accept-Encoding" as a second line.
    for (size_t j = 0; j < late; ++j) {
      LateField& l = m_lateFields[j];
      if (l.name == nullptr || !sameName(f->key, l.name, l.nameLength)) continue;
      if (!builder) appendHeaderLine(m_encoded, f->name, l.value);
      l.name = nullptr;  // written
    }
  }
  for (size_t j = 0; j < late; ++j) {
    // A copy, because the inner loop starts at this very entry and sets its name to null, while
    // the name is still needed to find the later ones.
    const LateField first = m_lateFields[j];
    if (first.name == nullptr) continue;
    const bool builder = isBuilderName(first.name, first.nameLength);
    for (size_t k = j; k < late; ++k) {
      LateField& l = m_lateFields[k];
      if (l.name == nullptr || l.nameLength != first.nameLength || strncasecmp(l.name, first.name, l.nameLength) != 0)
        continue;
      if (!builder) appendHeaderLine(m_encoded, std::string_view(first.name, first.nameLength), l.value);
      l.name = nullptr;
    }
  }
  if (m_chunk != CHUNK_NONE) m_encoded.append("Transfer-Encoding: chunked\r\n", 28);
}

// Compresses the whole body in one go into m_deflated. False means the caller should send the
// original bytes, either because zlib failed to start or because the result did not fit.
bool LP_HTTP::compressBody(const char* data, uint64_t length) {
  z_stream z{};
  // 31 is the largest window, 15, plus 16, which makes zlib write a gzip header and trailer
  // instead of its own.
  int r = deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (r != Z_OK) {
    Super_Context::printMessage(true, __FILE__, __LINE__, 2, r, nullptr, 0, "deflateInit error: %d, message: %s", r,
                                z.msg != nullptr ? z.msg : "");
    return false;
  }
  // The output gets a buffer sized by the input, so a body that would grow beyond it runs out of
  // room instead of being sent larger.
  m_deflated.allocBuffer(length);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(length);
  z.next_out = reinterpret_cast<Bytef*>(m_deflated.data);
  z.avail_out = static_cast<uInt>(m_deflated.capacity);
  r = deflate(&z, Z_FINISH);
  // With Z_FINISH only Z_STREAM_END says that everything was written; Z_OK here means the output
  // buffer was full first.
  const bool done = r == Z_STREAM_END;
  m_deflated.size = done ? z.total_out : 0;
  deflateEnd(&z);
  return done;
}

// Builds the next bytes to send in m_encoded: the header if one is pending, then this piece of the
// body. Between calls m_headerPending, m_remaining and m_chunk tell how far the answer has come,
// so the pieces must be passed in order.
int LP_HTTP::encode(const char* data, uint64_t length) {
  m_encoded.reset();
  if (m_subProtocol == PROTOCOL_WEBSOCKET) return encodeWS(data, length);
  // An empty piece during a chunked answer marks its end.
  if (m_chunk == CHUNK_ON && length == 0) m_chunk = CHUNK_LAST;
  const char* body = data;
  uint64_t bodyLength = length;
  if (m_gzip == 1 && length > 0 && !isHead()) {
    // A body that already names its encoding is not compressed a second time.
    if (m_outFields.find("Content-Encoding") != nullptr) {
      m_gzip = 2;
    } else if (compressBody(data, length)) {
      // An incompressible body (larger once compressed) goes out as it is.
      m_outFields.add("Content-Encoding", "gzip");
      body = m_deflated.data;
      bodyLength = m_deflated.size;
    }
  } else if (length == 0) {
    m_gzip = 0;
  }
  // m_remaining is 0 for a body passed whole, otherwise the bytes still due. With 1000 due and a
  // first piece of 400, the header declares 1000 and 600 remain; a piece of 600 then brings it to
  // 0 and the next call starts a new header.
  const uint64_t declared = m_remaining == 0 ? bodyLength : m_remaining;
  if (m_headerPending) {
    const int e = makeHttpHeader(declared);
    if (e != 0) return e;
    m_headerPending = false;
  }
  m_remaining = declared > bodyLength ? declared - bodyLength : 0;
  if (m_chunk != CHUNK_NONE) {
    // An empty chunk must not be written here, since a chunk of size 0 ends the body for the
    // receiver.
    if (bodyLength > 0) {
      // The size is in hexadecimal: 300 bytes are announced as "12C". Sixteen digits, the line end
      // and a NUL make 19, within the 20 given.
      m_encoded.appendFormatted(20, "%llX\r\n", static_cast<unsigned long long>(bodyLength));
      m_encoded.append(body, bodyLength);
      m_encoded.append("\r\n", 2);
    }
    if (m_chunk == CHUNK_LAST) {
      // The closing chunk also resets the state, so the next call begins a new answer that is not
      // chunked unless asked for again.
      m_encoded.append("0\r\n\r\n", 5);
      m_headerPending = true;
      m_chunk = CHUNK_NONE;
    }
    return 0;
  }
  // A HEAD answer carries the header of the body, never the body.
  if (!isHead()) m_encoded.append(body, bodyLength);
  if (m_remaining == 0) m_headerPending = true;
  return 0;
}

int LP_HTTP::write(Message_t* message, const char* data, uint64_t length) {
  const long r = m_lps->HandleWrite(data, length, this);
  if (r == 0) {
    // Only a write that was accepted counts as in flight; a refused one goes to processError()
    // instead.
    ++m_writesInFlight;
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  Super_Context::printMessage(true, __FILE__, __LINE__, 3, r, nullptr, 0, "LP_HTTP::write, error: %d",
                              static_cast<int>(r));
  return processError(message, static_cast<int>(r));
}

// Sends the header from m_encoded and the body from a shared block without joining them. The owner
// is passed along with the body pointer so that the block can be held for as long as the write
// needs it.
int LP_HTTP::writeShared(Message_t* message, const std::shared_ptr<const void>& owner, const char* body,
                         uint64_t length) {
  const long r = m_lps->HandleWrite(m_encoded.data, m_encoded.size, owner, body, length, this);
  if (r == 0) {
    ++m_writesInFlight;
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  Super_Context::printMessage(true, __FILE__, __LINE__, 3, r, nullptr, 0, "LP_HTTP::write, error: %d",
                              static_cast<int>(r));
  return processError(message, static_cast<int>(r));
}

int LP_HTTP::writeHeaderOnly(Message_t* message) {
  m_encoded.reset();
  // Length 0 gives "Content-Length: 0" unless the answer is chunked.
  const int e = makeHttpHeader(0);
  if (e != 0) return Toskel::CONTEXT_EVALUATE_DONE;
  m_headerPending = true;
  const int r = write(message, m_encoded.data, m_encoded.size);
  m_encoded.allocBuffer(0);  // written (copied): the block goes back
  return r;
}

// Answers with an error page in place of whatever was being encoded and ends the connection with
// it. A null format means a page without a detailed message.
int LP_HTTP::writeHtmlErrorMessage(const char* source, int line, Message_t* message, int status, const char* format,
                                   ...) {
  m_status = status;
  // Makes the header builder write "Connection: close" for an HTTP/1.1 request.
  m_outConnection = CONNECTION_NONE;
  m_outFields.add("Content-Type", m_parms->contentTypes.get("html").c_str());
  const HTTP_SD_s* entry = m_parms->status->get(status);
  std::string detail;
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    // The text is formatted twice, first only to learn its length. That pass uses up its argument
    // list, so it works on a copy and the original stays good for the second.
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
      // One byte more for the NUL that vsnprintf writes, cut off again afterwards.
      detail.resize(static_cast<size_t>(n) + 1);
      std::vsnprintf(&detail[0], detail.size(), format, ap);
      detail.resize(static_cast<size_t>(n));
    }
    va_end(ap);
  }
  const std::string page = htmlErrorPage(*m_parms, status, format != nullptr ? &detail : nullptr);
  // A 404 is answered without an entry in the log.
  if (status != 404) {
    const std::string s = std::to_string(status);
    if (format != nullptr)
      Super_Context::printMessage(true, source, line, 3, status, nullptr, 0,
                                  "HTTP Status: %s, description: %s, detailed message: %s", s.c_str(),
                                  entry->description, detail.c_str());
    else
      Super_Context::printMessage(true, source, line, 3, status, nullptr, 0, "HTTP Status: %s, description: %s",
                                  s.c_str(), entry->description);
  }
  m_encoded.reset();
  // The page is complete and its size known, so it goes out with a Content-Length even if the
  // answer had been planned in chunks.
  m_chunk = CHUNK_NONE;
  if (makeHttpHeader(page.size()) != 0) return Toskel::CONTEXT_EVALUATE_DONE;
  m_headerPending = true;
  // A HEAD request gets the header of the page only.
  if (!isHead()) m_encoded.append(page.data(), page.size());
  m_inConnection = CONNECTION_ERROR_SENT;
  phase |= PHASE_PRIVATE;
  const int r = write(message, m_encoded.data, m_encoded.size);
  m_encoded.allocBuffer(0);  // written (copied): the block goes back
  return r;
}

// Replaces a gzip body by its plain content. Returns 0 when done, 1 for a stream that is broken or
// cut short, 2 when the content exceeds limit; on 1 and 2 the body stays as it came.
int LP_HTTP::uncompress(LPHP_BODY& body, uint64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return 1;
  std::string out;
  char chunk[65536];
  z.next_in = reinterpret_cast<Bytef*>(body.data);
  z.avail_in = static_cast<uInt>(body.size);
  int r = Z_OK;
  while (r == Z_OK) {
    // Never more than one byte past the limit is inflated.
    const uint64_t room = limit + 1 - out.size();
    const uInt take = room < sizeof chunk ? static_cast<uInt>(room) : static_cast<uInt>(sizeof chunk);
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = take;
    r = inflate(&z, Z_SYNC_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) break;
    out.append(chunk, take - z.avail_out);
    if (out.size() > limit) {
      inflateEnd(&z);
      return 2;
    }
    // The input is used up, output room is left and no end of stream was seen, so nothing more can
    // come.
    if (r == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      r = Z_DATA_ERROR;  // truncated stream
      break;
    }
  }
  inflateEnd(&z);
  if (r != Z_STREAM_END) {
    Super_Context::printMessage(true, __FILE__, __LINE__, 2, r, nullptr, 0, "inflate error: %d, message: %s", r,
                                "invalid gzip body");
    return 1;
  }
  // The compressed input lies in body itself, so its buffer may be replaced only now that
  // inflating is over.
  body.allocBuffer(out.size());
  body.append(out.data(), out.size());
  return 0;
}

}  // namespace Tessaro

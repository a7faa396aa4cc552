// Texts the HTTP layer's replies are made of: dates, entity tags, the
// escaped URL of an error page, and header lines written without formatting.
// The header builder itself is LP_HTTP::makeHttpHeader (http_response.cpp).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "tsk/lp_buffer.h"

namespace Tessaro {

// The IMF-fixdate of t ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(time_t t);
// A text safe to show inside an HTML error page: characters with a meaning in
// HTML or URLs become %XX.
std::string encodeForError(const std::string& text);
std::string toBase64(const unsigned char* data, size_t length);
// The weak entity tag of a text (its SHA-1 in Base64).
std::string makeETag(const std::string& text);
// Appends "name: value" and CR LF, each text up to its first NUL as a
// formatted "%s" would take it, without formatting.
void appendHeaderLine(TSK_HTTP_MESSAGE& out, const char* name, const char* value);
// "HTTP/1.1 <status> <reason>" and CR LF.
void appendStatusLine(TSK_HTTP_MESSAGE& out, int status, const char* reason);
// Fields a header builder writes itself, never from the caller's list (lower case).
bool isBuilderField(const std::string& key);
// The same for a name in any case.
bool isBuilderName(const char* name, size_t length);

}  // namespace Tessaro

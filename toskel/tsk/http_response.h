// Texts the HTTP layer's replies are made of: dates, entity tags, the
// escaped URL and the page of an error answer, and header lines written
// without formatting.
// The header builder itself is LP_HTTP::makeHttpHeader (http_response.cpp).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "tsk/lp_buffer.h"

namespace Tessaro {

class HTTP_Parms;

// The IMF-fixdate of t ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(time_t t);
// A text safe to show inside an HTML error page: characters with a meaning in
// HTML or URLs become %XX.
std::string encodeForError(const std::string& text);
std::string toBase64(const unsigned char* data, size_t length);
// The weak entity tag of a text (its SHA-1 in Base64).
std::string makeETag(const std::string& text);
// Whether a text can stand in a header line: no CR or LF, which would end the
// line and start one of the text's own, and no NUL.
bool fitsHeaderLine(std::string_view text);
// Appends "name: value" and CR LF, without formatting. A name or value that
// does not fit a header line is not written, whoever gave it: one line to the
// log, and false.
bool appendHeaderLine(TSK_HTTP_MESSAGE& out, std::string_view name, std::string_view value);
// The "Content-Disposition" value of a download of the file at path, named
// by what follows the path's last '/' (a backslash is part of a name):
// "attachment; filename=" and the name as it is when it is all token
// characters and quoting is not asked for, else the name quoted ('"' and '\'
// escaped, control characters and bytes above 0x7F as '_'); a name with
// bytes above 0x7F also gets "; filename*=UTF-8''" and its bytes
// percent-encoded.
std::string attachmentDisposition(std::string_view path, bool quoted);
// The HTML page of an error answer; detail, when given, is shown as the
// detailed message.
std::string htmlErrorPage(const HTTP_Parms& parms, int status, const std::string* detail);
// "HTTP/1.1 <status> <reason>" and CR LF.
void appendStatusLine(TSK_HTTP_MESSAGE& out, int status, const char* reason);
// Fields a header builder writes itself, never from the caller's list (lower case).
bool isBuilderField(const std::string& key);
// The same for a name in any case.
bool isBuilderName(const char* name, size_t length);

}  // namespace Tessaro

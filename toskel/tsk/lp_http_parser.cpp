/*
 * Turns the bytes of an HTTP connection into one message at a time: target, path, query and form
 * fields, header fields, body, and a status that tells how the parse ended. Input passes first
 * through checks made here (scanHead, then scanChunks) and then through http-parser, whose
 * callbacks fill the object that the parser's data pointer names. Both sides keep their state
 * between calls, so a message may be cut at any byte. Query, header and form fields are gathered
 * one after another in the same current field. A refusal is recorded in conclusion and the status
 * members, which parse leaves standing.
 */
#include "tsk/lp_http_parser.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "tsk/log.h"
#include "tsk/url_coding.h"
#include "utils/client_log.h"

namespace Tessaro {

// Looked up by number in setLocalStatus, so the order of the rows is part of their meaning: a row
// moved or inserted gives the codes after it another's text. The last row also serves an index
// outside 0 to 17.
const LP_HTTP_MESSAGE_STRING lp_http_message_string_tab[18] = {
    {"LPHP_OK", "success"},
    {"LPHP_MSG_INCOMPLETE", "the message is incomplete, missing more data"},
    {"LPHP_INVALID_HEADER_FIELD_NAME", "the size of the header field name must be between 1 and 256"},
    {"LPHP_QUERY_FIELD_NAME_SIZE_ZERO", "the field name in query string must be informed"},
    {"LPHP_QUERY_FIELD_NAME_INVALID_SIZE", "the size of the field name in query string, must be between 1 and 256"},
    {"LPHP_QUERY_FIELD_NAME_EMPTY_FRAGMENT", "invalid field name in query string, field with spaces in name"},
    {"LPHP_FUE_FIELD_NAME_SIZE_ZERO",
     "the field name in message body for application/x-www-form-urlencoded must be informed"},
    {"LPHP_FUE_FIELD_NAME_INVALID_SIZE",
     "the size of the field name in message body for application/x-www-form-urlencoded, must be between 1 and 256"},
    {"LPHP_FUE_FIELD_NAME_INCOMPLETE",
     "incomplete field name in message body for application/x-www-form-urlencoded, missing data"},
    {"LPHP_FUE_FIELD_NAME_EMPTY_FRAGMENT",
     "invalid field name in message body for application/x-www-form-urlencoded, field with spaces in name"},
    {"LPHP_INVALID_URL", "invalid url"},
    {"LPHP_URI_TOO_LONG", "the size of the URI is greater than is greater than max URI size"},
    {"LPHP_INVALID_DATA", "the data area can not be null and must have content"},
    {"LPHP_URL_EXCEEDED_ADM_SIZE", "the size of the URL is greater than max URL size"},
    {"LPHP_FLD_EXCEEDED_ADM_SIZE", "the size of the header is greater than max field size"},
    {"LPHP_VAL_EXCEEDED_ADM_SIZE", "header value exceeded max headers size"},
    {"LPHP_BODY_EXCEEDED_ADM_SIZE", "the size of the body is greater than max body size"},
    {"LPHP_UNKNOWN", "an unknown error occurred"},
};

// One table serves all parsers: the callbacks are static and find their object through p->data.
// The memset leaves the callbacks not named here null, which http-parser takes as not wanted.
const http_parser_settings LP_HTTP_PARSER::parse_settings = [] {
  http_parser_settings s;
  std::memset(&s, 0, sizeof(s));
  s.on_message_begin = &LP_HTTP_PARSER::on_message_begin;
  s.on_url = &LP_HTTP_PARSER::on_url;
  s.on_status = nullptr;
  s.on_header_field = &LP_HTTP_PARSER::on_header_field;
  s.on_header_value = &LP_HTTP_PARSER::on_header_value;
  s.on_headers_complete = &LP_HTTP_PARSER::on_headers_complete;
  s.on_body = &LP_HTTP_PARSER::on_body;
  s.on_message_complete = &LP_HTTP_PARSER::on_message_complete;
  return s;
}();

namespace {

// Bounds header names and form field names once their pieces are joined; query names are exempt.
constexpr size_t kMaxFieldName = 256;
// http-parser keeps URL offsets in 16 bits; a longer target cannot be split safely.
constexpr size_t kMaxSplittableUrl = 65535;

LP_HTTP_PARSER* self(http_parser* p) { return static_cast<LP_HTTP_PARSER*>(p->data); }

// Asked before the text of a field is quoted, so that this work is spent only when the trace is
// on.
bool traceFields() {
  return (log_tsk::level.load(std::memory_order_relaxed) & log_tsk::P) != 0 &&
         log_tsk::active.load(std::memory_order_relaxed);
}

}  // namespace

// HTTP_BOTH lets the first bytes decide whether requests or responses are read; http-parser then
// keeps to that kind until it is initialised again.
LP_HTTP_PARSER::LP_HTTP_PARSER()
    : statusName(lp_http_message_string_tab[0].name), statusDescription(lp_http_message_string_tab[0].description) {
  http_parser_init(&m_parser, HTTP_BOTH);
  m_parser.data = this;
  clear();
}

LP_HTTP_PARSER::~LP_HTTP_PARSER() { clear(); }

// Goes further than clear(): http-parser and the scan of the header section also start over.
// clear() must leave those alone, because on_message_begin calls it when scanHead has already
// walked the same input; resetting m_scan there would lose its place.
void LP_HTTP_PARSER::restart() {
  clear();
  http_parser_init(&m_parser, HTTP_BOTH);
  m_parser.data = this;
  m_scan = SCAN_START;
  m_lineBytes = 0;
  m_method = 0;
}

void LP_HTTP_PARSER::clear() {
  headers.clear();
  queryFields.clear();
  current.clear();
  // A large body's block goes back once its request is over.
  if (body.capacity > kKeptBodyBlock)
    body.allocBuffer(0);
  else
    body.reset();
  // Starting values for the next message. on_headers_complete replaces bodyLimit once the fields
  // are known, and calls bodyLimitOf before it reads formFields, so a choice made in that call
  // still counts.
  bodyLimit = maxBodySize;
  discardBody = false;
  formFields = true;
  m_form = false;
  m_fieldCount = 0;
  method = "";
  path.allocBuffer(0);
  url.allocBuffer(0);
  contentLength = 0;
  headersComplete = false;
  messageComplete = false;
  chunked = false;
  headerBytes = 0;
  bodyBytes = 0;
  m_chunkScan = CHUNKS_OFF;
}

// Also writes into http-parser's own structure. Setting its http_errno to HPE_OK is what lets the
// parser run again after on_message_complete stopped it, since http_parser_execute does nothing
// while an error is set.
void LP_HTTP_PARSER::setLocalStatus(CONCLUSION_CODE c, int index, unsigned short status, int parserError) {
  statusIndex = index;
  conclusion = c;
  httpStatus = status;
  const LP_HTTP_MESSAGE_STRING& row = lp_http_message_string_tab[index >= 0 && index <= 17 ? index : 17];
  statusName = row.name;
  statusDescription = row.description;
  m_parser.status_code = status;
  m_parser.http_errno = static_cast<unsigned int>(parserError);
}

// Returns the bytes consumed, and conclusion tells how it went. If a message ends at byte 60 of
// 100, the result is 60 with CONCLUSION_COMPLETE_MORE, and the other 40 must be passed in again as
// the next message. Empty input is an error here, not an incomplete message. When one of the
// checks before http-parser refuses the input, the result is 0.
size_t LP_HTTP_PARSER::parse(const char* data, size_t length) {
  if (data == nullptr || length == 0) {
    setLocalStatus(CONCLUSION_ERROR, LPHP_INVALID_DATA, 400, HPE_OK);
    return 0;
  }
  m_parser.data = this;
  setLocalStatus(CONCLUSION_COMPLETE, LPHP_OK, 0, HPE_OK);
  m_bodyStart = nullptr;
  if (m_scan != SCAN_DONE) {
    // The chunks after the header section are checked once the fields tell the framing.
    if (!scanHead(&data, length)) return 0;
  } else if (m_chunkScan != CHUNKS_OFF && !scanChunks(data, length)) {
    return 0;
  }
  // Taken after scanHead, which may have pointed data at its own copy. The callbacks compare
  // against this end, so it must belong to the buffer http-parser is given; it is dropped after
  // the run.
  m_inputEnd = data + length;
  const size_t used = http_parser_execute(&m_parser, &parse_settings, data, length);
  m_inputEnd = nullptr;
  // Must come before http-parser's error is looked at: a refusal in on_headers_complete makes it
  // skip the body and finish the message, which by its error code alone would pass for success.
  if (conclusion == CONCLUSION_ERROR) return used;  // a callback failed: its status stands
  const enum http_errno err = HTTP_PARSER_ERRNO(&m_parser);
  if (err == HPE_OK) {
    conclusion = CONCLUSION_INCOMPLETE;
  } else if (err == HPE_CB_message_complete) {
    conclusion = used < length ? CONCLUSION_COMPLETE_MORE : CONCLUSION_COMPLETE;
  } else {
    conclusion = CONCLUSION_ERROR;
    // A method token of no known method is one this server does not implement.
    httpStatus = err == HPE_INVALID_METHOD && m_method != 2 ? 501 : 400;
    // The index stays LPHP_OK although the parse failed, because name and description come from
    // http-parser and have no row in the table. Judge success by conclusion, not by statusIndex.
    statusIndex = LPHP_OK;
    statusName = http_errno_name(err);
    statusDescription = http_errno_description(err);
  }
  return used;
}

// For reasons without a row in the table: setLocalStatus fills in the success texts, which are
// then replaced, so the order of these steps matters.
void LP_HTTP_PARSER::refuseHead(unsigned short status, const char* name, const char* description) {
  setLocalStatus(CONCLUSION_ERROR, LPHP_OK, status, HPE_OK);
  statusName = name;
  statusDescription = description;
}

// Walks the header section ahead of http-parser and refuses what the two could read differently.
// Its state lives in members, so a line split over two reads is still checked and counted as one.
// It stops after the blank line and leaves the body unread. On success *input may point to
// m_scratch, a copy of the same length, and that is what must be parsed.
bool LP_HTTP_PARSER::scanHead(const char** input, size_t length) {
  const char* data = *input;
  size_t i = 0;
  for (; i < length && m_scan != SCAN_DONE; ++i) {
    // The plain bytes of a name, a value or the rest of the request line are
    // passed over in one run; the byte that ends a run goes through the states.
    if (m_scan == SCAN_NAME || m_scan == SCAN_VALUE || (m_scan == SCAN_REQUEST_LINE && m_method != 0)) {
      size_t j = i;
      if (m_scan == SCAN_NAME) {
        while (j < length && isTokenChar(static_cast<unsigned char>(data[j]))) ++j;
      } else if (m_scan == SCAN_VALUE) {
        while (j < length && static_cast<unsigned char>(data[j]) >= 0x20 && data[j] != 0x7f) ++j;
      } else {
        while (j < length && data[j] != '\r' && data[j] != '\n' && data[j] != '\0') ++j;
      }
      if (j > i) {
        m_lineBytes += j - i;
        if (m_lineBytes > kMaxFieldLine && m_scan != SCAN_REQUEST_LINE) {
          refuseHead(431, "LPHP_HEADER_LINE_TOO_LONG", "a header line is longer than the server accepts");
          return false;
        }
        // The loop's own increment then lands on j, the byte that ended the run. If the run
        // reached the end of the input, the loop ends and the next call goes on in the same state.
        i = j - 1;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(data[i]);
    ++m_lineBytes;
    switch (m_scan) {
      case SCAN_START:
        if (c == '\r' || c == '\n') break;
        m_scan = SCAN_REQUEST_LINE;
        m_lineBytes = 1;
        m_method = 0;
        [[fallthrough]];
      case SCAN_REQUEST_LINE:
        // Settled by the first byte that cannot belong to a token: 1 for a method followed by a
        // blank, 2 for a malformed one. In "GET /" the blank is byte 4, which gives 1; a line that
        // starts with a blank has m_lineBytes 1, which gives 2. parse uses this to choose between
        // 501 and 400.
        if (m_method == 0 && !isTokenChar(c)) m_method = c == ' ' && m_lineBytes > 1 ? 1 : 2;
        if (c == '\r') {
          m_scan = SCAN_CR;
          m_afterCr = SCAN_LINE_START;
        } else if (c == '\n') {
          m_scan = SCAN_LINE_START;
        } else if (c == '\0') {
          refuseHead(400, "LPHP_INVALID_REQUEST_LINE", "NUL byte in the request line");
          return false;
        }
        break;
      case SCAN_CR:
        if (c != '\n') {
          refuseHead(400, "LPHP_BARE_CR", "CR not followed by LF in the header section");
          return false;
        }
        m_scan = m_afterCr;
        break;
      case SCAN_LINE_START:
        // Counts this byte as the first of the new line, so the limit applies to one header line
        // and not to the whole section.
        m_lineBytes = 1;
        if (c == '\r') {
          m_scan = SCAN_CR;
          m_afterCr = SCAN_DONE;
        } else if (c == '\n') {
          m_scan = SCAN_DONE;
        } else if (c == ' ' || c == '\t') {
          refuseHead(400, "LPHP_OBS_FOLD", "header line starting with whitespace (line folding)");
          return false;
        } else if (!isTokenChar(c)) {
          refuseHead(400, "LPHP_INVALID_HEADER_FIELD_NAME", "invalid character in a header field name");
          return false;
        } else {
          m_scan = SCAN_NAME;
        }
        break;
      case SCAN_NAME:
        if (c == ':') {
          m_scan = SCAN_VALUE;
        } else if (!isTokenChar(c)) {
          refuseHead(400, "LPHP_INVALID_HEADER_FIELD_NAME",
                     "invalid character in a header field name, or a header line without a colon");
          return false;
        }
        break;
      case SCAN_VALUE:
        if (c == '\r') {
          m_scan = SCAN_CR;
          m_afterCr = SCAN_LINE_START;
        } else if (c == '\n') {
          m_scan = SCAN_LINE_START;
        } else if (c == '\t') {
          // A tab is optional whitespace as a blank is; http-parser reads
          // only blanks around the values it interprets itself.
          if (*input == data) {
            // The caller's bytes are const, so the first tab copies the whole input and later tabs
            // change that copy. The loop goes on reading the original; the offsets are the same in
            // both.
            m_scratch.assign(data, length);
            *input = m_scratch.data();
          }
          m_scratch[i] = ' ';
        } else if (c < 0x20 || c == 0x7f) {
          refuseHead(400, "LPHP_INVALID_HEADER_FIELD_VALUE", "control character in a header field value");
          return false;
        }
        break;
      case SCAN_DONE:
        break;
    }
    if (m_lineBytes > kMaxFieldLine && (m_scan == SCAN_NAME || m_scan == SCAN_VALUE)) {
      refuseHead(431, "LPHP_HEADER_LINE_TOO_LONG", "a header line is longer than the server accepts");
      return false;
    }
  }
  // i has moved past the line feed of the blank line, so this is the first byte of the body. It is
  // taken from *input because http-parser may be reading the copy.
  if (m_scan == SCAN_DONE) m_bodyStart = *input + i;
  return true;
}

// Follows the chunk framing far enough to find the extensions, the one part it refuses itself.
// Other malformed input turns the scan off and is left to http-parser. For "1a;x" it reads 1, then
// 1 * 16 + 10 = 26, then an extension; after that line's end 26 bytes are skipped by count without
// being looked at. The position is kept for the next input.
bool LP_HTTP_PARSER::scanChunks(const char* data, size_t length) {
  size_t i = 0;
  while (i < length && m_chunkScan != CHUNKS_OFF) {
    if (m_chunkScan == CHUNKS_DATA) {
      const uint64_t n = m_chunkLeft < length - i ? m_chunkLeft : length - i;
      i += n;
      m_chunkLeft -= n;
      if (m_chunkLeft == 0) m_chunkScan = CHUNKS_DATA_CR;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(data[i++]);
    switch (m_chunkScan) {
      case CHUNKS_SIZE: {
        if (std::isxdigit(c)) {
          const uint64_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
          // Past 64 bits http-parser refuses the size itself.
          m_chunkLeft = m_chunkLeft > (UINT64_MAX >> 4) ? UINT64_MAX : (m_chunkLeft << 4) | digit;
        } else if (c == ';' || c == ' ') {
          m_chunkScan = CHUNKS_EXT;
        } else if (c == '\r') {
          m_chunkScan = CHUNKS_SIZE_CR;
        } else {
          m_chunkScan = CHUNKS_OFF;  // not a size: http-parser refuses it
        }
        break;
      }
      case CHUNKS_EXT:
        if (c == '\r') {
          m_chunkScan = CHUNKS_SIZE_CR;
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
          // http-parser would read on to the next CR, where another reader
          // ends the line at the LF: the two see different chunks.
          refuseHead(400, "LPHP_INVALID_CHUNK_EXTENSION", "control character or bare LF in a chunk extension");
          return false;
        }
        break;
      case CHUNKS_SIZE_CR:
        // Anything but LF is refused by http-parser; the last chunk's trailer is its own.
        m_chunkScan = c == '\n' && m_chunkLeft != 0 ? CHUNKS_DATA : CHUNKS_OFF;
        break;
      case CHUNKS_DATA_CR:
        m_chunkScan = c == '\r' ? CHUNKS_DATA_LF : CHUNKS_OFF;
        break;
      case CHUNKS_DATA_LF:
        m_chunkScan = c == '\n' ? CHUNKS_SIZE : CHUNKS_OFF;
        m_chunkLeft = 0;
        break;
      default:
        m_chunkScan = CHUNKS_OFF;
        break;
    }
  }
  return true;
}

// A running total for the message of target, field names and field values; separators and line
// ends are not counted. With a limit of 100, a target of 60, a name of 10 and a value of 31 make
// 101 and are refused. A limit of 0 means none.
bool LP_HTTP_PARSER::verifyHeaderSize(size_t n) {
  headerBytes += n;
  if (maxHeaderSize != 0 && headerBytes > maxHeaderSize) {
    setLocalStatus(CONCLUSION_ERROR, LPHP_VAL_EXCEEDED_ADM_SIZE, 413, HPE_OK);
    return false;
  }
  return true;
}

void LP_HTTP_PARSER::setFieldName(HTTP_Current_Field_s& field, const char* at, size_t length) {
  field.name.append(at, length);
  if (traceFields())
    LogImplTsk().head("LHP", __LINE__, "N") << "added field name=[" << utils::client_log::quote(at, length) << "] size=" << length
                                            << log_endl;
}

void LP_HTTP_PARSER::setFieldValue(HTTP_Current_Field_s& field, const char* at, size_t length) {
  field.value.append(at, length);
  if (traceFields())
    LogImplTsk().head("LHP", __LINE__, "N") << "added field value=[" << utils::client_log::quote(at, length) << "] size=" << length
                                            << log_endl;
}

std::string LP_HTTP_PARSER::trace(const char* text, size_t length) {
  if (length == 0 || text == nullptr) return "(buffer: size=0)";
  return "(buffer: size=" + std::to_string(length) + " contents=[" + utils::client_log::quote(text, length) + "])";
}

int LP_HTTP_PARSER::fromHex2Char(char c) { return Tessaro::fromHex2Char(c); }

size_t LP_HTTP_PARSER::UrlDecode(const char* src, size_t length, char* dst, size_t dstSize) {
  return Tessaro::UrlDecode(src, length, dst, dstSize, true);
}

// Closes the current field and stores it among the query fields, whether it came from the target
// or from a form. Both share one count: the fields of the query reduce what a form in the same
// request may still bring. The value is URL-decoded, the name is stored as received.
bool LP_HTTP_PARSER::addCurrentMessageField() {
  if (m_fieldCount >= kMaxFields) {
    refuseHead(413, "LPHP_TOO_MANY_FIELDS", "more query or form fields than the server accepts");
    TSK_LOG(E, "LHP", __LINE__) << "error, more than " << kMaxFields << " query or form fields" << log_endl;
    return false;
  }
  ++m_fieldCount;
  if (current.value.empty()) {
    queryFields.add(current.name.c_str(), "");
  } else {
    // Decoding does not lengthen a text, so the raw size plus one byte for the final NUL is
    // enough.
    std::vector<char> decoded(current.value.size() + 1, '\0');
    UrlDecode(current.value.data(), current.value.size(), decoded.data(), decoded.size());
    queryFields.add(current.name.c_str(), decoded.data());
  }
  current.clear();
  return true;
}

// Ends the name, so that a later "=" belongs to the value: "a=b=c" gives a the value "b=c". An
// empty name is refused, as in "=x".
bool LP_HTTP_PARSER::completeFieldName(HTTP_FIELD_TYPE kind, const char* text, size_t length) {
  current.nameComplete = true;
  if (current.name.empty()) {
    setLocalStatus(CONCLUSION_ERROR, kind == FIELD_QUERY ? LPHP_QUERY_FIELD_NAME_SIZE_ZERO : LPHP_FUE_FIELD_NAME_SIZE_ZERO,
                   400, HPE_OK);
    TSK_LOG(E, "LHP", __LINE__) << "error, field name with size zero in query string or POST field "
                                << trace(text, length) << log_endl;
    return false;
  }
  // A query field's name is bounded by the target's own limit (414 beyond it).
  if (kind == FIELD_FORM && current.name.size() > kMaxFieldName) {
    setLocalStatus(CONCLUSION_ERROR,
                   kind == FIELD_QUERY ? LPHP_QUERY_FIELD_NAME_INVALID_SIZE : LPHP_FUE_FIELD_NAME_INVALID_SIZE, 400,
                   HPE_OK);
    TSK_LOG(E, "LHP", __LINE__) << "error, field name with size too long in query string or POST field: "
                                << current.name.size() << " " << trace(text, length) << log_endl;
    return false;
  }
  return true;
}

// Splits a whole query string, or one piece of a form body, into fields. "a=1&b&c=" gives a with
// "1", and b and c with empty values. A form may be cut anywhere: "na", "me=va" and "lue" build
// one field in current, which stays open until a later "&", a line end or the end of the message
// closes it.
bool LP_HTTP_PARSER::parseFields(const char* text, size_t length, HTTP_FIELD_TYPE kind) {
  size_t i = 0;
  while (i < length) {
    // A token runs up to a terminator: "=" while the name is open, "&", CR, LF.
    size_t j = i;
    for (; j < length; ++j) {
      const char c = text[j];
      if (c == '&' || c == '\r' || c == '\n') break;
      if (!current.nameComplete) {
        if (c == '=') break;
        if (c == ' ') {
          setLocalStatus(CONCLUSION_ERROR,
                         kind == FIELD_QUERY ? LPHP_QUERY_FIELD_NAME_EMPTY_FRAGMENT : LPHP_FUE_FIELD_NAME_EMPTY_FRAGMENT,
                         400, HPE_OK);
          TSK_LOG(E, "LHP", __LINE__) << "error, field name incomplete in query string or POST field (space at the end) "
                                      << trace(text, length) << log_endl;
          return false;
        }
      }
    }
    const char* token = text + i;
    const size_t tokenLength = j - i;
    if (j == length) {
      if (kind == FIELD_FORM) {
        // The field goes on in the next piece of the body.
        if (current.nameComplete)
          setFieldValue(current, token, tokenLength);
        else
          setFieldName(current, token, tokenLength);
        return true;
      }
      // A query string arrives whole: its end ends the field like "&".
    }
    const char terminator = j < length ? text[j] : '&';
    i = j + 1;
    if (terminator == '=') {
      setFieldName(current, token, tokenLength);
      if (!completeFieldName(kind, text, length)) return false;
      continue;
    }
    // An empty token closes a field that is still open, as in "a=&" or when a new piece of a form
    // starts with "&". With nothing open, a stray "&" is passed over, while a line end is refused
    // as an empty name.
    if (tokenLength == 0) {
      const bool pending = current.nameComplete || !current.name.empty();
      if (pending) {
        if (!current.nameComplete && !completeFieldName(kind, text, length)) return false;
        if (!addCurrentMessageField()) return false;
      } else if (terminator != '&') {
        // A line end with no field open starts an empty name.
        if (!completeFieldName(kind, text, length)) return false;
      }
      continue;
    }
    if (!current.nameComplete) {
      setFieldName(current, token, tokenLength);
      if (!completeFieldName(kind, text, length)) return false;
    } else {
      setFieldValue(current, token, tokenLength);
    }
    if (!addCurrentMessageField()) return false;
  }
  // Reached with a field open when the query ends right after "=": the loop finds no further
  // token, so the field with its empty value is stored here.
  if (kind == FIELD_QUERY && (current.nameComplete || !current.name.empty())) return addCurrentMessageField();
  return true;
}

// The previous message stays readable until http-parser meets the first byte of the next one;
// whatever is needed from it must be taken before parse is called with that input.
int LP_HTTP_PARSER::on_message_begin(http_parser* p) {
  self(p)->clear();
  return 0;
}

int LP_HTTP_PARSER::on_status_complete(http_parser*) { return 0; }

// A target cut by the end of the input is only collected in url, since it can be split into parts
// only when whole. One that arrives in a single piece is split where it lies. For "/a?x=1" the
// path is "/a" and the query "x=1"; the path is kept undecoded.
int LP_HTTP_PARSER::on_url(http_parser* p, const char* at, size_t length) {
  LP_HTTP_PARSER* a = self(p);
  if (!a->verifyHeaderSize(length)) return 1;
  if (a->continuesPastInput(at, length)) {
    if (length > 0) a->url.append(at, length);
    return 0;
  }
  const char* target = at;
  size_t targetLength = length;
  if (a->url.size > 0) {
    a->url.append(at, length);
    target = a->url.data;
    targetLength = a->url.size;
  }
  if (targetLength > kMaxSplittableUrl) {
    a->setLocalStatus(CONCLUSION_ERROR, LPHP_URI_TOO_LONG, 414, HPE_OK);
    return 1;
  }
  struct http_parser_url parts;
  http_parser_url_init(&parts);
  if (http_parser_parse_url(target, targetLength, 0, &parts) != 0) {
    a->setLocalStatus(CONCLUSION_ERROR, LPHP_INVALID_URL, 400, HPE_OK);
    return 1;
  }
  if (parts.field_set & (1 << UF_FRAGMENT)) {
    // A fragment belongs to the client: it never travels in a request.
    a->setLocalStatus(CONCLUSION_ERROR, LPHP_INVALID_URL, 400, HPE_OK);
    return 1;
  }
  a->method = http_method_str(static_cast<enum http_method>(p->method));
  if (parts.field_set & (1 << UF_PATH)) {
    const auto& f = parts.field_data[UF_PATH];
    a->path.allocBuffer(f.len);
    a->path.append(target + f.off, f.len);
  }
  if (parts.field_set & (1 << UF_QUERY)) {
    const auto& f = parts.field_data[UF_QUERY];
    a->queryFields.clear();
    a->m_fieldCount = 0;
    if (!a->parseFields(target + f.off, f.len, FIELD_QUERY)) return 1;
    // Header names are gathered in the same current field, so nothing of the query may remain in
    // it.
    a->current.clear();
  }
  // url is still empty when the target came in one piece; a target gathered from several is
  // already there. The limit that follows needs the full length in both cases.
  if (a->url.size == 0) a->url.append(at, length);
  if (a->maxUrlSize != 0 && a->maxUrlSize < a->url.size) {
    a->setLocalStatus(CONCLUSION_ERROR, LPHP_URL_EXCEEDED_ADM_SIZE, 413, HPE_OK);
    return 1;
  }
  return 0;
}

// Collects a header name that may come in pieces. The limit is checked on the joined name, so
// "Content-" and "Type" from two reads count as 12 characters.
int LP_HTTP_PARSER::on_header_field(http_parser* p, const char* at, size_t length) {
  LP_HTTP_PARSER* a = self(p);
  if (!a->verifyHeaderSize(length)) return 1;
  if (a->continuesPastInput(at, length)) {
    setFieldName(a->current, at, length);
    return 0;
  }
  // The byte behind the name may be read because the name is known to end inside this input.
  if (at[length] == ':') {
    setFieldName(a->current, at, length);
    if (!a->current.name.empty() && a->current.name.size() <= kMaxFieldName) return 0;
  }
  a->setLocalStatus(CONCLUSION_ERROR, LPHP_INVALID_HEADER_FIELD_NAME, 400, HPE_OK);
  return 1;
}

int LP_HTTP_PARSER::on_header_value(http_parser* p, const char* at, size_t length) {
  LP_HTTP_PARSER* a = self(p);
  if (!a->verifyHeaderSize(length)) return 1;
  if (a->current.name.empty()) {
    // A folded continuation line (its leading blank included): it belongs
    // to the last field's last value.
    if (!a->headers.empty()) a->headers.at(a->headers.size() - 1)->values.back().append(at, length);
    return 0;
  }
  setFieldValue(a->current, at, length);
  // A value that touches the end of the input may go on in the next one, so it is stored only when
  // its end has been seen. Storing it early would leave its remainder without a name.
  if (!a->continuesPastInput(at, length)) {
    a->headers.add(a->current);
    a->current.clear();
  }
  return 0;
}

// Decides how the body will be read, now that the fields are known. Returning 1 does not stop
// http-parser: it skips the body and still calls on_message_complete, so messageComplete is also
// set for a refused message. The refusal itself is carried by conclusion.
int LP_HTTP_PARSER::on_headers_complete(http_parser* p) {
  LP_HTTP_PARSER* a = self(p);
  a->headersComplete = true;
  if (!a->current.name.empty() || !a->current.value.empty()) {
    a->headers.add(a->current);
    a->current.clear();
  }
  if (const HTTP_Field_s* te = a->headers.find("transfer-encoding")) {
    // Two framings of one body are read differently along a chain of servers.
    if (te->values.size() > 1) {
      a->setLocalStatus(CONCLUSION_ERROR, LPHP_INVALID_DATA, 400, HPE_OK);
      a->statusName = "LPHP_DUPLICATE_TRANSFER_ENCODING";
      a->statusDescription = "more than one Transfer-Encoding field";
      return 1;
    }
  }
  // The limit depends on where the request goes: looked up only for a
  // request that brings a body, so that a plain GET is routed once.
  const bool chunked = (p->flags & F_CHUNKED) != 0;
  // The framing is known only now, while the input may already hold the first chunks. They are
  // checked here, before http-parser reads them; parse checks those of later inputs.
  if (chunked) {
    a->m_chunkScan = CHUNKS_SIZE;
    a->m_chunkLeft = 0;
    if (a->m_bodyStart != nullptr && a->m_bodyStart < a->m_inputEnd &&
        !a->scanChunks(a->m_bodyStart, static_cast<size_t>(a->m_inputEnd - a->m_bodyStart)))
      return 1;  // its status stands; http-parser skips the body
  }
  // Content-Length is disregarded for a chunked body: contentLength stays 0 and on_body applies
  // the limit to the bytes that arrive.
  HTTP_Field_s* length = chunked ? nullptr : a->headers.find("content-length");
  a->bodyLimit = (chunked || length != nullptr) && a->bodyLimitOf ? a->bodyLimitOf(*a) : a->maxBodySize;
  if (a->formFields && p->method == HTTP_POST) {
    // A script's form is only stored, never split.
    const HTTP_Field_s* type = a->headers.find("content-type");
    const HTTP_Field_s* requested = a->headers.find("x-requested-with");
    a->m_form = type != nullptr &&
                asciiLower(type->firstValue()).find("application/x-www-form-urlencoded") != std::string::npos &&
                (requested == nullptr || asciiLower(requested->firstValue()) != "xmlhttprequest");
    // Splitting costs a field record for every few bytes: the form is
    // refused before any of it is stored when its length says it is larger.
    if (a->m_form && (a->bodyLimit == 0 || a->bodyLimit > kMaxFormBytes)) a->bodyLimit = kMaxFormBytes;
  }
  if (!chunked) {
    if (HTTP_Field_s* f = length) {
      // No overflow check is needed, because http-parser has already read this value and refuses
      // one that is too large for 64 bits.
      uint64_t total = 0;
      for (char c : f->firstValue()) {
        if (c < '0' || c > '9') break;
        total = total * 10 + static_cast<uint64_t>(c - '0');
      }
      a->contentLength = total;
      if (a->bodyLimit != 0 && a->bodyLimit < total) {
        a->setLocalStatus(CONCLUSION_ERROR, LPHP_BODY_EXCEEDED_ADM_SIZE, 413, HPE_OK);
        return 1;  // http-parser skips the body and ends the message
      }
    }
  }
  return 0;
}

// Takes one piece of the body. Bytes count against the limit even when discardBody keeps them from
// being stored, and a form is split in either case. The count is what bounds a chunked body, whose
// total is not announced. Unlike in on_headers_complete, returning 1 here stops http-parser.
int LP_HTTP_PARSER::on_body(http_parser* p, const char* at, size_t length) {
  LP_HTTP_PARSER* a = self(p);
  if (a->bodyBytes == 0) a->current.clear();
  if (length == 0) return 0;
  a->bodyBytes += length;
  if (a->bodyLimit != 0 && a->bodyBytes > a->bodyLimit) {
    a->setLocalStatus(CONCLUSION_ERROR, LPHP_BODY_EXCEEDED_ADM_SIZE, 413, HPE_OK);
    return 1;
  }
  if (!a->discardBody) {
    // The body arrives a read at a time: it grows by doubling, so that
    // reading it costs time in proportion to its size.
    if (a->body.size + length >= a->body.capacity) {
      // With 900 of 1000 bytes used, a piece of 200 doubles the block to 2000; a piece of 3000
      // needs more than that and gets 3900.
      const uint64_t doubled = a->body.capacity * 2;
      a->body.allocAndCopy(doubled > a->body.size + length ? doubled : a->body.size + length);
    }
    a->body.append(at, length);
  }
  if (!a->m_form) return 0;
  return a->parseFields(at, length, FIELD_FORM) ? 0 : 1;
}

// Ends the message by making http-parser stop with HPE_CB_message_complete, which parse takes as
// success. If it ran on, the next request in the same input would clear this one before it was
// answered, and its header section would not have passed scanHead, which stops at the end of the
// first.
int LP_HTTP_PARSER::on_message_complete(http_parser* p) {
  LP_HTTP_PARSER* a = self(p);
  a->messageComplete = true;
  a->m_scan = SCAN_START;  // the next message's header section is checked afresh
  a->chunked = (p->flags & F_CHUNKED) != 0;
  // A form's last field has no "&" behind it, so it is still open here and would be lost if it
  // were not stored now.
  if (!a->current.name.empty()) {
    // The last field of a form body; its name may have grown over several pieces.
    if (a->current.nameComplete || a->completeFieldName(FIELD_FORM, a->current.name.data(), a->current.name.size()))
      a->addCurrentMessageField();  // a refusal sets its status, which parse keeps
  }
  return 1;  // stop right after the message: what follows is the next request
}

}  // namespace Tessaro

// The HTTP/1.x request parser of the HTTP layer: an adapter over http-parser
// that collects the method, the request target and its path, the header
// fields, the query and urlencoded form fields and the body of one message,
// enforces the header, body and URL limits, and concludes each run of input
// with complete / complete with more input / incomplete / error and the HTTP
// status to answer an error with.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tsk/http_fields.h"
#include "tsk/lp_buffer.h"

namespace Tessaro {

struct LP_HTTP_MESSAGE_STRING {
  const char* name;
  const char* description;
};
// Rows by status index; an index above 17 reads as the last row.
extern const LP_HTTP_MESSAGE_STRING lp_http_message_string_tab[18];

// The body buffer: 20481 up to 20480 bytes, else n + (n mod 20480) + 1.
class LPHP_BODY : public TSK_LP_BUFFER {
 public:
  LPHP_BODY() : TSK_LP_BUFFER(20480, true) {}
  uint64_t calcBufferSize(uint64_t n) const override { return n < 20481 ? 20481 : n + (n % 20480) + 1; }
};

class LP_HTTP_PARSER {
 public:
  enum CONCLUSION_CODE : int {
    CONCLUSION_COMPLETE = 0,       // complete, and the input ended with it
    CONCLUSION_COMPLETE_MORE = 1,  // complete, more input follows (count < length)
    CONCLUSION_INCOMPLETE = 2,     // input used up, more bytes needed
    CONCLUSION_ERROR = 3,
  };
  enum HTTP_FIELD_TYPE : int { FIELD_QUERY = 0, FIELD_FORM = 1 };
  enum LPHP_CODE : int {
    LPHP_OK = 0,
    LPHP_MSG_INCOMPLETE = 1,
    LPHP_INVALID_HEADER_FIELD_NAME = 2,
    LPHP_QUERY_FIELD_NAME_SIZE_ZERO = 3,
    LPHP_QUERY_FIELD_NAME_INVALID_SIZE = 4,
    LPHP_QUERY_FIELD_NAME_EMPTY_FRAGMENT = 5,
    LPHP_FUE_FIELD_NAME_SIZE_ZERO = 6,
    LPHP_FUE_FIELD_NAME_INVALID_SIZE = 7,
    LPHP_FUE_FIELD_NAME_INCOMPLETE = 8,
    LPHP_FUE_FIELD_NAME_EMPTY_FRAGMENT = 9,
    LPHP_INVALID_URL = 10,
    LPHP_URI_TOO_LONG = 11,
    LPHP_INVALID_DATA = 12,
    LPHP_URL_EXCEEDED_ADM_SIZE = 13,
    LPHP_FLD_EXCEEDED_ADM_SIZE = 14,
    LPHP_VAL_EXCEEDED_ADM_SIZE = 15,
    LPHP_BODY_EXCEEDED_ADM_SIZE = 16,
    LPHP_UNKNOWN = 17,
  };

  // Path and target buffers: multiples of 512.
  class TSK_HTTP_URL : public TSK_LP_BUFFER {
   public:
    TSK_HTTP_URL() : TSK_LP_BUFFER(512) {}
    uint64_t calcBufferSize(uint64_t n) const override { return n <= 512 ? 512 : ((n + 511) / 512) * 512; }
  };

  LP_HTTP_PARSER();
  virtual ~LP_HTTP_PARSER();
  LP_HTTP_PARSER(const LP_HTTP_PARSER&) = delete;
  LP_HTTP_PARSER& operator=(const LP_HTTP_PARSER&) = delete;

  // Runs the parser over the input; returns the bytes consumed. After a
  // complete message the parser stops, so that a following message stays
  // for the next call (made after clear()).
  size_t parse(const char* data, size_t length);
  // Forgets the current message; the limits and the parser's position stay.
  void clear();
  // A new connection: the message and the parser's position start afresh.
  void restart();

  bool connectionKeepAlive() const { return http_should_keep_alive(&m_parser) != 0; }
  int httpMajorVersion() const { return m_parser.http_major; }
  int httpMinorVersion() const { return m_parser.http_minor; }
  unsigned int parserMethod() const { return m_parser.method; }
  int responseStatus() const { return static_cast<int>(m_parser.status_code); }

  // Form values: "+" a blank, "%" and two digits one byte; a "%" without two
  // characters after it stays as it is. dstSize = length + 1.
  static size_t UrlDecode(const char* src, size_t length, char* dst, size_t dstSize);
  static int fromHex2Char(char c);
  // The excerpt of an input that error lines carry.
  static std::string trace(const char* text, size_t length);

  // Limits (0 = none), set by the owner after construction.
  uint64_t maxHeaderSize = 0;
  uint64_t headerBytes = 0;
  uint64_t maxBodySize = 0;
  uint64_t bodyBytes = 0;
  uint64_t maxUrlSize = 0;
  // Decides the body limit of each message once its header fields are
  // known (the target and the fields are readable); unset: maxBodySize.
  std::function<uint64_t(const LP_HTTP_PARSER&)> bodyLimitOf;
  // The body limit of the current message (0 = none).
  uint64_t bodyLimit = 0;
  // The body of the current message is counted but not kept: set with the
  // limit, by its owner's decision.
  bool discardBody = false;
  // A urlencoded POST body of the current message is split into fields:
  // only for a request whose handler reads them, set with the limit by its
  // owner's decision (a parser without bodyLimitOf always splits it). Such a
  // body is bounded by kMaxFormBytes besides the body limit.
  bool formFields = true;
  // Fields a message may bring in all, query string and form (413 beyond,
  // before the next one is stored), and the bytes of a form split into them.
  static constexpr size_t kMaxFields = 1000;
  static constexpr uint64_t kMaxFormBytes = 64 << 10;
  // Longest single line of the header section, its end included.
  static constexpr size_t kMaxFieldLine = 16384;
  // Largest body block a connection keeps between requests.
  static constexpr uint64_t kKeptBodyBlock = 1 << 20;

  // Results, readable after parse until the next clear.
  int statusIndex = 0;
  const char* method = "";
  TSK_HTTP_URL path;
  TSK_HTTP_URL url;
  HTTP_Fields_s headers;
  HTTP_Fields_s queryFields;  // query string and urlencoded form body (see formFields)
  HTTP_Current_Field_s current;
  LPHP_BODY body;
  bool headersComplete = false;
  bool messageComplete = false;
  bool chunked = false;
  uint64_t contentLength = 0;
  CONCLUSION_CODE conclusion = CONCLUSION_COMPLETE;
  unsigned short httpStatus = 0;
  const char* statusName;
  const char* statusDescription;

 private:
  // Where the header section checker stands; it sees every byte of the
  // request line and the header fields before http-parser does.
  enum HeadScan : int {
    SCAN_START = 0,     // empty lines may come before the request line
    SCAN_REQUEST_LINE,  // in the request line
    SCAN_LINE_START,    // at the start of a header line
    SCAN_NAME,          // in a field name
    SCAN_VALUE,         // in a field value
    SCAN_CR,            // after a CR: only LF may follow
    SCAN_DONE,          // the header section has ended: the body follows
  };
  // Checks the header section bytes of this input; false (status set) on a
  // malformed one. Sets *input to a copy in m_scratch when field lines hold
  // tabs, which the copy has as blanks.
  bool scanHead(const char** input, size_t length);
  // Where the chunked body checker stands: it sees the size lines of a
  // chunked body before http-parser does, which passes over every byte of a
  // chunk extension up to the CR.
  enum ChunkScan : int {
    CHUNKS_OFF = 0,   // no chunked body, or past its last size line
    CHUNKS_SIZE,      // in a chunk's size
    CHUNKS_EXT,       // in a chunk's extensions
    CHUNKS_SIZE_CR,   // after the CR of a size line
    CHUNKS_DATA,      // in a chunk's data
    CHUNKS_DATA_CR,   // after the data: its CR
    CHUNKS_DATA_LF,   // and its LF
  };
  // Checks the chunk framing bytes of this input; false (status set) on a
  // chunk extension holding a control byte or a bare LF.
  bool scanChunks(const char* data, size_t length);
  void refuseHead(unsigned short status, const char* name, const char* description);
  void setLocalStatus(CONCLUSION_CODE c, int index, unsigned short status, int parserError);
  bool verifyHeaderSize(size_t n);
  bool parseFields(const char* text, size_t length, HTTP_FIELD_TYPE kind);
  bool completeFieldName(HTTP_FIELD_TYPE kind, const char* text, size_t length);
  // False (status set) when the message has all the fields it may have.
  bool addCurrentMessageField();
  // True when a data piece reaches the end of the input: the element it
  // belongs to goes on in the next input.
  bool continuesPastInput(const char* at, size_t length) const { return at + length >= m_inputEnd; }
  static void setFieldName(HTTP_Current_Field_s& field, const char* at, size_t length);
  static void setFieldValue(HTTP_Current_Field_s& field, const char* at, size_t length);

  static int on_message_begin(http_parser* p);
  static int on_url(http_parser* p, const char* at, size_t length);
  static int on_status_complete(http_parser* p);
  static int on_header_field(http_parser* p, const char* at, size_t length);
  static int on_header_value(http_parser* p, const char* at, size_t length);
  static int on_headers_complete(http_parser* p);
  static int on_body(http_parser* p, const char* at, size_t length);
  static int on_message_complete(http_parser* p);

  // The callback table given to http-parser.
  static const http_parser_settings parse_settings;

  http_parser m_parser;
  const char* m_inputEnd = nullptr;
  HeadScan m_scan = SCAN_START;
  HeadScan m_afterCr = SCAN_LINE_START;  // where a CR's LF leads
  int m_method = 0;                       // request line: 0 in the method, 1 it ended with a blank, 2 not a token
  size_t m_lineBytes = 0;
  std::string m_scratch;  // the input with the field lines' tabs made blanks
  const char* m_bodyStart = nullptr;  // in this input, the byte after the header section
  ChunkScan m_chunkScan = CHUNKS_OFF;
  bool m_form = false;       // the body is split into form fields
  size_t m_fieldCount = 0;   // query and form values stored
  uint64_t m_chunkLeft = 0;  // size of the chunk being read, then its bytes still to come
};

}  // namespace Tessaro

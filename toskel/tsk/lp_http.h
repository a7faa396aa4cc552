// The HTTP/1.x layer of a connection's protocol stack: takes requests in
// through the parser, routes them to a site, answers static files, error
// pages and header-only replies itself and hands everything else to the
// context; encodes the bodies the context writes (header, gzip).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "tsk/http_fields.h"
#include "tsk/http_sites.h"
#include "tsk/logical_protocol.h"
#include "tsk/lp_http_parser.h"

namespace Tessaro {

// A static file kept in memory with what its responses derive from it.
struct StaticFile;

class LP_HTTP : public Logical_Protocol {
 public:
  enum HTTP_Connection : int32_t {
    CONNECTION_NONE = 0,
    CONNECTION_KEEP_ALIVE = 1,
    CONNECTION_CLOSE = 2,
    CONNECTION_UPGRADE = 3,
    CONNECTION_ERROR_SENT = 4,
  };
  enum DYN_REQ_TYPE : int32_t {
    DYN_NONE = 0,
    DYN_CLIENT_RESPONSE = 1,
    DYN_MULTIPART = 2,
    DYN_FILE = 3,
    DYN_SERVER_PAGE = 4,
    DYN_REQUEST = 6,
  };
  enum WebSockets_OpCode : int32_t {
    WS_CONTINUATION = 0,
    WS_CLOSE = 3,
    WS_PING = 4,
    WS_PONG = 5,
    WS_TEXT = 6,
    WS_BINARY = 7,
  };
  enum CHUNK_CONTROL : int32_t { CHUNK_NONE = 0, CHUNK_ON = 1, CHUNK_LAST = 2 };

  static const char* const STR_HTTP_METHOD[10];
  static const char* const STR_HTTP_CONNECTION[4];
  static bool s_DateCtrl;
  static DONT_ZIP_FILES_s s_dontZipMap;
  // Upper bound of an inflated request body when "MaxBodySize" is 0.
  static constexpr uint64_t kInflateCap = 64ull << 20;
  // Body limit of a request to a dynamic path when "MaxBodySize" is 0: the
  // browser's commands are a few kilobytes, its largest a few hundred.
  static constexpr uint64_t kDynamicBodyCap = 4ull << 20;

  LP_HTTP(LP_Interface* lp, HTTP_Parms* parms, Protocol_Type_e type);
  ~LP_HTTP() override;

  // Lets every stack with an HTTP description build this layer.
  static void registerLayer();

  int protocolType() override { return PROTOCOL_HTTP; }
  int subProtocolType() override { return m_subProtocol; }
  void clearState() override;
  bool haveLeftOverData() override;
  const char* name() override;
  uint64_t estimatedReadSize(uint64_t size) override;
  int evaluate(Message_t* message) override;
  int encode(const char* data, uint64_t length) override;
  const char* encodedData() override { return m_encoded.data; }
  uint64_t encodedDataLength() override { return m_encoded.size; }
  void close() override;

  const std::string& protocol() const { return m_scheme; }
  const char* strInConnection() const { return connectionText(m_inConnection); }
  const char* strOutConnection() const { return connectionText(m_outConnection); }

  // Helpers shared with the tests.
  static std::string encodeForError(const std::string& text);
  static std::string getTimestamp(time_t t);
  static std::string makeETag(const std::string& text);
  static std::string toBase64(const unsigned char* data, size_t length);
  static bool isNumericHost(const std::string& host);
  static std::string makeWSKey(const std::string& key);

  // WebSocket messages, for the context.
  int readOpCode() const { return m_wsReadOpCode; }
  int readDataType() const { return m_wsReadDataType; }
  void writeOpCode(WebSockets_OpCode op) { m_writeOpCode = op; }
  bool readLastFragment() const { return m_wsIsLastFragment; }
  void writeLastFragment(bool last) { m_writeLastFragment = last; }
  TSK_HTTP_MESSAGE m_decoded;

  // Request state, read by the context after a Read.
  HTTP_Parms* m_parms;
  LP_HTTP_PARSER m_parser;
  int m_method = 10;
  METHODS_V m_allowedMethods;
  HTTP_Field_s* m_originField = nullptr;
  HTTP_Field_s* m_hostField = nullptr;
  HTTP_Field_s* m_refererField = nullptr;
  std::string m_origin;
  HTTP_CORS* m_cors = nullptr;
  HTTP_Site* m_site = nullptr;
  HTTP_DYN_REQ* m_dynReq = nullptr;
  std::string m_urlPath;
  std::string m_requestPath;
  HTTP_Field_s* m_contentType = nullptr;
  bool m_urlEncoded = false;
  std::string m_boundary;
  bool m_xmlHttpRequest = false;
  HTTP_Cookies_s m_inCookies;
  std::string m_scheme;
  DYN_REQ_TYPE m_dynReqType = DYN_NONE;
  std::string m_fileName;

  // Response state, written by the context before it writes a body.
  int m_status = 0;
  std::string m_reason;
  HTTP_Fields_s m_outFields;
  HTTP_Cookies_s m_outCookies;
  HTTP_Connection m_inConnection = CONNECTION_KEEP_ALIVE;
  HTTP_Connection m_outConnection = CONNECTION_KEEP_ALIVE;
  int m_gzip = 0;

  // Client mode (an outgoing connection): the path of the next request line,
  // form fields sent after the connection line, and both ends' address texts.
  std::string m_requestTarget = "/";
  std::string m_expectedAccept;
  HTTP_Fields_s m_outFormFields;
  std::string m_outFormString;
  std::string m_peerText;
  std::string m_localText;
  const std::string& getPeerAddress();
  const std::string& getLocalAddress();

 private:
  // Client mode.
  int onConnect(Message_t* message);
  int wsClientHandshaking(Message_t* message);
  int clientHandshaking(Message_t* message);
  int processClientHttpMessage(Message_t* message);
  int makeClientHttpHeader(uint64_t length);
  void makeOutMsgFieldString();
  // A client's frames are masked (a server must refuse unmasked ones).
  int encodeMaskedWS(unsigned char* head, size_t headSize, const char* data, uint64_t length);

  static const char* connectionText(HTTP_Connection c) { return c >= 0 && c <= 3 ? STR_HTTP_CONNECTION[c] : ""; }

  // Intake and routing.
  int onAccept(Message_t* message);
  int onRead(Message_t* message);
  int onWrite(Message_t* message);
  int processHTTPMessage(Message_t* message);
  int processServerHttpMessage(Message_t* message);
  int processSite(Message_t* message);
  // The site a lower-case path belongs to, and its dynamic path when it names one.
  HTTP_Site* findSite(const std::string& path) const;
  HTTP_DYN_REQ* findDynReq(HTTP_Site* site, const std::string& path) const;
  // The body limit of the request whose header fields were just read.
  uint64_t bodyLimitFor(const LP_HTTP_PARSER& parser) const;
  // Null when the request's Host fields are sound, else what is wrong.
  const char* hostProblem() const;
  // Answers "Expect: 100-continue" before the body is read.
  int sendContinue(Message_t* message);
  int contextOwnedRequisition(Message_t* message, DYN_REQ_TYPE type);
  void verifyContentType();
  int processInCookies(Message_t* message);
  void clearHttpState();
  // After a reply of the layer's own: buffered requests first, then the network.
  int nextRequest(Message_t* message);
  int notFound(Message_t* message, int line);

  // WebSocket.
  int wsServerHandshaking(Message_t* message, HTTP_Field_s* key);
  int processWebSocketsMessage(Message_t* message);
  int deliverWsMessage(Message_t* message, int opCode, int dataType, TSK_HTTP_MESSAGE& payload);
  int encodeWS(const char* data, uint64_t length);
  int sendWsCloseMessage(uint16_t code = 1000);
  // Fails the connection: the close frame says why, later input is dropped.
  int failWs(uint16_t code, const char* why);
  // The code that answers the close frame in m_control: 0 for a payload or
  // code that may not be sent, -1 for a reason that is not UTF-8.
  int answerWsClose();
  void clearWsState();
  uint64_t wsMessageLimit() const;
  // Fires the left-over notification when whole units wait in m_leftOverData.
  bool queueLeftOver();
  // The receive time-out of a connection waiting for input: the keep-alive
  // or idle time-out, or none.
  void applyIdleTimeout();

  // OPTIONS, preflights, redirections and uploads.
  int dizoRizadaOptions(Message_t* message);
  int dizoRizadaCrossDomainHandshaking(HTTP_Field_s* requestHeaders, HTTP_Field_s* requestMethod);
  int verifyRedirection(Message_t* message);
  int uploadFile(Message_t* message);
  int uploadReply(Message_t* message, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void closeUpload();
  bool isUploadRequest() const;

  // Static files.
  int httpSendFile(Message_t* message);
  int sendFile(Message_t* message, const std::string& extension);
  bool fileStatistics(Message_t* message, const std::string& path, struct stat* st, int* result);
  std::string absoluteRoot() const;
  // True when name exists and its real path (links followed) is outside the
  // real path of the site's root.
  bool leavesRoot(const std::string& name) const;
  int refuseOutside(Message_t* message);
  mutable std::string m_realRootOf;  // the root whose real path m_realRoot is
  mutable std::string m_realRoot;
  int64_t m_fileMtimeNs = 0;  // modification time of the file being sent
  int64_t m_fileBytes = -1;   // its size
  std::string m_fileDate;     // its "Last-Modified" text
  std::string m_fileTag;      // its entity tag
  std::string m_fileType;     // its content type
  // The kept copy of that file when it is current, else null.
  std::shared_ptr<const StaticFile> m_cachedFile;

  // Responses.
  int makeHttpHeader(uint64_t length);
  int writeHeaderOnly(Message_t* message);
  int writeHtmlErrorMessage(const char* source, int line, Message_t* message, int status, const char* format,
                            ...) __attribute__((format(printf, 6, 7)));
  int write(Message_t* message, const char* data, uint64_t length);
  // Writes m_encoded followed by bytes that owner keeps alive, not copied.
  int writeShared(Message_t* message, const std::shared_ptr<const void>& owner, const char* body, uint64_t length);
  bool compressBody(const char* data, uint64_t length);
  // 0 inflated in place, 1 not a valid gzip body, 2 larger than limit (body unchanged).
  int uncompress(LPHP_BODY& body, uint64_t limit);
  bool isHead() const { return m_method == 1; }

  Protocol_Type_e m_subProtocol;
  bool m_messageComplete = false;
  CHUNK_CONTROL m_chunk = CHUNK_NONE;
  uint64_t m_remaining = 0;
  bool m_headerPending = true;
  TSK_HTTP_MESSAGE m_encoded;
  TSK_HTTP_MESSAGE m_deflated;
  uint64_t m_requestsServed = 0;
  TSK_HTTP_MESSAGE m_leftOverData;
  bool m_leftOverQueued = false;  // a left-over notification is on its way
  int m_lastResult = 3;
  int m_maxRequestTime = 0;
  TSK_HTTP_MESSAGE m_fileBuffer;
  int m_writesInFlight = 0;
  int m_interimWrites = 0;      // "100 Continue" answers not yet completed
  bool m_continueSent = false;  // the current request had its "100 Continue"

  FILE* m_file = nullptr;  // upload being received
  std::string m_uploadName;
  int32_t m_fileSize = 0;
  int32_t m_slices = 0;
  int32_t m_slice = 0;
  int32_t m_bytes = 0;

  bool m_readRequest = false;  // m_leftOverData holds only part of a unit
  int64_t m_wsDataLength = 0;
  int64_t m_wsFragments = 0;
  int64_t m_wsFragLength = 0;
  int64_t m_wsFragLengthParcial = 0;
  bool m_wsInFrame = false;
  bool m_wsIsLastFragment = false;
  bool m_wsMasked = false;
  unsigned char m_wsMask[4] = {0, 0, 0, 0};
  int m_wsReadDataType = 0;
  int m_wsReadOpCode = 0;
  int m_wsMsgType = 0;            // data type of the message being assembled
  int m_wsFrameOp = 0;            // operation of the frame being read
  bool m_wsInMessage = false;     // data frames of an unfinished message were read
  TSK_HTTP_MESSAGE m_control;     // payload of a control frame
  // UTF-8 of the text message being assembled, checked as its bytes arrive:
  // continuation bytes still owed and the range the next one must fall in.
  uint8_t m_wsUtf8Need = 0;
  uint8_t m_wsUtf8Lo = 0x80;
  uint8_t m_wsUtf8Hi = 0xBF;
  bool m_wsFailed = false;         // a close frame has failed the connection
  uint16_t m_wsCloseCode = 1000;   // sent when a result of 1 closes the connection
  WebSockets_OpCode m_writeOpCode = WS_TEXT;
  bool m_writeLastFragment = true;
};

}  // namespace Tessaro

// The HTTP/1.x layer of a connection's protocol stack: takes requests in
// through the parser, routes them to a site, answers static files, error
// pages and header-only replies itself and hands everything else to the
// context; encodes the bodies the context writes (header, gzip).
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tsk/http_client.h"
#include "tsk/http_cors.h"
#include "tsk/http_fields.h"
#include "tsk/http_sites.h"
#include "tsk/http_static.h"
#include "tsk/http_websocket.h"
#include "tsk/logical_protocol.h"
#include "tsk/lp_http_parser.h"

namespace Tessaro {

class HttpRequestView;
class HttpResponseView;

// Each slice of the layer keeps its own state (declared in its header); the
// request and the answer are reached by contexts through the two views.
class LP_HTTP : public Logical_Protocol,
                private WsReadState,
                private StaticFileState,
                private UploadState,
                private HttpClientState {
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
    // A relay's first data frame begins (no payload): the reader of the
    // socket may take it from here, that frame included.
    WS_STREAM = 8,
  };
  enum CHUNK_CONTROL : int32_t { CHUNK_NONE = 0, CHUNK_ON = 1, CHUNK_LAST = 2 };

  static const char* const STR_HTTP_METHOD[10];
  static const char* const STR_HTTP_CONNECTION[4];
  static bool s_DateCtrl;
  static DONT_ZIP_FILES_s s_dontZipMap;
  // Upper bound of an inflated request body when "MaxBodySize" is 0.
  static constexpr uint64_t kInflateCap = 64ull << 20;
  // A gzip request body may inflate to at most this many times its own size
  // (and never past the body limit): a few kilobytes on the wire must not
  // buy megabytes of inflating and parsing.
  static constexpr uint64_t kInflateRatio = 20;
  // Body limit of a request to a dynamic path when "MaxBodySize" is 0: the
  // browser's commands are a few kilobytes, its largest a few hundred.
  static constexpr uint64_t kDynamicBodyCap = 4ull << 20;
  // Body limit of a request to a static path (no upload) when "MaxBodySize"
  // is 0: such a body is read past, never kept, and only a form's fields are
  // taken from it (at most LP_HTTP_PARSER::kMaxFormBytes of them).
  static constexpr uint64_t kStaticBodyCap = 1ull << 20;
  // Seconds a WebSocket message may take from its first frame to its last
  // when "MaxRequestTime" is 0; pings between its frames do not extend it.
  static constexpr int kWsMessageSeconds = 60;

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
  // An idle connection keeps no block for its next frame.
  void encodedTaken() override { m_encoded.allocBuffer(0); }
  void close() override;
  bool armReadTimeout() override;
  // An unfinished WebSocket message ran out of time: the close says 1008.
  bool answersReceiveTimeout() override;
  int readTimedOut(Message_t* message) override;

  const std::string& protocol() const { return m_scheme; }
  const char* strInConnection() const { return connectionText(m_inConnection); }
  const char* strOutConnection() const { return connectionText(m_outConnection); }

  static bool isNumericHost(const std::string& host);

  // WebSocket messages, for the context.
  int readOpCode() const { return m_wsReadOpCode; }
  int readDataType() const { return m_wsReadDataType; }
  void writeOpCode(WebSockets_OpCode op) { m_writeOpCode = op; }
  bool readLastFragment() const { return m_wsIsLastFragment; }
  void writeLastFragment(bool last) { m_writeLastFragment = last; }
  // Answers a ping with its payload (at most 125 bytes): at once, or, while
  // an earlier pong is not written yet, once that one is; a newer ping
  // replaces the payload waiting then, since only the latest needs its
  // answer. None once this side's close frame is out. False when it cannot
  // be written (not a WebSocket of this layer's, or the write failed).
  bool answerPing(const char* payload, uint64_t length);
  // A pong is not written yet, and one more waits for it (for tests).
  bool pongUnwritten() const { return m_pongWriteId != 0; }
  bool pongWaiting() const { return m_pongWaiting; }
  // Seconds without a byte from the peer before the connection closes (0: never).
  int idleTimeoutSeconds() const;
  // While a whole data message is being handed to the context, or the start
  // of a relay's first one offered (WS_STREAM; then the bytes from that
  // frame's head on), and when this layer reads the socket itself (no layer
  // below it): gives up the bytes read past that message, and with them the
  // reading of the WebSocket, to a reader of the socket of its own. False,
  // with nothing changed, at any other time. messageLimit: the largest data message this layer takes.
  bool handOverWebSocketInput(std::string& bytes, uint64_t& messageLimit);
  // The WebSocket carries a relay's stream from here on. Its messages have
  // no time limit, since the relay holds the peer back while its server is
  // slow (idle time still bounds the peer), and take the relay's bound
  // ("MaxBodySize", else kInflateCap). The start of its first data frame is
  // offered (WS_STREAM): a relay that takes the socket then reads that
  // message itself. Where none can take it (a layer below this one), each
  // data frame's bytes go up as they arrive rather than its message whole:
  // the relay passes them on and the message is never kept.
  void relayWebSocketMessages();
  // Ends the WebSocket with a close frame of this code and reason (cut to
  // the 123 bytes a close frame holds); the connection closes once it is
  // written. What the context returns.
  int closeWebSocket(uint16_t code, const std::string& reason) { return sendWsCloseMessage(code, reason); }
  // This side's close frame is queued: no frame goes after it (what is
  // written from then on is dropped).
  bool wsCloseSent() const { return m_wsSentCloseCode != 0; }

  // What the context reads of the request and sets of its answer.
  HttpRequestView request() const;
  HttpResponseView response();

  // Client mode: both ends' "address:port".
  const std::string& getPeerAddress();
  const std::string& getLocalAddress();

 private:
  friend class HttpRequestView;
  friend class HttpResponseView;

  TSK_HTTP_MESSAGE m_decoded;

  // The request, read by the context through request().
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
  HTTP_Cookies_s m_inCookies;
  std::string m_scheme;
  DYN_REQ_TYPE m_dynReqType = DYN_NONE;
  std::string m_fileName;

  // The answer, set by the context through response() before it writes a body.
  int m_status = 0;
  std::string m_reason;
  HTTP_Fields_s m_outFields;
  HTTP_Cookies_s m_outCookies;
  HTTP_Connection m_inConnection = CONNECTION_KEEP_ALIVE;
  HTTP_Connection m_outConnection = CONNECTION_KEEP_ALIVE;
  int m_gzip = 0;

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
  // Both for a lower-case path, looked up once a request.
  HTTP_Site* route(const std::string& path, HTTP_DYN_REQ** dynReq) const;
  mutable bool m_routed = false;
  mutable std::string m_routedPath;
  mutable HTTP_Site* m_routedSite = nullptr;
  mutable HTTP_DYN_REQ* m_routedDynReq = nullptr;
  // The body limit of the request whose head the parser holds; *keep: whether
  // its body is kept for whoever answers it; *fields: whether a form body is
  // split into fields (its handler reads them).
  uint64_t bodyLimitFor(const LP_HTTP_PARSER& parser, bool* keep, bool* fields) const;
  // An upload's body limit: "MaxBodySize", and "MaxUploadMB" (0: none).
  uint64_t uploadBodyLimit() const;
  // Null when the request's Host fields are sound, else what is wrong.
  const char* hostProblem() const;
  // Answers "Expect: 100-continue" before the body is read.
  int sendContinue(Message_t* message);
  int contextOwnedRequisition(Message_t* message, DYN_REQ_TYPE type);
  void verifyContentType();
  int processInCookies(Message_t* message);
  void clearHttpState();
  // After a reply of the layer's own: buffered requests first, then the
  // network; nothing more once that reply ended the connection.
  int nextRequest(Message_t* message);
  // The answer to the last request ends the connection: what the client
  // sends after that request is never read as a request.
  bool answersEnded() const;
  // Writes of the connection not yet completed, whoever made them (this
  // layer's answers, the context's, a layer's below): the connection that
  // ends after its answers ends only once the last of them is written.
  bool writesPending() const;
  int endOnceWritten() const {
    return writesPending() ? Toskel::CONTEXT_EVALUATE_CONTINUE : Toskel::CONTEXT_EVALUATE_DONE;
  }
  int notFound(Message_t* message, int line);

  // WebSocket.
  int wsServerHandshaking(Message_t* message, HTTP_Field_s* key);
  int processWebSocketsMessage(Message_t* message);
  int deliverWsMessage(int opCode, int dataType, const char* data, uint64_t size);
  int encodeWS(const char* data, uint64_t length);
  int sendWsCloseMessage(uint16_t code = 1000, const std::string& reason = std::string());
  // Writes a pong frame of this layer's own: 0, or the write's error.
  long writePong(const char* payload, uint64_t length);
  // Fails the connection: the close frame says why, later input is dropped.
  int failWs(uint16_t code, const char* why);
  // The code that answers the close frame in m_control: 0 for a payload or
  // code that may not be sent, -1 for a reason that is not UTF-8.
  int answerWsClose();
  void clearWsState();
  // The largest data message the context is handed: "MaxBodySize", else the
  // bound of the command paths (of a streamed relay's, kInflateCap).
  uint64_t wsMessageLimit() const;
  // Data frames go up as their bytes arrive (see relayWebSocketMessages).
  bool wsStreamed() const;
  // What of a streamed data frame's bytes (unmasked in m_decoded) goes up:
  // those bytes, or a text message's as WsTextStream lets them go. False:
  // the text fails (1007).
  bool streamedText(bool messageEnds, const char*& data, uint64_t& size);
  // Seconds left to the unfinished message (0: run out), -1 with none.
  long wsMessageTimeLeft();
  // Before each read of a WebSocket: an unfinished message's time left is
  // the receive time-out (when nearer than idle), else the idle time-out.
  void armWsMessageTimeout();
  // Fires the left-over notification when whole units wait in m_leftOverData.
  bool queueLeftOver();
  // The receive time-out of a connection waiting for input: the keep-alive
  // or idle time-out, or none.
  void applyIdleTimeout();
  // The request's head is whole: its clock stops.
  void endHeadClock();

  // OPTIONS, preflights, redirections and uploads.
  int dizoRizadaOptions(Message_t* message);
  int dizoRizadaCrossDomainHandshaking(HTTP_Field_s* requestHeaders, HTTP_Field_s* requestMethod);
  int verifyRedirection(Message_t* message);
  int uploadFile(Message_t* message);
  // Reads the first piece's fields and opens the file (m_uploadStep 1), or
  // keeps the reply that refuses the slice (2); an error page leaves it 0.
  int beginSlice(Message_t* message);
  int refuseSlice(const char* format, const char* name);
  // Refuses an upload larger than it may be (the text's "%s" is its file
  // name) before its body is read: 413, and the connection ends with it.
  int refuseUploadSize(Message_t* message, const char* format);
  static const char* const kUploadTooLarge;
  static const char* const kUploadNoRoom;
  int uploadReply(Message_t* message, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Gives the open upload up: its temporary file goes, and the room it held.
  void closeUpload();
  // Holds room for the upload of m_fileSize bytes in folder: null, or the
  // refusal's text (nothing held) when the folder's bound or the disk's
  // reserve refuses it.
  const char* reserveUpload(const std::string& folder);
  // Moves the complete upload onto its name; false when that failed.
  bool commitUpload();
  // Refuses the open upload: the bytes received are not its announced size.
  void refuseSize(uint64_t received);
  bool isUploadRequest() const;
  // A request without "Origin" (no browser page behind it), or one whose
  // Origin is the server's own or an allowed one and whose Host names this
  // server, may act for its page (null); else why it may not.
  const char* originRefusal() const;
  // Answers 403 to such a page, logged once a minute per client; the
  // connection ends with it.
  int refuseForeignOrigin(Message_t* message, const char* refusal);
  // The socket's peer address ("" when unknown).
  std::string peerAddress() const;
  // The scheme the browser used: the connection's, or the one a trusted
  // proxy in front reports in X-Forwarded-Proto.
  std::string browserScheme() const;

  // Static files.
  int httpSendFile(Message_t* message);
  int sendFile(Message_t* message, const std::string& extension);
  // The fields the site's rule gives a plain file, in place of the context's.
  int siteFileFields(Message_t* message);
  // A file anyone may have written: never sniffed, run in a sandbox, and a
  // download (attachment) where the browser would show it.
  void addUntrustedFields(bool attachment);
  // Opens the file and sends its header, then its first pieces (none for HEAD).
  int streamFile(Message_t* message);
  // Posts the file's next pieces while fewer than two writes are on their
  // way (one for a kept body) and, through a layer that encodes them, while
  // they leave the connection's unwritten bytes within
  // Logical_Protocols::kUnwrittenBound; the stream ends once its last piece
  // is written.
  int sendPieces(Message_t* message);
  // Whether bytes more keep what waits to be written within that bound, or
  // none of this layer's writes is on its way (whose completion would post
  // them).
  bool roomFor(uint64_t bytes) const;
  void endStream();
  bool streaming() const { return m_stream.file != nullptr || m_stream.kept != nullptr; }
  bool fileStatistics(Message_t* message, const std::string& path, struct stat* st, int* result);
  std::string absoluteRoot() const;
  // True when name exists and its real path (links followed) is outside the
  // real path of the site's root. With uploaded, also tells whether name is
  // (or would be) in a folder that uploads are written to; with untrusted,
  // whether its real path (or the one it would have) lies in one of the
  // server's untrusted folders.
  bool leavesRoot(const std::string& name, bool* uploaded = nullptr, bool* untrusted = nullptr) const;
  bool inUploadFolder(const char* realFolder) const;
  // Whether a real path is one of the server's untrusted folders or below one.
  bool inUntrustedRealFolder(const std::string& realPath) const;
  // Whether the file is one of those never served (HTTP_Parms::unservedFiles).
  bool unserved(const struct stat& st) const;
  // The real path of the site's root ("" when it has none).
  const std::string& realRoot() const;
  int refuseOutside(Message_t* message);

  // Responses.
  int makeHttpHeader(uint64_t length);
  // The header lines after the fixed ones, request or response alike: the
  // length (or chunking), cookies and the caller's fields.
  void appendBodyFields(uint64_t length);
  // A field the header builder writes after the caller's fields: both texts
  // live until the header is made.
  struct LateField {
    const char* name;  // null once written
    size_t nameLength;
    const char* value;
  };
  std::vector<LateField> m_lateFields;
  void addLateField(const char* name, const char* value);
  // The answer has the field, from the caller or the builder.
  bool hasOutField(const char* name) const;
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
  int m_lastResult = Toskel::CONTEXT_EVALUATE_CONTINUE;
  int m_maxRequestTime = 0;
  time_t m_headStart = 0;   // first byte of an unfinished request head (0: none)
  bool m_readTimed = false;  // the receive time-out is a request limit's, not the idle one
  bool m_headHandled = false;  // a request read in pieces had its head checked
  // The slice being received: 0 not begun, 1 written as it arrives, 2 refused
  // (the rest of its body is read past, then m_uploadRefusal answers).
  int m_uploadStep = 0;
  std::string m_uploadRefusal;
  uint64_t m_sliceBytes = 0;
  int m_writesInFlight = 0;
  int m_interimWrites = 0;      // "100 Continue" answers not yet completed
  bool m_continueSent = false;  // the current request had its "100 Continue"

  bool m_readRequest = false;  // m_leftOverData holds only part of a unit
  WebSockets_OpCode m_writeOpCode = WS_TEXT;
  bool m_writeLastFragment = true;
  uint64_t m_pongWriteId = 0;  // the write of the pong not completed yet (0: none)
  bool m_pongWaiting = false;  // m_pendingPong goes out when that one is written
  std::string m_pendingPong;
};

// The request a context answers: what the layer parsed and routed.
class HttpRequestView {
 public:
  explicit HttpRequestView(const LP_HTTP& http) : m_http(http) {}
  // The whole request (body included) has been read.
  bool complete() const { return m_http.m_parser.messageComplete; }
  // Why the context is called: a file, a server page, a dynamic path, ...
  LP_HTTP::DYN_REQ_TYPE kind() const { return m_http.m_dynReqType; }
  // The decoded path in lower case.
  const std::string& path() const { return m_http.m_requestPath; }
  // The decoded path as the request spelled it.
  const std::string& urlPath() const { return m_http.m_urlPath; }
  // The file a server page or static file request names.
  const std::string& fileName() const { return m_http.m_fileName; }
  const HTTP_DYN_REQ* dynamicPath() const { return m_http.m_dynReq; }
  const HTTP_Site* site() const { return m_http.m_site; }
  const HTTP_Parms* settings() const { return m_http.m_parms; }
  // A header field by name (any case), or null.
  const HTTP_Field_s* header(const char* name) const { return m_http.m_parser.headers.find(name); }
  const HTTP_Fields_s& headers() const { return m_http.m_parser.headers; }
  const HTTP_Fields_s& query() const { return m_http.m_parser.queryFields; }
  // The request let the connection go on after its answer.
  bool keepAlive() const { return m_http.m_inConnection == LP_HTTP::CONNECTION_KEEP_ALIVE; }
  // Client mode: the status of the answer that was read.
  int status() const { return m_http.m_status; }

 private:
  const LP_HTTP& m_http;
};

// The answer a context gives: status, connection and header fields; the body
// is what it writes next.
class HttpResponseView {
 public:
  explicit HttpResponseView(LP_HTTP& http) : m_http(http) {}
  void setStatus(int status) { m_http.m_status = status; }
  // Keep the connection after this answer, or say nothing of it.
  void setKeepAlive(bool keep) {
    m_http.m_outConnection = keep ? LP_HTTP::CONNECTION_KEEP_ALIVE : LP_HTTP::CONNECTION_NONE;
  }
  // Adds a field; a field of the same name gets one more value.
  void addField(const char* name, const char* value) { m_http.m_outFields.add(name, value); }
  bool hasField(const char* name) const { return m_http.m_outFields.find(name) != nullptr; }
  // Client mode: the method (an index of STR_HTTP_METHOD) and path of the next request.
  void setRequest(int method, const std::string& target) {
    m_http.m_method = method;
    m_http.m_requestTarget = target;
  }

 private:
  LP_HTTP& m_http;
};

inline HttpRequestView LP_HTTP::request() const { return HttpRequestView(*this); }
inline HttpResponseView LP_HTTP::response() { return HttpResponseView(*this); }

}  // namespace Tessaro

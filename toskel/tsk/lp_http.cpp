#include "tsk/lp_http.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "tsk/clock.h"
#include "tsk/context.h"
#include "tsk/handle.h"
#include "tsk/http_response.h"
#include "tsk/log.h"
#include "tsk/lnx_socket.h"
#include "tsk/logical_protocols.h"
#include "tsk/super_context.h"
#include "tsk/url_coding.h"

namespace Tessaro {

const char* const LP_HTTP::STR_HTTP_METHOD[10] = {"GET",    "HEAD",  "POST",    "PUT",     "PLACE",
                                                  "DELETE", "TRACE", "CONNECT", "OPTIONS", "PATCH"};
const char* const LP_HTTP::STR_HTTP_CONNECTION[4] = {"", "keep-alive", "close", "upgrade"};
bool LP_HTTP::s_DateCtrl = true;
DONT_ZIP_FILES_s LP_HTTP::s_dontZipMap;

namespace {

Logical_Protocol* makeHttpLayer(LP_Interface* lp, const Logical_Protocol_Parm* parm) {
  return new LP_HTTP(lp, parm->http, parm->type);
}

const char* firstValueOf(const HTTP_Fields_s& fields, const char* name) {
  const HTTP_Field_s* f = fields.find(name);
  return f != nullptr ? f->firstValue().c_str() : nullptr;
}

}  // namespace

void LP_HTTP::registerLayer() {
  Logical_Protocols::setLayerMaker(PROTOCOL_HTTP, makeHttpLayer);
  Logical_Protocols::setLayerMaker(PROTOCOL_WEBSOCKET, makeHttpLayer);
  Logical_Protocols::setLayerMaker(PROTOCOL_AJAX, makeHttpLayer);
}

LP_HTTP::LP_HTTP(LP_Interface* lp, HTTP_Parms* parms, Protocol_Type_e type)
    : Logical_Protocol(lp), m_parms(parms), m_subProtocol(type) {
  readSize = 20480;
  if (m_parms != nullptr) {
    m_parser.maxHeaderSize = static_cast<uint64_t>(m_parms->maxHeaderSize > 0 ? m_parms->maxHeaderSize : 0);
    m_parser.maxBodySize = static_cast<uint64_t>(m_parms->maxBodySize > 0 ? m_parms->maxBodySize : 0);
    m_parser.maxUrlSize = static_cast<uint64_t>(m_parms->maxUrlSize > 0 ? m_parms->maxUrlSize : 0);
    requestTimeLimit = m_parms->maxRequestTime;
  }
  m_parser.bodyLimitOf = [this](const LP_HTTP_PARSER& parser) {
    bool keep = true, fields = false;
    const uint64_t limit = bodyLimitFor(parser, &keep, &fields);
    m_parser.discardBody = !keep;
    m_parser.formFields = fields;
    return limit;
  };
}

LP_HTTP::~LP_HTTP() { closeUpload(); }

const char* LP_HTTP::name() {
  if (m_subProtocol == PROTOCOL_WEBSOCKET) return "websockets";
  if (m_subProtocol == PROTOCOL_AJAX) return "ajax";
  return "HTTP";
}

uint64_t LP_HTTP::estimatedReadSize(uint64_t size) {
  return m_subProtocol == PROTOCOL_WEBSOCKET ? size + 16 : size;
}

void LP_HTTP::clearHttpState() {
  m_parser.clear();
  m_outFields.clear();
  readSize = 20480;
  m_originField = m_refererField = m_hostField = nullptr;
  m_method = 10;
  m_allowedMethods.clear();
  m_dynReq = nullptr;
  m_requestPath.clear();
  m_urlPath.clear();
  m_site = nullptr;
  m_routed = false;
  m_contentType = nullptr;
  m_boundary.clear();
  m_urlEncoded = false;
  m_chunk = CHUNK_NONE;
  m_messageComplete = false;
  m_continueSent = false;
  m_scheme.clear();
  m_inCookies.clear();
  m_headStart = 0;
  m_headHandled = false;
  m_uploadStep = 0;
  m_uploadRefusal.clear();
  m_sliceBytes = 0;
  m_ownFieldsFirst = false;
}

void LP_HTTP::clearState() {
  clearWsState();
  clearHttpState();
  endStream();
  m_leftOverData.allocBuffer(0);
}

bool LP_HTTP::haveLeftOverData() {
  if (m_readRequest || m_leftOverData.size == 0) return false;
  // The stack sends a notification to process the bytes.
  m_leftOverQueued = true;
  return true;
}

void LP_HTTP::close() {
  if (m_lastResult == Toskel::CONTEXT_EVALUATE_DONE && m_subProtocol == PROTOCOL_WEBSOCKET)
    sendWsCloseMessage(m_wsCloseCode);
  m_wsCloseCode = 1000;
  clearState();
  closeUpload();
  phase = 0;
}

int LP_HTTP::evaluate(Message_t* message) {
  if (Super_Context::s_logLpMessage && context != nullptr) context->logMessage(__FILE__, __LINE__, message);
  m_lastResult = Toskel::CONTEXT_EVALUATE_CONTINUE;
  m_encoded.reset();
  if (message->IoResult != 0) {
    phase = 0;
    m_lastResult = processError(message, message->IoResult);
  } else {
    switch (message->type) {
      case MSG_TYPE_ACCEPT:
        m_lastResult = onAccept(message);
        break;
      case MSG_TYPE_CONNECT:
        m_lastResult = onConnect(message);
        break;
      case MSG_TYPE_READ:
        m_lastResult = onRead(message);
        break;
      case MSG_TYPE_WRITE:
        m_lastResult = onWrite(message);
        break;
      default:
        m_lastResult = callEncapsulated(message, true);
        break;
    }
  }
  const int result = m_lastResult;
  if (result == Toskel::CONTEXT_EVALUATE_CONTINUE && m_subProtocol == PROTOCOL_WEBSOCKET && (phase & PHASE_APP_READY) &&
      !m_wsHandedOver) {
    if (m_lps->HandleRead(readSize, this) != 0) m_lastResult = Toskel::CONTEXT_EVALUATE_ERROR;
    return m_lastResult;
  }
  // A server connection that ends here, after no failed read or write.
  const bool ends =
      result == Toskel::CONTEXT_EVALUATE_DONE && message->IoResult == 0 && side == SIDE_SERVER && handle != nullptr;
  if (ends && (m_subProtocol != PROTOCOL_WEBSOCKET || (phase & PHASE_HANDSHAKE)) &&
      (message->type == MSG_TYPE_WRITE || (answersEnded() && !writesPending()))) {
    // The last answer is written, whoever wrote it, and the connection ends:
    // the client may have sent more than was read (pipelined requests, the
    // rest of a refused body), and a plain close would reset the connection
    // and take from the client what it has not read yet.
    handle->lingerOnClose = true;
  } else if (ends && m_subProtocol == PROTOCOL_WEBSOCKET && (phase & PHASE_CLOSING)) {
    // Our close frame is out and the WebSocket ends: the peer may still be
    // sending, and closed with its bytes unread the connection would reset
    // and take from it the last frames and the close it has not read yet.
    // A refused browser's linger ends early once it takes nothing (wsRefusal).
    handle->lingerOnClose = true;
    handle->lingerMs = kWsLingerMs;
    handle->lingerYields = wsRefusal(m_wsSentCloseCode);
  }
  if (result != Toskel::CONTEXT_EVALUATE_CONTINUE) {
    clearState();
    if (result == Toskel::CONTEXT_EVALUATE_DONE) close();
  }
  return result;
}

int LP_HTTP::onAccept(Message_t* message) {
  clearState();
  m_parser.restart();
  m_interimWrites = 0;
  phase = PHASE_PRIVATE | PHASE_HANDSHAKE | PHASE_CONNECTED;
  m_dynReqType = DYN_NONE;
  m_inConnection = m_outConnection = CONNECTION_KEEP_ALIVE;
  m_origin.clear();
  m_requestsServed = 0;
  requestStart = 0;
  m_cors = nullptr;
  m_leftOverQueued = false;
  m_writesInFlight = 0;
  readSize = 20480;
  applyIdleTimeout();
  return read(message);
}

int LP_HTTP::onRead(Message_t* message) {
  if (answersEnded()) {
    // Whatever comes after the request the connection ends with (a read
    // the context asked for meanwhile, or bytes kept) is dropped and nothing
    // more is read: the answers already given are the last, and the
    // connection ends once they are written.
    m_leftOverQueued = false;
    m_leftOverData.allocBuffer(0);
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  if (message->transferred == 0) {
    // The stack's request to process buffered input.
    const bool queued = m_leftOverQueued;
    m_leftOverQueued = false;
    if (m_leftOverData.size == 0) {
      if (queued) return read(message);  // a network read already took the bytes
      phase &= ~PHASE_CONNECTED;
      return Toskel::CONTEXT_EVALUATE_DONE;
    }
  }
  if (streaming() && m_subProtocol != PROTOCOL_WEBSOCKET) {
    // The next request waits for the file's last piece (a context that asks
    // for input meanwhile must not have it answered in the middle of the
    // file): its bytes are kept, and taken up when the file is written.
    if (message->transferred > 0) m_leftOverData.append(message->data, message->transferred);
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  if (m_subProtocol != PROTOCOL_WEBSOCKET || (phase & PHASE_HANDSHAKE)) return processHTTPMessage(message);
  return processWebSocketsMessage(message);
}

int LP_HTTP::idleTimeoutSeconds() const {
  if (m_parms == nullptr) return 0;
  return m_parms->keepAliveTimeout > 0 ? m_parms->keepAliveTimeout : m_parms->idleTimeout;
}

void LP_HTTP::applyIdleTimeout() {
  if (m_parms == nullptr || handle == nullptr) return;
  const int seconds = idleTimeoutSeconds();
  if (seconds <= 0) {
    handle->clearReceiveTimeout();
    return;
  }
  setReceiveTimeout(seconds);
}

bool LP_HTTP::armReadTimeout() {
  // The request's limit (from its first read) and the head's (from its first
  // byte); the nearer one is this read's time-out, never longer than idle.
  long left = requestTimeLeft();
  if (left == 0) return false;
  if (m_headStart != 0 && m_parms != nullptr && m_parms->maxHeaderTime > 0) {
    const long head = static_cast<long>(m_parms->maxHeaderTime) - static_cast<long>(clock().seconds() - m_headStart);
    if (head <= 0) return false;
    if (left < 0 || head < left) left = head;
  }
  if (left > 0) {
    setReceiveTimeout(static_cast<int>(nearerWait(left, idleTimeoutSeconds())));
    m_readTimed = true;
  } else if (m_readTimed) {
    m_readTimed = false;
    applyIdleTimeout();
  }
  return true;
}

void LP_HTTP::endHeadClock() {
  m_headStart = 0;
  // The reads that follow may be the context's own (a poll held open): they
  // wait the idle time-out again, not what was left of the head's.
  if (m_readTimed && requestTimeLimit <= 0) {
    m_readTimed = false;
    applyIdleTimeout();
  }
}

int LP_HTTP::readTimedOut(Message_t* message) {
  if (m_subProtocol == PROTOCOL_WEBSOCKET && !(phase & PHASE_HANDSHAKE))
    return Logical_Protocol::readTimedOut(message);
  TSK_LOG(W, "LPH", __LINE__) << logPrefix() << "request not complete within its time limit, closed" << log_endl;
  m_leftOverData.allocBuffer(0);
  return writeHtmlErrorMessage(__FILE__, __LINE__, message, 408, "Request Timeout 408, the request took too long");
}

bool LP_HTTP::queueLeftOver() {
  if (m_leftOverData.size == 0 || m_readRequest || m_leftOverQueued) return false;
  Context_t* c = dynamic_cast<Context_t*>(context);
  if (c == nullptr || handle == nullptr) return false;
  m_leftOverQueued = true;
  // Answers the peer has not taken yet: its next request waits for them to
  // drain (the stack fires this run then).
  if (m_lps->holdLeftOver(this)) return true;
  lpInterface->leftOver = this;
  handle->fireReadLeftOverNotification(c, lpInterface);
  return true;
}

bool LP_HTTP::answersEnded() const {
  if (side == SIDE_CLIENT || (m_subProtocol == PROTOCOL_WEBSOCKET && !(phase & PHASE_HANDSHAKE))) return false;
  if (m_inConnection == CONNECTION_ERROR_SENT) return true;
  auto ends = [](HTTP_Connection c) {
    return c == CONNECTION_NONE || c == CONNECTION_CLOSE || c == CONNECTION_ERROR_SENT;
  };
  return m_messageComplete && (ends(m_inConnection) || ends(m_outConnection));
}

bool LP_HTTP::writesPending() const {
  // This layer's own count, and the connection's queue for the writes made
  // above it (a page the context answers) or below it.
  return m_writesInFlight > 0 || (handle != nullptr && handle->writeQueueLength() > 0);
}

int LP_HTTP::nextRequest(Message_t* message) {
  if (answersEnded()) {
    // The connection ends once the answers are written: the requests sent
    // after this one are dropped unanswered.
    m_leftOverData.allocBuffer(0);
    return endOnceWritten();
  }
  // A pipelined request already here runs before the network is read again.
  if (m_inConnection == CONNECTION_KEEP_ALIVE && m_outConnection == CONNECTION_KEEP_ALIVE && queueLeftOver())
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  return read(message);
}

int LP_HTTP::processHTTPMessage(Message_t* message) {
  const bool fromLeftOver = m_leftOverData.size > 0;
  if (fromLeftOver && message->transferred > 0) m_leftOverData.append(message->data, message->transferred);
  const char* input = fromLeftOver ? m_leftOverData.data : message->data;
  const uint64_t inputLength = fromLeftOver ? m_leftOverData.size : message->transferred;
  if (m_messageComplete) {
    clearHttpState();
    m_status = 0;
    m_dynReqType = DYN_NONE;
  }
  const size_t consumed = m_parser.parse(input, inputLength);
  if (consumed == 0 && m_parser.conclusion == LP_HTTP_PARSER::CONCLUSION_ERROR) {
    TSK_LOG(E, "LPH", __LINE__) << "error in parsing of HTTP request " << LP_HTTP_PARSER::trace(input, inputLength)
                                << log_endl;
    m_leftOverData.allocBuffer(0);
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, m_parser.httpStatus ? m_parser.httpStatus : 400,
                                 "HTTP parse error: %s, code: %d, description: %s", m_parser.statusName,
                                 m_parser.statusIndex, m_parser.statusDescription);
  }
  switch (m_parser.conclusion) {
    case LP_HTTP_PARSER::CONCLUSION_COMPLETE:
    case LP_HTTP_PARSER::CONCLUSION_COMPLETE_MORE:
      m_messageComplete = true;
      requestStart = 0;
      endHeadClock();
      break;
    case LP_HTTP_PARSER::CONCLUSION_INCOMPLETE:
      m_leftOverData.allocBuffer(0);
      readSize = 20480;
      if (m_parser.headersComplete) {
        endHeadClock();
        verifyContentType();
        if (!m_continueSent) {
          const int r = sendContinue(message);
          if (r != Toskel::CONTEXT_EVALUATE_CONTINUE) return r;
        }
        // An upload slice goes to its file as it arrives.
        if (!m_boundary.empty() || (m_parms != nullptr && m_parms->earlyDispatch) || isUploadRequest()) break;
      } else if (m_headStart == 0 && inputLength > 0 && side != SIDE_CLIENT) {
        m_headStart = clock().seconds();  // the head's clock runs from its first byte
      }
      return read(message);
    default: {
      // Traced before the kept bytes go: input may be them.
      const std::string trace = LP_HTTP_PARSER::trace(input, inputLength);
      m_leftOverData.allocBuffer(0);
      const int code = m_parser.statusIndex;
      if (code == LP_HTTP_PARSER::LPHP_VAL_EXCEEDED_ADM_SIZE || code == LP_HTTP_PARSER::LPHP_FLD_EXCEEDED_ADM_SIZE ||
          code == LP_HTTP_PARSER::LPHP_BODY_EXCEEDED_ADM_SIZE || code == LP_HTTP_PARSER::LPHP_URL_EXCEEDED_ADM_SIZE) {
        const bool body = code == LP_HTTP_PARSER::LPHP_BODY_EXCEEDED_ADM_SIZE;
        const bool url = code == LP_HTTP_PARSER::LPHP_URL_EXCEEDED_ADM_SIZE;
        const uint64_t max = body ? m_parser.bodyLimit : url ? m_parser.maxUrlSize : m_parser.maxHeaderSize;
        TSK_LOG(E, "LPH", __LINE__) << (body ? "error, body exceeded maximum size (max="
                                             : url ? "error, URL exceeded maximum size (max="
                                                   : "error, headers exceeded maximum size (max=")
                                    << max << ") " << trace << log_endl;
        // An upload's browser reads the reason in the upload's own words.
        if (body && side != SIDE_CLIENT && isUploadRequest()) return refuseUploadSize(message, kUploadTooLarge);
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, m_parser.httpStatus ? m_parser.httpStatus : 413,
                                     "HTTP parse error, code: %d, description: %s, max size %d", code,
                                     m_parser.statusDescription, static_cast<int>(max));
      }
      TSK_LOG(E, "LPH", __LINE__) << "error in parsing of HTTP request " << trace << log_endl;
      return writeHtmlErrorMessage(__FILE__, __LINE__, message, m_parser.httpStatus ? m_parser.httpStatus : 400,
                                   "HTTP parse error, code: %d, description: %s", code, m_parser.statusDescription);
    }
  }
  if (!m_headHandled && !m_parser.headersComplete) {
    // Traced while input still holds the bytes (they may be the kept ones).
    TSK_LOG(E, "LPH", __LINE__) << "error in parsing of HTTP request: incomplete headers "
                                << LP_HTTP_PARSER::trace(input, inputLength) << log_endl;
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 400, "Malformed header");
  }
  // Keep what follows the request before anything is answered.
  if (consumed < inputLength) {
    std::string rest(input + consumed, inputLength - consumed);
    m_leftOverData.allocBuffer(rest.size());
    m_leftOverData.append(rest.data(), rest.size());
  } else {
    m_leftOverData.allocBuffer(0);
  }
  if (m_headHandled) {
    // The rest of a request handed on in pieces: its head was checked with the first.
    const int result = processServerHttpMessage(message);
    if (result == Toskel::CONTEXT_EVALUATE_CONTINUE && !m_messageComplete) m_parser.body.reset();
    return result;
  }
  const int major = m_parser.httpMajorVersion();
  const int minor = m_parser.httpMinorVersion();
  const bool forced = Super_Context::s_LpHttpForceKeepConnection;
  if (major == 1 && minor == 0) {
    m_inConnection = m_outConnection = forced ? CONNECTION_KEEP_ALIVE : CONNECTION_NONE;
  } else if (major == 1) {
    // A later 1.x minor version is understood as 1.1, the highest this server speaks.
    if (m_parser.headers.find("connection") != nullptr && !m_parser.connectionKeepAlive())
      m_inConnection = m_outConnection = forced ? CONNECTION_KEEP_ALIVE : CONNECTION_NONE;
    else
      m_inConnection = m_outConnection = CONNECTION_KEEP_ALIVE;
  } else if (major == 2 && minor == 0) {
    m_inConnection = m_outConnection = CONNECTION_KEEP_ALIVE;
  } else {
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 400,
                                 "Bad request 400, unsuported HTTP version: HTTP/%d.%d", major, minor);
  }
  // Host belongs to requests: a response read in client mode has none.
  if (const char* problem = side == SIDE_CLIENT ? nullptr : hostProblem())
    return writeHtmlErrorMessage(__FILE__, __LINE__, message, 400, "Bad request 400, %s", problem);
  m_originField = m_parser.headers.find("Origin");
  m_refererField = m_parser.headers.find("Referer");
  m_scheme = (lpInterface->secure || lpInterface->secure2) ? "https" : "http";
  m_gzip = 0;
  if (m_parms != nullptr && !m_parms->gzipOff) {
    const char* ae = firstValueOf(m_parser.headers, "Accept-Encoding");
    if (ae != nullptr && std::strstr(ae, "gzip") != nullptr && std::strstr(ae, "deflate") != nullptr) m_gzip = 1;
  }
  int result = processInCookies(message);
  if (result != Toskel::CONTEXT_EVALUATE_CONTINUE || m_status != 0) return result;
  m_headHandled = side != SIDE_CLIENT;
  result = side == SIDE_CLIENT ? processClientHttpMessage(message) : processServerHttpMessage(message);
  if (result == Toskel::CONTEXT_EVALUATE_CONTINUE && !m_messageComplete) m_parser.body.reset();
  return result;
}

int LP_HTTP::processInCookies(Message_t* message) {
  const HTTP_Field_s* f = m_parser.headers.find("cookie");
  if (f == nullptr) return Toskel::CONTEXT_EVALUATE_CONTINUE;
  const std::string error = m_inCookies.parse(f->values);
  if (error.empty()) return Toskel::CONTEXT_EVALUATE_CONTINUE;
  if (Super_Context::s_logContextMessage && context != nullptr) context->logMessage(__FILE__, __LINE__, message);
  return writeHtmlErrorMessage(__FILE__, __LINE__, message, 400, "Bad request 400, %s", error.c_str());
}

int LP_HTTP::onWrite(Message_t* message) {
  if (m_pongWriteId != 0 && message->id.load() == m_pongWriteId) {
    // This layer's own pong: the context wrote nothing.
    m_pongWriteId = 0;
    if (m_pongWaiting && (phase & PHASE_CONNECTED)) {
      m_pongWaiting = false;
      const std::string payload = std::move(m_pendingPong);
      m_pendingPong.clear();
      const long r = writePong(payload.data(), payload.size());
      if (r != 0) return processError(message, static_cast<int>(r));
    }
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  if (m_interimWrites > 0) {
    // Writes complete in their order: this is a "100 Continue", nobody else's business.
    --m_interimWrites;
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  if (m_writesInFlight > 0) --m_writesInFlight;
  if (streaming()) {
    const int r = sendPieces(message);
    if (r != Toskel::CONTEXT_EVALUATE_CONTINUE || streaming()) return r;
    // The whole file is written: the connection goes on as after any answer.
    if (m_inConnection == CONNECTION_KEEP_ALIVE && m_outConnection == CONNECTION_KEEP_ALIVE) {
      const int next = nextRequest(message);
      if (next != Toskel::CONTEXT_EVALUATE_CONTINUE) return next;
    }
  }
  if (m_inConnection == CONNECTION_ERROR_SENT) return endOnceWritten();
  if (m_subProtocol == PROTOCOL_WEBSOCKET) {
    if (!(phase & PHASE_CONNECTED)) return endOnceWritten();  // once our close frame is out
    phase |= PHASE_APP_READY;
    return callEncapsulated(message, true);
  }
  if (m_chunk == CHUNK_NONE &&
      (m_inConnection != CONNECTION_KEEP_ALIVE || m_outConnection != CONNECTION_KEEP_ALIVE)) {
    if (m_dynReqType != DYN_NONE) {
      const int r = callEncapsulated(message, true);
      if (r != Toskel::CONTEXT_EVALUATE_CONTINUE) return r;
    }
    // The response said "close": the connection ends once it is written.
    return endOnceWritten();
  }
  if (m_dynReqType == DYN_NONE) {
    if (!(phase & (PHASE_PRIVATE | PHASE_HANDSHAKE))) phase |= PHASE_APP_READY;
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  return callEncapsulated(message, true);
}

// ---- routing ----

int LP_HTTP::notFound(Message_t* message, int line) {
  const std::string url = encodeForError(m_urlPath);
  if (m_refererField != nullptr)
    return writeHtmlErrorMessage(__FILE__, line, message, 404, "URL: %s, referrer: %s", url.c_str(),
                                 encodeForError(m_refererField->firstValue()).c_str());
  return writeHtmlErrorMessage(__FILE__, line, message, 404, "URL: %s", url.c_str());
}

bool LP_HTTP::isNumericHost(const std::string& host) {
  const std::string h = host.substr(0, host.find(':'));
  if (h.size() > 16) return false;
  in_addr a;
  return inet_pton(AF_INET, h.c_str(), &a) == 1;
}

int LP_HTTP::processServerHttpMessage(Message_t* message) {
  m_status = 0;
  if (m_method == 10) {
    m_cors = nullptr;
    for (int i = 0; i < 10; ++i)
      if (std::strcmp(m_parser.method, STR_HTTP_METHOD[i]) == 0) m_method = i;
    if (m_method == 10)
      return writeHtmlErrorMessage(__FILE__, __LINE__, message, 501, "Not implemented 501, unknown HTTP method: %s",
                                   m_parser.method);
    if (m_method == 8 && !m_parms->optionsAllowed) {
      Super_Context::printMessage(true, __FILE__, __LINE__, 3, -3, nullptr, 0, "HTTP method OPTIONS is not allowed'");
      return Toskel::CONTEXT_EVALUATE_DONE;
    }
  }
  if (m_requestPath.empty()) {
    std::string decoded(m_parser.path.size + 1, '\0');
    decoded.resize(UrlDecode(m_parser.path.data, m_parser.path.size, &decoded[0], decoded.size(), false));
    // Decoding refuses a NUL (no file name holds one; it would cut the path short).
    if (m_parser.path.size > 0 && (decoded.empty() || decoded.find('\0') != std::string::npos))
      return writeHtmlErrorMessage(__FILE__, __LINE__, message, 400, "Bad request 400, NUL byte in the path");
    m_urlPath = decoded;
    if (m_urlPath != "*") {
      m_requestPath.assign(m_parser.path.data, m_parser.path.size);
      const int r = processSite(message);
      m_requestPath = m_urlPath;
      if (m_status != 0 || r != Toskel::CONTEXT_EVALUATE_CONTINUE) return r;
    } else {
      m_requestPath = "*";
      if (m_method != 8)
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "URL: %s", encodeForError(m_urlPath).c_str());
    }
  }
  if (m_hostField == nullptr) {
    m_hostField = m_parser.headers.find("Host");
    if (m_parms->onlyHostNames) {
      if (m_hostField == nullptr) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, -3, nullptr, 0, "missing header '%s'", "Host");
        return Toskel::CONTEXT_EVALUATE_DONE;
      }
      if (isNumericHost(m_hostField->firstValue())) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, -3, nullptr, 0,
                                    "numeric hosts in 'Host' header are not allowed (%s)",
                                    m_hostField->firstValue().c_str());
        return Toskel::CONTEXT_EVALUATE_DONE;
      }
    }
  }
  // The list of allowed methods is made only where it is narrowed further
  // or named in the answer (cross-origin requests, OPTIONS); the others only
  // ask whether every list has their method.
  const bool methodList = m_originField != nullptr || m_method == 8;
  if (methodList) {
    m_allowedMethods = m_parms->methods;
    if (m_site != nullptr) m_allowedMethods &= m_site->methods;
    if (m_dynReq != nullptr) m_allowedMethods &= m_dynReq->methods;
  }

  if (phase & PHASE_HANDSHAKE) {
    if (HTTP_Field_s* key = m_parser.headers.find("Sec-WebSocket-Key")) {
      phase &= ~PHASE_HANDSHAKE;
      requestTimeLimit = 0;  // no per-request limit on a WebSocket
      return wsServerHandshaking(message, key);
    }
  }

  // A request without "Origin" is not cross-origin, OPTIONS included.
  if (m_originField != nullptr) {
    const std::string origin = m_originField->valuesStr();
    if ((origin != "null" || m_method == 8) && m_cors == nullptr) {
      const std::string base =
          m_scheme + "://" + (m_hostField != nullptr ? m_hostField->valuesStr() : std::string("localhost"));
      if (base != origin) {
        m_origin = origin;
        if (m_site != nullptr) {
          std::shared_lock<std::shared_mutex> siteLock(m_site->lock);
          std::shared_lock<std::shared_mutex> corsLock(m_site->cors.lock);
          for (HTTP_CORS* c : m_site->cors)
            if (c->origin == origin || c->origin == "*") {
              m_cors = c;
              break;
            }
        }
        if (m_cors != nullptr) {
          if (m_method != 8) m_allowedMethods &= m_cors->methods;
        } else {
          Super_Context::printMessage(true, __FILE__, __LINE__, 3, 401, nullptr, 0,
                                      "cross domain request error, unauthorized domain '%s' base '%s'",
                                      origin.c_str(), base.c_str());
          m_status = 401;
          const int r = writeHeaderOnly(message);
          if (r == Toskel::CONTEXT_EVALUATE_CONTINUE && !m_messageComplete) {
            // Refused before its body was all read: the connection ends with the answer.
            m_inConnection = CONNECTION_ERROR_SENT;
            return r;
          }
          return r == Toskel::CONTEXT_EVALUATE_CONTINUE ? nextRequest(message) : r;
        }
      }
    }
  }
  const bool allowed = methodList ? m_allowedMethods.exists(m_parser.method)
                                  : m_parms->methods.exists(m_parser.method) &&
                                        (m_site == nullptr || m_site->methods.exists(m_parser.method)) &&
                                        (m_dynReq == nullptr || m_dynReq->methods.exists(m_parser.method));
  if (allowed) {
    if (m_method == 8) return dizoRizadaOptions(message);
    verifyContentType();
    // What the context is handed, and an upload, acts for the page that sent
    // it (a simple form post needs no preflight): a page of another origin
    // is refused.
    if (!m_boundary.empty() || m_dynReq != nullptr || isUploadRequest())
      if (const char* refusal = originRefusal()) return refuseForeignOrigin(message, refusal);
    if (!m_boundary.empty()) return contextOwnedRequisition(message, DYN_MULTIPART);
    if (m_dynReq != nullptr) return contextOwnedRequisition(message, DYN_REQUEST);
    if (m_site == nullptr) {
      return writeHtmlErrorMessage(__FILE__, __LINE__, message, 404, "unknown site");
    }
    if (isUploadRequest()) return uploadFile(message);
    const int r = httpSendFile(message);
    // The next request waits for the file's last piece (onWrite).
    if (r == Toskel::CONTEXT_EVALUATE_CONTINUE && streaming()) return r;
    if (r == Toskel::CONTEXT_EVALUATE_CONTINUE && m_inConnection != CONNECTION_ERROR_SENT) return nextRequest(message);
    return r;
  }
  if (m_method == 8) {
    if (m_dynReq == nullptr) return dizoRizadaOptions(message);
    if (m_parms->optionsMode != 1 && m_site != nullptr && m_site->methods.exists("OPTIONS"))
      return dizoRizadaOptions(message);
  }
  return writeHtmlErrorMessage(__FILE__, __LINE__, message, 501, "Bad request 501, method '%s' not alowed",
                               m_parser.method);
}

HTTP_Site* LP_HTTP::findSite(const std::string& path) const {
  HTTP_Site* hit = nullptr;
  {
    HTTP_Sites& sites = m_parms->sites;
    std::shared_lock<std::shared_mutex> g(sites.lock);  // a lookup only
    uint64_t tries = 0;
    auto tryPrefix = [&](const std::string& prefix) {
      auto it = sites.find(prefix);
      if (it != sites.end()) hit = it->second;
    };
    for (size_t i = 0; i < path.size(); ++i) {
      const bool last = i + 1 == path.size();
      if (path[i] == '/') {
        if (tries >= sites.levels) break;
        ++tries;
        tryPrefix(i == 0 ? std::string("/") : path.substr(0, i));
      } else if (last) {
        if (tries >= sites.levels) break;
        ++tries;
        tryPrefix(path);
      }
    }
  }
  return hit;
}

HTTP_DYN_REQ* LP_HTTP::findDynReq(HTTP_Site* site, const std::string& path) const {
  HTTP_DYN_REQ* found = m_parms->dynReqs.isDynamicReq(path);
  if (found == nullptr && site != nullptr) {
    std::shared_lock<std::shared_mutex> g(site->lock);
    found = site->dynReqs.isDynamicReq(path);
  }
  return found;
}

HTTP_Site* LP_HTTP::route(const std::string& path, HTTP_DYN_REQ** dynReq) const {
  // The body limit looked the request's path up while its header was read.
  if (!m_routed || m_routedPath != path) {
    m_routedSite = findSite(path);
    m_routedDynReq = m_routedSite != nullptr ? findDynReq(m_routedSite, path) : nullptr;
    m_routedPath = path;
    m_routed = true;
  }
  *dynReq = m_routedDynReq;
  return m_routedSite;
}

int LP_HTTP::processSite(Message_t* message) {
  asciiLowerInPlace(m_requestPath);
  HTTP_DYN_REQ* dynReq = nullptr;
  m_site = route(m_requestPath, &dynReq);
  if (m_site == nullptr) return notFound(message, __LINE__);
  const int redirected = verifyRedirection(message);
  if (m_status != 0 || redirected != Toskel::CONTEXT_EVALUATE_CONTINUE) return redirected;
  m_dynReq = dynReq;
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

uint64_t LP_HTTP::bodyLimitFor(const LP_HTTP_PARSER& parser, bool* keep, bool* fields) const {
  *keep = true;
  *fields = false;
  // A response read in client mode is all its body.
  if (m_parms == nullptr || side == SIDE_CLIENT) return parser.maxBodySize;
  // An upload slice is written to its file as it comes, never split into
  // fields; no slice is larger than the file, nor the file than the folder.
  if (isUploadRequest()) return uploadBodyLimit();
  std::string path(parser.path.data, parser.path.size);
  asciiLowerInPlace(path);
  HTTP_DYN_REQ* dynReq = nullptr;
  const bool dynamic = route(path, &dynReq) != nullptr && dynReq != nullptr;
  // A command is its body: nothing reads a form's fields of it.
  if (dynamic) return parser.maxBodySize != 0 ? parser.maxBodySize : kDynamicBodyCap;
  // A file, a server page or a missing path answers without the body: it is
  // read past, and only a form's fields are taken from it (a server page's
  // parameters, a file's "download"). A multipart form goes to the context
  // in pieces.
  const HTTP_Field_s* type = parser.headers.find("Content-Type");
  const bool multipart = type != nullptr && type->valuesStr().compare(0, 19, "multipart/form-data") == 0;
  *keep = multipart;
  *fields = !multipart;
  return parser.maxBodySize != 0 ? parser.maxBodySize : kStaticBodyCap;
}

uint64_t LP_HTTP::uploadBodyLimit() const {
  const uint64_t body = m_parser.maxBodySize;
  const uint64_t folder = m_parms != nullptr ? m_parms->maxUploadBytes : 0;
  if (body == 0 || folder == 0) return body != 0 ? body : folder;
  return std::min(body, folder);
}

const char* LP_HTTP::hostProblem() const {
  const HTTP_Field_s* host = m_parser.headers.find("Host");
  if (host == nullptr) {
    // Only 1.1 and later require the field.
    return m_parser.httpMajorVersion() == 1 && m_parser.httpMinorVersion() == 0 ? nullptr : "missing Host field";
  }
  if (host->values.size() > 1) return "more than one Host field";
  // Read in place: every request has one.
  return isHostAndPort(trimBlanks(host->firstValue()), false) ? nullptr : "invalid Host field";
}

int LP_HTTP::sendContinue(Message_t* message) {
  m_continueSent = true;
  const HTTP_Field_s* expect = m_parser.headers.find("Expect");
  if (expect == nullptr || m_parser.bodyBytes != 0 || m_parser.httpMajorVersion() != 1 ||
      m_parser.httpMinorVersion() == 0 || asciiLower(expect->firstValue()) != "100-continue")
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  // An interim answer: the client sends the body once it has it.
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  const long r = m_lps->HandleWrite(kContinue, sizeof kContinue - 1, this);
  if (r != 0) return processError(message, static_cast<int>(r));
  ++m_interimWrites;
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

void LP_HTTP::verifyContentType() {
  if (m_contentType != nullptr || m_urlEncoded || !m_boundary.empty()) return;
  m_contentType = m_parser.headers.find("Content-Type");
  if (m_contentType == nullptr) return;
  const std::string v = m_contentType->valuesStr();
  if (v == "application/x-www-form-urlencoded") {
    m_urlEncoded = true;
  } else if (v.substr(0, v.find(';')) == "multipart/form-data") {
    m_boundary = v.size() > 30 ? v.substr(30) : std::string();
  }
}

int LP_HTTP::contextOwnedRequisition(Message_t* message, DYN_REQ_TYPE type) {
  if (m_site != nullptr && m_site->enabled == 0) return notFound(message, __LINE__);
  const DYN_REQ_TYPE previous = m_dynReqType;
  m_dynReqType = type;
  if (isUploadRequest()) return uploadFile(message);
  phase &= ~PHASE_PRIVATE;
  if (previous == DYN_NONE || !(phase & PHASE_APP_READY)) {
    phase |= PHASE_APP_READY;
    const int r = callEncapsulated(side == SIDE_CLIENT ? MSG_TYPE_CONNECT : MSG_TYPE_ACCEPT, 0, nullptr, 0, true);
    if (r != Toskel::CONTEXT_EVALUATE_CONTINUE) return r;
    m_lps->pointOnlogicalProtocol(this);
  }
  if (m_parser.body.size > 0) {
    const HTTP_Field_s* ce = m_parser.headers.find("Content-Encoding");
    if (ce != nullptr && ce->valuesStr().find("gzip") != std::string::npos) {
      const uint64_t bound = m_parser.bodyLimit > 0 ? m_parser.bodyLimit : kInflateCap;
      const uint64_t limit = std::min(bound, m_parser.body.size * kInflateRatio);
      const int inflated = uncompress(m_parser.body, limit);
      if (inflated != 0) {
        if (inflated == 2)
          return writeHtmlErrorMessage(__FILE__, __LINE__, message, 413, "inflated message body exceeds %llu bytes",
                                       static_cast<unsigned long long>(limit));
        return writeHtmlErrorMessage(__FILE__, __LINE__, message, 500, "error inflating message body");
      }
    }
  }
  return callEncapsulated(m_parser.body, true);
}

}  // namespace Tessaro

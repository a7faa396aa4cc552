// The HTTP layer on an outgoing connection: request headers, responses
// handed to the context as client responses, and the client side of the
// WebSocket opening handshake.
#include "tsk/http_client.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "tsk/handle.h"
#include "tsk/http_response.h"
#include "tsk/lp_http.h"
#include "tsk/super_context.h"
#include "tsk/url_coding.h"

namespace Tessaro {

namespace {

// "address:port" of one end of a TCP socket; an IPv4 peer reached over an
// IPv6 socket is shown as IPv4.
std::string endpointText(int socket, bool peer) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  const int r = peer ? getpeername(socket, reinterpret_cast<sockaddr*>(&a), &n)
                     : getsockname(socket, reinterpret_cast<sockaddr*>(&a), &n);
  // An empty string stands for failure; getPeerAddress and getLocalAddress treat empty as not yet
  // known, so a later call asks the socket again.
  if (r != 0) return std::string();
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    // A mapped address carries the IPv4 address in the last 4 of its 16 bytes, hence the offset of
    // 12.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
    else inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
  }
  // The longest address text is 45 characters; with the colon, five port digits and the terminator
  // that makes 52, so 80 cannot truncate it.
  char text[80];
  std::snprintf(text, sizeof text, "%s:%d", host, port);
  return text;
}

}  // namespace

// Resolved on first use and then kept in m_peerText, so the text stays available without another
// socket call. IPC handles take the handle's own name instead of a socket address. The result
// refers to the member itself, not to a copy.
const std::string& LP_HTTP::getPeerAddress() {
  if (m_peerText.empty() && handle != nullptr)
    m_peerText = handle->type.load() == HND_TYPE_IPC ? std::string(handle->peerName())
                                                     : endpointText(handle->socket.load(), true);
  return m_peerText;
}

const std::string& LP_HTTP::getLocalAddress() {
  if (m_localText.empty() && handle != nullptr)
    m_localText = handle->type.load() == HND_TYPE_IPC ? std::string(handle->localName())
                                                      : endpointText(handle->socket.load(), false);
  return m_localText;
}

// Rebuilds the form string from scratch: fields are joined by '&' and the values of one field by
// ','. A field a with values 1 and 2 followed by b with value 3 gives "a=1,2&b=3". Names and
// values are copied as they stand.
void LP_HTTP::makeOutMsgFieldString() {
  m_outFormString.clear();
  for (size_t i = 0; i < m_outFormFields.size(); ++i) {
    const HTTP_Field_s* f = m_outFormFields.at(i);
    if (i > 0) m_outFormString += '&';
    m_outFormString += f->name;
    m_outFormString += '=';
    for (size_t k = 0; k < f->values.size(); ++k) {
      if (k > 0) m_outFormString += ',';
      m_outFormString += f->values[k];
    }
  }
}

// Appends to m_encoded without emptying it, so a caller starting a new request resets the buffer
// first, as wsClientHandshaking does. Returns 0, or -1234 for an unknown method.
int LP_HTTP::makeClientHttpHeader(uint64_t length) {
  makeOutMsgFieldString();
  if (m_parms != nullptr)
    for (const auto& h : m_parms->headers) m_outFields.add(h.first.c_str(), h.second.c_str());
  // m_method indexes STR_HTTP_METHOD below, so the range is checked first; nothing has been
  // appended to m_encoded when this fails.
  if (m_method < 0 || m_method > 9) {
    Super_Context::printMessage(true, __FILE__, __LINE__, 3, -7, nullptr, 0,
                                "Unable to make message, unknown HTTP method: %d", m_method);
    return -1234;
  }
  // A value the caller already supplied wins; adding without the lookup would send the field
  // twice.
  if (m_subProtocol == PROTOCOL_AJAX && m_outFields.find("X-REQUESTED-WITH") == nullptr)
    m_outFields.add("X-REQUESTED-WITH", "XMLHttpRequest");
  // Percent-encoding turns one byte into at most three characters, so a 10-byte target gets 31
  // bytes, the last one for a terminator.
  std::vector<char> target(3 * m_requestTarget.size() + 1);
  const size_t n = UrlEncode(m_requestTarget.data(), m_requestTarget.size(), target.data(), target.size());
  m_encoded.appendFormatted(64 + n, "%s %.*s HTTP/1.1\r\n", STR_HTTP_METHOD[m_method], static_cast<int>(n),
                            target.data());
  // CONNECTION_NONE writes no Connection line, and the upper bound keeps the table index in range.
  if (m_outConnection > CONNECTION_NONE && m_outConnection <= CONNECTION_UPGRADE)
    m_encoded.appendFormatted(80, "Connection: %s\r\n", STR_HTTP_CONNECTION[m_outConnection]);
  m_encoded.append(m_outFormString.data(), m_outFormString.size());
  appendBodyFields(length);
  m_encoded.append("\r\n", 2);
  // The fields belong to this request only.
  m_outFields.clear();
  m_requestTarget = "/";
  return 0;
}

// Phase is assigned, not or-ed, so flags of an earlier connection are dropped. A WebSocket
// connection is not announced to the context here: clientHandshaking does that once the server's
// accept key matches. Other protocols are passed on at once.
int LP_HTTP::onConnect(Message_t* message) {
  phase = PHASE_CONNECTED;
  m_dynReqType = DYN_CLIENT_RESPONSE;
  m_inConnection = m_outConnection = CONNECTION_KEEP_ALIVE;
  clearState();
  if (m_subProtocol == PROTOCOL_WEBSOCKET) return wsClientHandshaking(message);
  phase |= PHASE_APP_READY;
  m_origin.clear();
  m_cors = nullptr;
  requestStart = 0;
  return callEncapsulated(message, true);
}

int LP_HTTP::wsClientHandshaking(Message_t* message) {
  phase |= PHASE_PRIVATE | PHASE_HANDSHAKE;
  // A fresh random nonce for every connection: a key derived from the time
  // would be the same for connections opened within one second.
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Toskel::CONTEXT_EVALUATE_ERROR;
  const std::string key = toBase64(nonce, sizeof nonce);
  // The key itself is not kept, so the answer it must produce is worked out now for
  // clientHandshaking to compare.
  m_expectedAccept = makeWSKey(key);
  // Called for their effect: they fill m_peerText and m_localText, which the Host and Origin
  // fields below read directly.
  getPeerAddress();
  getLocalAddress();
  m_status = 0;
  m_outConnection = CONNECTION_UPGRADE;
  m_method = 0;
  m_outFields.add("Upgrade", "WebSocket");
  m_outFields.add("Origin", m_localText.c_str());
  m_outFields.add("Host", m_peerText.c_str());
  m_outFields.add("Pragma", "no-cache");
  m_outFields.add("Cache-Control", "no-cache");
  m_outFields.add("Sec-WebSocket-Key", key.c_str());
  m_outFields.add("Sec-WebSocket-Version", "13");
  m_outFields.add("User-Agent", "Toskel 1.0.0");
  m_encoded.reset();
  if (makeHttpHeader(0) != 0) return Toskel::CONTEXT_EVALUATE_DONE;
  // Written as this layer's own negotiation traffic: its completion stays in
  // the layer instead of reaching the context as a write of its own.
  phase &= ~PHASE_CONNECTED;
  const int r = write(message, m_encoded.data, m_encoded.size);
  phase |= PHASE_CONNECTED;
  m_encoded.allocBuffer(0);  // written (copied): the block goes back
  if (r != Toskel::CONTEXT_EVALUATE_CONTINUE) return r;
  // The server's answer arrives through this read; with PHASE_HANDSHAKE still set,
  // processClientHttpMessage routes it to clientHandshaking.
  if (m_lps->HandleRead(readSize, this) != 0) return Toskel::CONTEXT_EVALUATE_ERROR;
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

int LP_HTTP::processClientHttpMessage(Message_t* message) {
  m_status = m_parser.responseStatus();
  // With m_outConnection at CONNECTION_CLOSE the response skips the handshake check and goes on as
  // an ordinary one.
  if ((phase & PHASE_HANDSHAKE) && m_outConnection != CONNECTION_CLOSE) return clientHandshaking(message);
  // The context heard of the connection once, at its Connect: every response
  // after that comes as a Read only.
  if (phase & PHASE_APP_READY) m_dynReqType = DYN_CLIENT_RESPONSE;
  return contextOwnedRequisition(message, DYN_CLIENT_RESPONSE);
}

int LP_HTTP::clientHandshaking(Message_t* message) {
  // Cleared before any outcome is known, so a later response is not taken for a handshake answer
  // again.
  phase &= ~PHASE_HANDSHAKE;
  if (m_subProtocol != PROTOCOL_WEBSOCKET) {
    phase |= PHASE_APP_READY;
    return callEncapsulated(MSG_TYPE_CONNECT, 0, nullptr, 0, true);
  }
  const HTTP_Field_s* accept = m_parser.headers.find("Sec-WebSocket-Accept");
  // Only a match clears PHASE_PRIVATE and lets the context see the connection; a missing or
  // different key leaves it set and falls through to the error path.
  if (accept != nullptr && accept->firstValue() == m_expectedAccept) {
    phase |= PHASE_APP_READY;
    phase &= ~PHASE_PRIVATE;
    return callEncapsulated(MSG_TYPE_CONNECT, 0, nullptr, 0, true);
  }
  static const char kMissing[] = "Handshaking no accept Key";
  static const char kWrong[] = "Client handshaking accept key does't match";
  const bool missing = accept == nullptr;
  phase &= ~PHASE_CONNECTED;
  const int r = missing ? write(message, kMissing, sizeof kMissing - 1) : write(message, kWrong, sizeof kWrong - 1);
  phase |= PHASE_CONNECTED;
  // processError runs only when the notice was written; otherwise the write's own result is logged
  // and returned.
  if (r == Toskel::CONTEXT_EVALUATE_CONTINUE) return processError(message, 3);
  Super_Context::printMessage(true, __FILE__, __LINE__, 3, missing ? -5 : -6, nullptr, 0,
                              missing ? "client handshaking wrong key error, HandleWrite error: %d"
                                      : "client handshaking key error, HandleWrite error: %d",
                              r);
  return r;
}

// Builds a masked frame in m_encoded: header, 4-byte mask, then the payload. The caller's header
// is changed (its second byte gets the mask bit), so headSize must be at least 2, but the caller's
// data is not. If no random mask can be had, -1 is returned before header or buffer is touched.
int LP_HTTP::encodeMaskedWS(unsigned char* head, size_t headSize, const char* data, uint64_t length) {
  unsigned char mask[4];
  if (RAND_bytes(mask, sizeof mask) != 1) return -1;
  head[1] |= 0x80;
  m_encoded.allocBuffer(headSize + 4 + length);
  m_encoded.append(reinterpret_cast<const char*>(head), headSize);
  m_encoded.append(reinterpret_cast<const char*>(mask), sizeof mask);
  const uint64_t start = m_encoded.size;
  m_encoded.append(data, length);
  // Masks the copy in place, repeating the mask every four bytes: payload byte 5 uses mask[1]. XOR
  // with the same mask restores the data at the receiver. An empty payload leaves just header and
  // mask.
  for (uint64_t i = 0; i < length; ++i) m_encoded.data[start + i] ^= static_cast<char>(mask[i % 4]);
  return 0;
}

}  // namespace Tessaro

// WebSocket on the HTTP layer: the opening handshake, frames in (masked or
// not, fragmented, with control frames between fragments), frames out
// (never masked) and the close exchange. Malformed input fails the
// connection with a close frame that says why (1002, 1007, 1009).
#include "tsk/http_websocket.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tsk/clock.h"
#include "tsk/context.h"
#include "tsk/handle.h"
#include "tsk/http_response.h"
#include "tsk/lnx_socket.h"
#include "tsk/log.h"
#include "tsk/logical_protocols.h"
#include "tsk/lp_http.h"
#include "tsk/super_context.h"

namespace Tessaro {

namespace {
const char kWsGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}  // namespace

namespace {
// Where the base64 text of a "data:<type>;base64," message begins (its type
// at most 44 bytes, the message longer than 13), from its first size bytes:
// 0 when it is no such URL, -1 when more bytes must tell. whole: they are all
// of the message.
long dataUrlStart(const char* head, size_t size, bool whole) {
  if (std::strncmp(head, "data:", std::min<size_t>(size, 5)) != 0) return 0;
  const size_t within = std::min(size, WsDataUrlStream::kHead);
  const char* marker = static_cast<const char*>(memmem(head, within, ";base64,", 8));
  if (marker != nullptr) {
    const size_t at = static_cast<size_t>(marker - head);
    if (at < 5) return 0;
    if (size > 13) return static_cast<long>(at + 8);
    return whole ? 0 : -1;
  }
  return whole || size >= WsDataUrlStream::kHead ? 0 : -1;
}
}  // namespace

bool decodeWsDataUrl(TSK_HTTP_MESSAGE& m) {
  const long start = m.size > 0 ? dataUrlStart(m.data, m.size, true) : 0;
  if (start <= 0) return false;
  WsDataUrlStream text;
  std::string out;
  out.reserve((m.size - static_cast<size_t>(start)) / 4 * 3 + 3);
  // A whole message that is no base64 after all stays as it is.
  if (!text.take(m.data, m.size, out) || text.plain()) return false;
  m.reset();
  m.append(out.data(), out.size());
  return true;
}

void WsDataUrlStream::reset() {
  m_mode = Mode::Head;
  m_raw.clear();
  m_gone = false;
  m_bits = 0;
  m_bitCount = 0;
  m_padded = false;
}

bool WsDataUrlStream::take(const char* data, size_t size, std::string& out) {
  const size_t from = out.size();
  if (m_mode == Mode::Head) {
    const size_t k = std::min(size, kHead - m_raw.size());
    m_raw.append(data, k);
    data += k;
    size -= k;
    const long start = dataUrlStart(m_raw.data(), m_raw.size(), false);
    if (start < 0) return true;  // all taken, the head not yet telling
    if (start == 0) return asItIs(data, size, out, from);
    m_mode = Mode::Base64;
    if (!decode(m_raw.data() + start, m_raw.size() - static_cast<size_t>(start), out))
      return asItIs(data, size, out, from);
  }
  if (m_mode == Mode::Plain) {
    out.append(data, size);
    return true;
  }
  if (!decode(data, size, out)) return !m_gone && asItIs(data, size, out, from);
  if (out.size() > from || m_padded) {
    // Decoded bytes go on (or none can fail any more): the message is
    // the URL's for good.
    m_gone = true;
    m_raw = std::string();
  } else if (!m_gone) {
    m_raw.append(data, size);  // a base64 character or none
  }
  return true;
}

bool WsDataUrlStream::asItIs(const char* data, size_t size, std::string& out, size_t from) {
  // Nothing decoded went on yet: the message goes as it is, as a whole one would.
  m_mode = Mode::Plain;
  out.resize(from);
  out += m_raw;
  if (size > 0) out.append(data, size);
  m_raw = std::string();
  return true;
}

void WsDataUrlStream::end(std::string& out) {
  if (m_mode == Mode::Head) {
    // A short message: decoded whole, or as it is when no base64.
    const long start = m_raw.empty() ? 0 : dataUrlStart(m_raw.data(), m_raw.size(), true);
    const size_t from = out.size();
    if (start <= 0 || !decode(m_raw.data() + start, m_raw.size() - static_cast<size_t>(start), out))
      asItIs(nullptr, 0, out, from);
  }
  reset();
}

bool WsDataUrlStream::decode(const char* data, size_t size, std::string& out) {
  static const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < size && !m_padded; ++i) {
    const int v = value(data[i]);
    if (v < 0) {
      // Padding ends the text: whatever follows it is left out.
      if (data[i] == '=') {
        m_padded = true;
        break;
      }
      return false;
    }
    m_bits = (m_bits << 6) | static_cast<uint32_t>(v);
    m_bitCount += 6;
    if (m_bitCount >= 8) {
      m_bitCount -= 8;
      out += static_cast<char>((m_bits >> m_bitCount) & 0xFF);
    }
  }
  return true;
}

// The state may come from bytes of an earlier frame; overlongs, surrogates
// and code points above U+10FFFF are refused.
bool wsUtf8Step(uint8_t& need, uint8_t& lo, uint8_t& hi, unsigned char b) {
  if (need > 0) {
    if (b < lo || b > hi) return false;
    --need;
    lo = 0x80;
    hi = 0xBF;
    return true;
  }
  if (b < 0x80) return true;
  lo = 0x80;
  hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if (b == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b >= 0xE1 && b <= 0xEF) {
    need = 2;
  } else if (b == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

bool WsUtf8Stream::feed(const char* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    if (m_need == 0) {
      // Text is mostly ASCII: eight bytes at a time while no high bit is set.
      while (i + 8 <= size) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        if ((word & 0x8080808080808080ull) != 0) break;
        i += 8;
      }
      if (i == size) break;
    }
    if (!wsUtf8Step(m_need, m_lo, m_hi, static_cast<unsigned char>(data[i]))) return false;
    m_open = m_need == 0 ? 0 : m_open + 1;
    ++i;
  }
  return true;
}

void WsTextStream::reset() {
  m_utf8.reset();
  m_form.reset();
  m_heldSize = 0;
}

bool WsTextStream::take(const char* in, size_t n, bool ends, const char*& data, size_t& size, std::string& out) {
  data = in;
  size = 0;
  out.clear();
  if (!m_utf8.feed(in, n) || (ends && !m_utf8.whole())) return false;
  const size_t open = m_utf8.open();
  if (open > n) {
    // The held sequence goes on and is still not whole: nothing goes.
    if (n > 0) std::memcpy(m_held + m_heldSize, in, n);
    m_heldSize += n;
    return true;
  }
  // A sequence held before is whole now: its bytes go first.
  const size_t pass = n - open;
  const bool asTheyCame = m_form.plain() && m_heldSize == 0;
  if (asTheyCame) {
    size = pass;
  } else if (m_form.plain()) {
    out.assign(m_held, m_heldSize);
    out.append(in, pass);
  } else if ((m_heldSize > 0 && !m_form.take(m_held, m_heldSize, out)) || !m_form.take(in, pass, out)) {
    return false;
  }
  if (open > 0) std::memcpy(m_held, in + pass, open);
  m_heldSize = open;
  if (ends) m_form.end(out);
  if (!asTheyCame) {
    data = out.data();
    size = out.size();
  }
  return true;
}

namespace {
bool wholeUtf8(const char* data, uint64_t size) {
  uint8_t need = 0, lo = 0x80, hi = 0xBF;
  for (uint64_t i = 0; i < size; ++i)
    if (!wsUtf8Step(need, lo, hi, static_cast<unsigned char>(data[i]))) return false;
  return need == 0;
}

// Close codes a peer may send: the defined ones and the ranges kept for
// libraries and applications.
bool sendableCloseCode(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}
}  // namespace

std::string makeWSKey(const std::string& key) {
  const std::string text = key + kWsGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return toBase64(digest, sizeof digest);
}

uint64_t LP_HTTP::wsMessageLimit() const {
  if (m_parms != nullptr && m_parms->maxBodySize > 0) return static_cast<uint64_t>(m_parms->maxBodySize);
  // A relay's messages go on as they come on both roads (read by the relay
  // itself, or handed up a piece at a time through TLS): the relay's bound.
  return m_wsRelayed ? kInflateCap : kDynamicBodyCap;
}

bool LP_HTTP::wsStreamed() const {
  // A layer below (TLS) keeps the socket with the engine: the relay has the
  // messages through the context, a piece at a time.
  return m_wsRelayed && m_lps != nullptr && !m_lps->layers().empty() && m_lps->layers().front() != this;
}

long LP_HTTP::wsMessageTimeLeft() {
  if (m_wsRelayed || !m_wsInMessage || m_wsMessageStart == 0) return -1;
  const int limit = m_parms != nullptr && m_parms->maxRequestTime > 0 ? m_parms->maxRequestTime : kWsMessageSeconds;
  const long left = static_cast<long>(limit) - static_cast<long>(Tessaro::clock().seconds() - m_wsMessageStart);
  return left > 0 ? left : 0;
}

void LP_HTTP::armWsMessageTimeout() {
  const long left = wsMessageTimeLeft();
  const int idle = idleTimeoutSeconds();
  if (left > 0 && (idle <= 0 || left <= idle)) {
    setReceiveTimeout(static_cast<int>(left));
    m_wsMessageTimed = true;
  } else if (m_wsMessageTimed) {
    m_wsMessageTimed = false;
    applyIdleTimeout();
  }
}

void LP_HTTP::relayWebSocketMessages() {
  m_wsRelayed = true;
  m_wsOfferStream = true;
  armWsMessageTimeout();
}

void LP_HTTP::clearWsState() {
  m_wsIsLastFragment = false;
  m_wsMasked = false;
  m_wsDataLength = m_wsFragments = m_wsFragLength = m_wsFragLengthParcial = 0;
  m_wsInFrame = false;
  m_wsInMessage = false;
  m_wsMessageStart = 0;
  m_wsMessageTimed = false;
  m_wsRelayed = false;
  m_wsOfferStream = false;
  m_wsText.reset();
  m_wsPiece = std::string();
  m_wsUtf8Need = 0;
  m_wsFailed = false;
  m_wsHandedOver = false;
  m_wsSentCloseCode = 0;
  m_decoded.allocBuffer(0);
  m_control.allocBuffer(0);
  m_pongWriteId = 0;
  m_pongWaiting = false;
  m_pendingPong.clear();
  m_pendingPong.shrink_to_fit();
}

bool LP_HTTP::answersReceiveTimeout() {
  if (!m_wsMessageTimed || m_wsFailed || m_subProtocol != PROTOCOL_WEBSOCKET || !(phase & PHASE_CONNECTED))
    return false;
  m_wsMessageTimed = false;
  return failWs(1008, "message not complete within its time limit") == Toskel::CONTEXT_EVALUATE_CONTINUE;
}

int LP_HTTP::failWs(uint16_t code, const char* why) {
  TSK_LOG(W, "LPH", __LINE__) << "websocket failed (" << code << "): " << why << log_endl;
  m_wsFailed = true;
  m_leftOverData.allocBuffer(0);
  return sendWsCloseMessage(code);
}

int wsCloseAnswer(const char* payload, uint64_t n) {
  if (n == 0) return 1000;
  if (n == 1) return 0;
  const unsigned code = (static_cast<unsigned>(static_cast<unsigned char>(payload[0])) << 8) |
                        static_cast<unsigned char>(payload[1]);
  if (!sendableCloseCode(code)) return 0;
  if (!wholeUtf8(payload + 2, n - 2)) return -1;
  return static_cast<int>(code);
}

size_t readWsFrameHead(const unsigned char* in, uint64_t n, WsFrameHead& head) {
  if (n < 2) return 0;
  head.fin = (in[0] & 0x80) != 0;
  head.rsv = (in[0] >> 4) & 0x7;
  head.opcode = in[0] & 0x0F;
  head.masked = (in[1] & 0x80) != 0;
  head.length = in[1] & 0x7F;
  size_t size = head.length == 126 ? 4 : head.length == 127 ? 10 : 2;
  if (head.masked) size += 4;
  if (n < size) return 0;
  if (head.length == 126) {
    head.length = (static_cast<uint64_t>(in[2]) << 8) | in[3];
  } else if (head.length == 127) {
    head.length = 0;
    for (int i = 0; i < 8; ++i) head.length = (head.length << 8) | in[2 + i];
  }
  if (head.masked) std::memcpy(head.mask, in + size - 4, 4);
  return size;
}

size_t writeWsFrameHead(unsigned char* head, bool last, int op, uint64_t length) {
  size_t h = 2;
  head[0] = static_cast<unsigned char>((last ? 0x80 : 0) | op);
  if (length < 126) {
    head[1] = static_cast<unsigned char>(length);
  } else if (length < 65536) {
    head[1] = 126;
    head[2] = static_cast<unsigned char>(length >> 8);
    head[3] = static_cast<unsigned char>(length);
    h = 4;
  } else {
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    h = 10;
  }
  return h;
}

bool wsRefusal(uint16_t code) { return code == 1002 || code == 1007 || code == 1009 || code == 1013; }

int LP_HTTP::answerWsClose() { return wsCloseAnswer(m_control.data, m_control.size); }

int LP_HTTP::wsServerHandshaking(Message_t* message, HTTP_Field_s* key) {
  const HTTP_Field_s* origin = m_parser.headers.find("Origin");
  const HTTP_Field_s* host = m_parser.headers.find("Host");
  if (origin == nullptr || host == nullptr) {
    Super_Context::printMessage(true, __FILE__, __LINE__, 3, origin == nullptr ? -4 : -5, nullptr, 0,
                                "server handshaking WebSocket header without field '%s'",
                                origin == nullptr ? "Origin" : "Host");
    return Toskel::CONTEXT_EVALUATE_DONE;
  }
  // A page of another origin would act with the visitor's cookies and
  // certificate: only the server's own pages and allowed ones connect.
  if (const char* refusal = originRefusal()) return refuseForeignOrigin(message, refusal);
  m_status = 101;
  m_outConnection = CONNECTION_UPGRADE;
  m_outFields.add("Upgrade", "WebSocket");
  m_outFields.add("Sec-WebSocket-Location", origin->firstValue().c_str());
  m_outFields.add("Sec-WebSocket-Origin", host->firstValue().c_str());
  m_outFields.add("Sec-WebSocket-Version", "13");
  m_outFields.add("Sec-WebSocket-Accept", makeWSKey(key->firstValue()).c_str());
  const int r = writeHeaderOnly(message);
  if (r != Toskel::CONTEXT_EVALUATE_CONTINUE) return r;
  phase |= PHASE_APP_READY;
  m_subProtocol = PROTOCOL_WEBSOCKET;
  m_dynReqType = DYN_NONE;
  readSize = 20480;
  // Bytes after the upgrade request are frames already; the request's fields
  // stay readable while the context takes the connection (X-Forwarded-For).
  m_outFields.clear();
  m_wsFailed = false;
  m_wsHandedOver = false;
  m_wsCloseCode = 1000;
  const int c = callEncapsulated(MSG_TYPE_ACCEPT, 0, nullptr, 0, true);
  m_parser.clear();
  if (c == Toskel::CONTEXT_EVALUATE_CONTINUE) {
    requestStart = 0;
    // The upgrade request's own time limit ends here; an idle WebSocket is
    // kept alive by its frames (pongs to the pings included).
    applyIdleTimeout();
    m_lps->pointOnlogicalProtocol(this);
    queueLeftOver();
  }
  return c;
}

bool LP_HTTP::handOverWebSocketInput(std::string& bytes, uint64_t& messageLimit) {
  if (m_subProtocol != PROTOCOL_WEBSOCKET || m_wsFailed || (phase & PHASE_CLOSING) != 0) return false;
  if (m_wsInFrame || m_wsFrameOp >= 3 || (!m_wsIsLastFragment && !m_wsOffering) || m_leftOverQueued) return false;
  if (m_lps == nullptr || m_lps->layers().empty() || m_lps->layers().front() != this) return false;
  bytes.assign(m_leftOverData.data != nullptr ? m_leftOverData.data : "", m_leftOverData.size);
  m_leftOverData.allocBuffer(0);
  m_readRequest = false;
  m_wsHandedOver = true;
  // The relay passes its messages on as they come and keeps none whole.
  messageLimit =
      m_parms != nullptr && m_parms->maxBodySize > 0 ? static_cast<uint64_t>(m_parms->maxBodySize) : kInflateCap;
  return true;
}

int LP_HTTP::deliverWsMessage(int opCode, int dataType, const char* data, uint64_t size) {
  m_wsReadOpCode = opCode;
  m_wsReadDataType = dataType;
  phase &= ~PHASE_PRIVATE;
  m_lps->pointOnlogicalProtocol(this);
  return callEncapsulated(MSG_TYPE_READ, 0, const_cast<char*>(data), size, true);
}

bool LP_HTTP::streamedText(bool messageEnds, const char*& data, uint64_t& size) {
  data = m_decoded.data;
  size = m_decoded.size;
  if (m_wsMsgType != 1) return true;
  size_t going = 0;
  if (!m_wsText.take(m_decoded.data, m_decoded.size, messageEnds, data, going, m_wsPiece)) return false;
  size = going;
  return true;
}

int LP_HTTP::processWebSocketsMessage(Message_t* message) {
  // A failed connection only waits for its close frame to go out.
  if (m_wsFailed) {
    m_leftOverData.allocBuffer(0);
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  // Everything goes through m_leftOverData: a frame may end and the next
  // begin anywhere in a read.
  if (message->transferred > 0) {
    m_readRequest = false;
    m_leftOverData.append(message->data, message->transferred);
  }
  // A message begun ends within its time, whatever arrives between its
  // frames (pings keep the connection, not the message, alive).
  if (wsMessageTimeLeft() == 0) return failWs(1008, "message not complete within its time limit");
  size_t at = 0;
  // Drops the bytes taken so far, keeping the unused tail at the front. Done
  // before a message goes up too: a context that asks for the next frame
  // while it handles this one must find only bytes still to come, or an
  // emptied buffer costs a round through the worker pool for every frame.
  auto dropConsumed = [&] {
    if (at == 0) return;
    if (at >= m_leftOverData.size) {
      m_leftOverData.allocBuffer(0);
    } else {
      std::string rest(m_leftOverData.data + at, m_leftOverData.size - at);
      m_leftOverData.allocBuffer(rest.size());
      m_leftOverData.append(rest.data(), rest.size());
    }
    at = 0;
  };
  int result = Toskel::CONTEXT_EVALUATE_CONTINUE;
  bool delivered = false;
  while (!delivered) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(m_leftOverData.data) + at;
    const uint64_t n = m_leftOverData.size - at;
    if (!m_wsInFrame) {
      ++m_wsFragments;
      WsFrameHead head;
      const size_t header = readWsFrameHead(in, n, head);
      if (n < 2) break;
      m_wsIsLastFragment = head.fin;
      if (head.rsv != 0) {
        Super_Context::printMessage(true, __FILE__, __LINE__, 3, -9, nullptr, 0,
                                    "invalid message, RSV flags is nonzero, value: %d", in[0]);
        processError(message, 6);
        m_wsCloseCode = 1002;
        return Toskel::CONTEXT_EVALUATE_DONE;
      }
      const int op = head.opcode;
      switch (op) {
        case 0x0: m_wsFrameOp = 2; break;
        case 0x1: m_wsFrameOp = 1; break;
        case 0x2: m_wsFrameOp = 1; break;
        case 0x8: m_wsFrameOp = 3; break;
        case 0x9: m_wsFrameOp = 4; break;
        case 0xA: m_wsFrameOp = 5; break;
        default:
          Super_Context::printMessage(true, __FILE__, __LINE__, 3, -10, nullptr, 0,
                                      "invalid message, invalid operation code: %d", op);
          processError(message, 3);
          m_wsCloseCode = 1002;
          return Toskel::CONTEXT_EVALUATE_DONE;
      }
      const bool control = m_wsFrameOp >= 3;
      if (control && !m_wsIsLastFragment) return failWs(1002, "fragmented control frame");
      if (m_wsFrameOp == 2 && !m_wsInMessage) return failWs(1002, "continuation without a message");
      if (m_wsFrameOp == 1 && m_wsInMessage) return failWs(1002, "a new message inside an unfinished one");
      m_wsMasked = head.masked;
      // Every frame from a client is masked; a server's frames never are.
      if (side == SIDE_SERVER && !m_wsMasked) return failWs(1002, "unmasked frame from a client");
      if (control && head.length > 125) return failWs(1002, "control frame longer than 125 bytes");
      if (header == 0) break;
      if (head.length > kWsLengthMax) return failWs(1002, "frame length with its top bit set");
      const uint64_t length = head.length;
      if (m_wsMasked) std::memcpy(m_wsMask, head.mask, 4);
      if (m_wsFrameOp == 1) {
        m_wsMsgType = (in[0] & 0x0F) == 0x1 ? 1 : 2;
        m_wsUtf8Need = 0;
        m_wsText.reset();
      }
      // Refused before anything is allocated for the announced length.
      if (!control && !wsMessageFits(static_cast<uint64_t>(m_wsDataLength), length, wsMessageLimit())) {
        TSK_LOG(W, "LPH", __LINE__) << "websocket message too big: " << m_wsDataLength << " + " << length << log_endl;
        m_wsFailed = true;
        m_leftOverData.allocBuffer(0);
        return sendWsCloseMessage(1009);
      }
      // A relay may take the socket as its first message begins, so that
      // not even that one is kept whole here: it is offered once, the frame
      // and all after it unread.
      if (m_wsOfferStream && m_wsFrameOp == 1) {
        m_wsOfferStream = false;
        dropConsumed();
        m_wsOffering = true;
        const int r = deliverWsMessage(WS_STREAM, 0, nullptr, 0);
        m_wsOffering = false;
        if (m_wsHandedOver || r != Toskel::CONTEXT_EVALUATE_CONTINUE) return r;
        // Not taken: this layer reads the message on, as the one at work.
        m_lps->pointOnlogicalProtocol(this);
      }
      m_wsFragLength = static_cast<int64_t>(length);
      m_wsFragLengthParcial = 0;
      m_wsInFrame = true;
      if (control) {
        m_control.allocBuffer(length);
      } else {
        m_wsDataLength += static_cast<int64_t>(length);
        if (!m_wsInMessage) m_wsMessageStart = Tessaro::clock().seconds();
        m_wsInMessage = true;
      }
      at += header;
      continue;
    }
    // Payload of the frame in progress.
    const bool control = m_wsFrameOp >= 3;
    TSK_HTTP_MESSAGE& target = control ? m_control : m_decoded;
    const uint64_t missing = static_cast<uint64_t>(m_wsFragLength - m_wsFragLengthParcial);
    const uint64_t take = missing < n ? missing : n;
    const bool streamed = !control && wsStreamed();
    const uint64_t base = streamed ? 0 : target.size;
    if (streamed) {
      // This read's bytes of the frame only: the message is never kept.
      if (m_decoded.capacity <= take)
        m_decoded.allocBuffer(take + 1);
      else
        m_decoded.reset();
    } else if (!control) {
      // The message's block grows with the bytes that came, not with what a
      // head announced, and geometrically: each fragment does not copy all
      // the bytes before it. Its last fragment tells the whole size.
      const uint64_t cap = m_wsIsLastFragment ? static_cast<uint64_t>(m_wsDataLength) : wsMessageLimit();
      m_decoded.reserveGrowing(base + take, cap + 64);
    }
    target.append(reinterpret_cast<const char*>(in), take);
    if (m_wsMasked)
      for (uint64_t i = 0; i < take; ++i) target.data[base + i] ^= m_wsMask[(m_wsFragLengthParcial + i) % 4];
    if (!control && m_wsMsgType == 1 && !streamed) {
      // Checked as it arrives, so a long message fails at its first bad byte
      // (a streamed one by streamedText).
      for (uint64_t i = 0; i < take; ++i)
        if (!wsUtf8Step(m_wsUtf8Need, m_wsUtf8Lo, m_wsUtf8Hi, static_cast<unsigned char>(target.data[base + i])))
          return failWs(1007, "text message is not UTF-8");
    }
    m_wsFragLengthParcial += static_cast<int64_t>(take);
    at += take;
    if (streamed) {
      const bool frameEnds = m_wsFragLengthParcial == m_wsFragLength;
      const bool messageEnds = frameEnds && m_wsIsLastFragment;
      if (frameEnds) m_wsInFrame = false;
      const char* piece = nullptr;
      uint64_t size = 0;
      if (!streamedText(messageEnds, piece, size))
        return failWs(1007, "text that is not UTF-8, ends inside a sequence or is a data URL not base64");
      if (messageEnds) {
        m_wsInMessage = false;
        m_wsDataLength = m_wsFragments = 0;
        requestStart = 0;
      }
      if (size == 0) {
        if (!frameEnds) break;  // the rest is still on its way
        continue;
      }
      delivered = true;
      dropConsumed();
      result = deliverWsMessage(m_wsFrameOp, m_wsMsgType, piece, size);
      continue;
    }
    if (m_wsFragLengthParcial < m_wsFragLength) break;  // the rest is still on its way
    m_wsInFrame = false;
    if (m_wsFrameOp == 3) {
      const int answer = answerWsClose();
      m_control.allocBuffer(0);
      if (answer <= 0) return failWs(answer < 0 ? 1007 : 1002, "invalid close frame");
      m_wsReadDataType = 0;
      m_wsReadOpCode = 3;
      phase |= PHASE_PRIVATE;
      m_leftOverData.allocBuffer(0);
      if (phase & PHASE_CLOSING) return Toskel::CONTEXT_EVALUATE_CONTINUE;
      const int r = callEncapsulated(MSG_TYPE_READ, 0, nullptr, 0, true);
      if (r == Toskel::CONTEXT_EVALUATE_ERROR) return Toskel::CONTEXT_EVALUATE_ERROR;
      return sendWsCloseMessage(static_cast<uint16_t>(answer));
    }
    if (control) {
      // A control frame between fragments leaves the assembled bytes alone.
      delivered = true;
      dropConsumed();
      result = deliverWsMessage(m_wsFrameOp, 0, m_control.data, m_control.size);
      m_control.allocBuffer(0);
    } else if (m_wsIsLastFragment) {
      if (m_wsMsgType == 1 && m_wsUtf8Need != 0) return failWs(1007, "text message ends inside a UTF-8 sequence");
      delivered = true;
      if (m_wsMsgType == 1) decodeWsDataUrl(m_decoded);
      dropConsumed();
      // Whole: its time stops before the context asks for the next read,
      // which waits the idle time-out again.
      m_wsInMessage = false;
      armWsMessageTimeout();
      result = deliverWsMessage(m_wsFrameOp, m_wsMsgType, m_decoded.data, m_decoded.size);
      requestStart = 0;
      m_wsDataLength = m_wsFragments = 0;
      m_decoded.allocBuffer(0);
    }
  }
  dropConsumed();
  armWsMessageTimeout();
  const uint64_t missing = m_wsInFrame ? static_cast<uint64_t>(m_wsFragLength - m_wsFragLengthParcial) : 0;
  readSize = missing > 20480 + 16 ? (missing < (1u << 20) ? missing : (1u << 20)) - 16 : 20480;
  if (wsStreamed() && m_leftOverData.size == 0) {
    // Nothing more is here: a streamed piece's blocks go back meanwhile.
    m_decoded.allocBuffer(0);
    m_wsPiece = std::string();
  }
  if (!delivered) {
    m_readRequest = m_leftOverData.size > 0;
    return Toskel::CONTEXT_EVALUATE_CONTINUE;
  }
  if (result == Toskel::CONTEXT_EVALUATE_CONTINUE) queueLeftOver();
  return result;
}

int LP_HTTP::encodeWS(const char* data, uint64_t length) {
  // No frame follows this side's close frame, whoever writes it (a context
  // that goes on after the layer closed, a relay on TLS): it is dropped,
  // and the close stands.
  if (m_wsSentCloseCode != 0) return kEncodeDropped;
  unsigned char head[10];
  int op;
  switch (m_writeOpCode) {
    case WS_CLOSE: op = 0x8; break;
    case WS_PING: op = 0x9; break;
    case WS_PONG: op = 0xA; break;
    case WS_TEXT: op = 0x1; break;
    case WS_BINARY: op = 0x2; break;
    default: op = 0x0; break;
  }
  const size_t h = writeWsFrameHead(head, m_writeLastFragment, op, length);
  if (side == SIDE_CLIENT) return encodeMaskedWS(head, h, data, length);
  m_encoded.allocBuffer(h + length);
  m_encoded.append(reinterpret_cast<const char*>(head), h);
  m_encoded.append(data, length);
  return 0;
}

int LP_HTTP::sendWsCloseMessage(uint16_t code, const std::string& reason) {
  if (!(phase & PHASE_CONNECTED)) return Toskel::CONTEXT_EVALUATE_CONTINUE;
  phase &= ~PHASE_CONNECTED;
  phase |= PHASE_CLOSING;
  m_wsSentCloseCode = code;
  const size_t told = std::min<size_t>(reason.size(), 123);
  char frame[4 + 123] = {static_cast<char>(0x88), static_cast<char>(2 + told), static_cast<char>(code >> 8),
                         static_cast<char>(code & 0xFF)};
  std::memcpy(frame + 4, reason.data(), told);
  if (m_lps->HandleWrite(frame, 4 + told, this) != 0) return Toskel::CONTEXT_EVALUATE_ERROR;
  ++m_writesInFlight;
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

bool LP_HTTP::answerPing(const char* payload, uint64_t length) {
  if (m_subProtocol != PROTOCOL_WEBSOCKET || m_wsHandedOver) return false;
  if (!(phase & PHASE_CONNECTED)) return true;  // our close is out: nothing more is sent
  if (length > 125) length = 125;  // a control frame's payload
  if (m_pongWriteId != 0) {
    m_pendingPong.assign(payload, length);
    m_pongWaiting = true;
    return true;
  }
  return writePong(payload, length) == 0;
}

long LP_HTTP::writePong(const char* payload, uint64_t length) {
  const WebSockets_OpCode op = m_writeOpCode;
  const bool last = m_writeLastFragment;
  m_writeOpCode = WS_PONG;
  m_writeLastFragment = true;
  m_encoded.reset();
  long r = encodeWS(payload, length);
  m_writeOpCode = op;
  m_writeLastFragment = last;
  if (r == kEncodeDropped) return 0;
  if (r == 0) r = m_lps->HandleWrite(m_encoded.data, m_encoded.size, this);
  m_encoded.allocBuffer(0);
  if (r == 0) m_pongWriteId = m_lps->lastWriteId();
  return r;
}

}  // namespace Tessaro

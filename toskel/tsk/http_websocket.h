// The WebSocket side of the HTTP layer (http_websocket.cpp): the upgrade
// handshake, frames read and checked as they arrive, frames written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "tsk/lp_buffer.h"

namespace Tessaro {

// The Sec-WebSocket-Accept value that answers a client's Sec-WebSocket-Key.
std::string makeWSKey(const std::string& key);

// The head of one frame as it arrived. Also used by the pass-through relay,
// which reads the browser's frames itself once it owns the socket, so that
// both readers keep the same rules.
struct WsFrameHead {
  bool fin = false;
  unsigned rsv = 0;  // the three reserved bits
  int opcode = 0;    // as sent, 0x0 to 0xF
  bool masked = false;
  uint64_t length = 0;  // the 7-bit length code until the head is whole
  unsigned char mask[4] = {0, 0, 0, 0};
};
// Reads the head of the frame that starts at in, n bytes being there. With
// two bytes or more fin, rsv, opcode, masked and the length code are set;
// once the head is whole its size is returned (the length decoded, the mask
// copied), else 0.
size_t readWsFrameHead(const unsigned char* in, uint64_t n, WsFrameHead& head);
// The largest length a frame may announce: a 64-bit length has its top bit
// clear, and a reader fails the connection (1002) on any other.
constexpr uint64_t kWsLengthMax = ~0ull >> 1;
// Whether a data frame of length bytes still fits a message that holds sofar
// bytes under limit; the sum is never formed, so no length can wrap it.
inline bool wsMessageFits(uint64_t sofar, uint64_t length, uint64_t limit) {
  return sofar <= limit && length <= limit - sofar;
}
// Writes the head of an unmasked frame (at most 10 bytes); returns its size.
size_t writeWsFrameHead(unsigned char* out, bool last, int opcode, uint64_t length);
// One byte of UTF-8 checked against the state carried from the bytes before
// it; false at the first byte no well-formed sequence allows.
bool wsUtf8Step(uint8_t& need, uint8_t& lo, uint8_t& hi, unsigned char b);
// UTF-8 checked a piece at a time, for a reader that passes a text message
// on as it arrives: a sequence may be split anywhere between two pieces.
class WsUtf8Stream {
 public:
  void reset() {
    m_need = 0;
    m_lo = 0x80;
    m_hi = 0xBF;
    m_open = 0;
  }
  // False at the first byte no well-formed sequence allows.
  bool feed(const char* data, size_t size);
  // The bytes so far end on a whole sequence.
  bool whole() const { return m_need == 0; }
  // How many of the last bytes fed are a sequence begun and not yet whole
  // (0 to 3).
  size_t open() const { return m_open; }

 private:
  uint8_t m_need = 0;
  uint8_t m_lo = 0x80;
  uint8_t m_hi = 0xBF;
  uint8_t m_open = 0;
};
// Replaces a "data:<type>;base64,<text>" text message by its decoded body;
// false (and m unchanged) for any other text.
bool decodeWsDataUrl(TSK_HTTP_MESSAGE& m);
// The same for a text message taken as its bytes arrive, never kept whole:
// its first bytes (at most kHead) wait until they tell whether it is such a
// URL, then what comes goes on at once, decoded or as it is. A byte that is
// no base64 sends the message as it is while nothing decoded went on yet.
class WsDataUrlStream {
 public:
  static constexpr size_t kHead = 49 + 8;
  // A new message.
  void reset();
  // Whether the bytes go on as they are from here on (the message is no
  // such URL): the caller may pass them without take.
  bool plain() const { return m_mode == Mode::Plain; }
  // Appends to out what the message's next bytes let go on. False at a byte
  // that is no base64 once decoded bytes went on: the message can go
  // neither decoded nor as it is.
  bool take(const char* data, size_t size, std::string& out);
  // The message ended: what its first bytes still hold goes to out.
  void end(std::string& out);

 private:
  enum class Mode { Head, Plain, Base64 };
  Mode m_mode = Mode::Head;
  // The message's bytes while none of it went on: its head, and a base64
  // character at most past it.
  std::string m_raw;
  bool m_gone = false;  // decoded bytes went on
  uint32_t m_bits = 0;  // base64 bits not yet whole bytes, and how many
  int m_bitCount = 0;
  bool m_padded = false;  // '=' came: the rest is left out
  bool decode(const char* data, size_t size, std::string& out);
  bool asItIs(const char* data, size_t size, std::string& out, size_t from);
};

// A text message passed on as its bytes arrive, on either road of the
// relay: its UTF-8 checked, the bytes of a sequence not yet whole (three at
// most) held until it is, so that what goes on is always UTF-8, and a data
// URL decoded on the way (WsDataUrlStream).
class WsTextStream {
 public:
  // A new message.
  void reset();
  // The message's next bytes, the last of them when ends. What goes on is
  // set in data and size: in itself when nothing was held or decoded, else
  // out's bytes. False: the message fails (1007), not UTF-8, ending inside
  // a sequence or a data URL found no base64 after decoded bytes went on;
  // a sequence's held bytes never go then.
  bool take(const char* in, size_t n, bool ends, const char*& data, size_t& size, std::string& out);

 private:
  WsUtf8Stream m_utf8;
  WsDataUrlStream m_form;
  char m_held[3] = {0, 0, 0};
  size_t m_heldSize = 0;
};

// The code a peer's close frame is answered with: its own code (1000 for an
// empty payload), 0 for a code a peer may not send or a one-byte payload, -1
// for a reason that is not UTF-8.
int wsCloseAnswer(const char* payload, uint64_t size);

// Whether a close of this code refuses the browser (1002, 1007, 1009, 1013):
// its linger is the first a full lingering table ends, and it ends once the
// browser has taken nothing for an answer's kLingerMs, so that refusals hold
// the lingering table no longer than refused requests do. While the browser
// takes what was queued for it before the close frame, its linger has the
// bound of any WebSocket's, kWsLingerMs.
bool wsRefusal(uint16_t code);

// What the layer keeps of the frames being read on one connection.
struct WsReadState {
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
  int m_wsMsgType = 0;         // data type of the message being assembled
  int m_wsFrameOp = 0;         // operation of the frame being read
  bool m_wsInMessage = false;  // data frames of an unfinished message were read
  time_t m_wsMessageStart = 0;  // when the unfinished message's first frame came
  bool m_wsMessageTimed = false;  // the receive time-out is the message's time left
  bool m_wsRelayed = false;       // a relay's stream (LP_HTTP::relayWebSocketMessages)
  WsTextStream m_wsText;          // a streamed text message's UTF-8 and form
  std::string m_wsPiece;          // what of a streamed text message goes up next
  bool m_wsOfferStream = false;   // the first data frame's start is offered (WS_STREAM)
  bool m_wsOffering = false;      // ... and the offer is being made
  TSK_HTTP_MESSAGE m_control;  // payload of a control frame
  // UTF-8 of the text message being assembled, checked as its bytes arrive:
  // continuation bytes still owed and the range the next one must fall in.
  uint8_t m_wsUtf8Need = 0;
  uint8_t m_wsUtf8Lo = 0x80;
  uint8_t m_wsUtf8Hi = 0xBF;
  bool m_wsFailed = false;        // a close frame has failed the connection
  bool m_wsHandedOver = false;    // a reader of its own has the socket
  uint16_t m_wsCloseCode = 1000;  // sent when CONTEXT_EVALUATE_DONE closes the connection
  uint16_t m_wsSentCloseCode = 0;  // the code of the close frame this side wrote (0: none yet)
};

}  // namespace Tessaro

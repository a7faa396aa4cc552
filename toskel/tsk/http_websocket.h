// The WebSocket side of the HTTP layer (http_websocket.cpp): the upgrade
// handshake, frames read and checked as they arrive, frames written.
#pragma once

#include <cstdint>
#include <string>

#include "tsk/lp_buffer.h"

namespace Tessaro {

// The Sec-WebSocket-Accept value that answers a client's Sec-WebSocket-Key.
std::string makeWSKey(const std::string& key);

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
  TSK_HTTP_MESSAGE m_control;  // payload of a control frame
  // UTF-8 of the text message being assembled, checked as its bytes arrive:
  // continuation bytes still owed and the range the next one must fall in.
  uint8_t m_wsUtf8Need = 0;
  uint8_t m_wsUtf8Lo = 0x80;
  uint8_t m_wsUtf8Hi = 0xBF;
  bool m_wsFailed = false;        // a close frame has failed the connection
  uint16_t m_wsCloseCode = 1000;  // sent when CONTEXT_EVALUATE_DONE closes the connection
};

}  // namespace Tessaro

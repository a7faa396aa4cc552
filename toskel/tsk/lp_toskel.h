// The length-prefixed framing layer: every message travels as one frame,
// a width byte N (1, 2, 4 or 8), the payload length in N big-endian bytes,
// then the payload; the layer above gets exactly one whole message per Read.
#pragma once

#include <cstdint>

#include "tsk/logical_protocol.h"
#include "tsk/lp_buffer.h"

namespace Tessaro {

class LP_TOSKEL : public Logical_Protocol {
 public:
  explicit LP_TOSKEL(LP_Interface* lp);

  int protocolType() override { return PROTOCOL_TOSKEL; }
  int subProtocolType() override { return PROTOCOL_TOSKEL; }
  void clearState() override {}
  bool haveLeftOverData() override { return m_leftOver.size > 0; }
  const char* name() override { return "toskel"; }
  uint64_t estimatedReadSize(uint64_t n) override { return n < 20480 ? 20480 : n; }
  int evaluate(Message_t* message) override;
  int encode(const char* data, uint64_t length) override;
  const char* encodedData() override { return m_encoded.data; }
  uint64_t encodedDataLength() override { return m_encoded.size; }
  void close() override { phase = 0; }

  // The width of the length field for a payload of L bytes.
  static int lengthWidth(uint64_t length);

 private:
  int onAccept(Message_t* message);
  int onSend(Message_t* message);
  int onRecv(Message_t* message);
  int invalidFrame(Message_t* message, int width);

  TSK_WS_BUFFER m_encoded;
  TSK_WS_BUFFER m_frame;
  TSK_WS_BUFFER m_leftOver;
  uint64_t m_payloadLength = 0;
  bool m_inFrame = false;
};

}  // namespace Tessaro

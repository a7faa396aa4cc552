/*
 * Frames a byte stream for the layer it encapsulates: a frame is one byte giving the width of the
 * length field, the length in that many bytes, highest first, then the payload. evaluate routes
 * each message by type; received bytes pass through onRecv, which gathers one payload in m_frame
 * and hands it up once it is whole. Between calls m_inFrame tells whether a length has been read,
 * and m_leftOver holds bytes that belong to a frame whose length has not. encode builds the
 * outgoing form in m_encoded, which evaluate resets at the start of each message.
 */
#include "tsk/lp_toskel.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tsk/log.h"
#include "tsk/super_context.h"
#include "utils/client_log.h"

namespace Tessaro {

namespace {
// Largest block reserved or read at once for one frame.
constexpr uint64_t kMaxReserve = 1u << 20;
}  // namespace

LP_TOSKEL::LP_TOSKEL(LP_Interface* lp) : Logical_Protocol(lp) { readSize = 20480; }

// Picks the shortest of the four widths onRecv accepts: 255 gives 1, 256 gives 2.
int LP_TOSKEL::lengthWidth(uint64_t length) {
  if (length <= 0xFF) return 1;
  if (length <= 0xFFFF) return 2;
  if (length <= 0xFFFFFFFFull) return 4;
  return 8;
}

// A payload of 300 bytes gets the header 02 01 2C. The result stays in m_encoded, so it must be
// used before the next encode or evaluate.
int LP_TOSKEL::encode(const char* data, uint64_t length) {
  const int width = lengthWidth(length);
  m_encoded.allocBuffer(length + width + 1);
  char head[9];
  head[0] = static_cast<char>(width);
  for (int i = 0; i < width; ++i) head[1 + i] = static_cast<char>(length >> (8 * (width - 1 - i)));
  m_encoded.append(head, width + 1);
  m_encoded.append(data, length);
  return 0;
}

int LP_TOSKEL::evaluate(Message_t* message) {
  if (Super_Context::s_logLpMessage && context != nullptr) context->logMessage(__FILE__, __LINE__, message);
  m_encoded.allocBuffer(0);
  switch (message->type) {
    case MSG_TYPE_ACCEPT:
    case MSG_TYPE_CONNECT:
      return onAccept(message);
    case MSG_TYPE_READ:
      return onRecv(message);
    case MSG_TYPE_WRITE:
      return onSend(message);
    default:
      return callEncapsulated(message, true);
  }
}

int LP_TOSKEL::onAccept(Message_t* message) {
  phase = PHASE_CONNECTED | PHASE_APP_READY;  // nothing to negotiate
  return callEncapsulated(message, true);
}

int LP_TOSKEL::onSend(Message_t* message) {
  if (message->IoResult != 0) return processError(message, message->IoResult);
  if (phase & PHASE_HANDSHAKE) return Toskel::CONTEXT_EVALUATE_CONTINUE;
  if (phase & PHASE_APP_READY) return callEncapsulated(message, true);
  phase |= PHASE_APP_READY;
  return Toskel::CONTEXT_EVALUATE_CONTINUE;
}

// Logs the buffered and the new bytes before processError runs, and ends with DONE whatever
// processError returns.
int LP_TOSKEL::invalidFrame(Message_t* message, int width) {
  TSK_LOG(E, "LPT", __LINE__) << logPrefix() << "invalid data length: " << width
                              << ", leftover length: " << static_cast<int>(m_leftOver.size)
                              << ", message length: " << static_cast<int>(message->transferred) << log_endl;
  if (m_leftOver.size > 0)
    TSK_LOG(E, "LPT", __LINE__) << logPrefix() << "leftover data: "
                                << utils::client_log::quote(m_leftOver.data, m_leftOver.size) << log_endl;
  if (message->transferred > 0 && message->data != nullptr)
    TSK_LOG(E, "LPT", __LINE__) << logPrefix() << "Message data: "
                                << utils::client_log::quote(message->data, message->transferred) << log_endl;
  processError(message, 12);
  return Toskel::CONTEXT_EVALUATE_DONE;
}

int LP_TOSKEL::onRecv(Message_t* message) {
  const char* input;
  uint64_t inputLength;
  bool fromLeftOver = true;
  // A call without new bytes works off a frame that arrived behind the previous one.
  if (message->transferred == 0) {
    if (m_leftOver.size == 0) return Toskel::CONTEXT_EVALUATE_DONE;
    input = m_leftOver.data;
    inputLength = m_leftOver.size;
  } else if (m_leftOver.size > 0) {
    // m_leftOver is filled only while m_inFrame is false, so the joined bytes begin at a width
    // byte.
    m_leftOver.append(message->data, message->transferred);
    input = m_leftOver.data;
    inputLength = m_leftOver.size;
  } else {
    input = message->data;
    inputLength = message->transferred;
    fromLeftOver = false;
  }
  const char* payload = input;
  uint64_t payloadPart = inputLength;
  if (!m_inFrame) {
    const int width = static_cast<unsigned char>(input[0]);
    if (width != 1 && width != 2 && width != 4 && width != 8) return invalidFrame(message, width);
    if (inputLength < static_cast<uint64_t>(width) + 1) {
      // The length field is not complete yet.
      if (!fromLeftOver) m_leftOver.append(input, inputLength);
      return read(message);
    }
    uint64_t length = 0;
    for (int i = 0; i < width; ++i) length = (length << 8) | static_cast<unsigned char>(input[1 + i]);
    m_payloadLength = length;
    m_inFrame = true;
    // A claimed length alone reserves at most kMaxReserve bytes; beyond that
    // the frame buffer grows with the payload as it arrives.
    m_frame.allocBuffer(std::min<uint64_t>(length, kMaxReserve) + width + 1);
    payload = input + width + 1;
    payloadPart = inputLength - width - 1;
  }
  // m_frame holds payload only, so its size is the progress: with 100 of 300 bytes stored, 200 are
  // missing. A length of 0 is complete at once and goes up as an empty frame.
  const uint64_t missing = m_payloadLength - m_frame.size;
  const uint64_t take = std::min(missing, payloadPart);
  m_frame.append(payload, take);
  if (payloadPart > missing) {
    // The next frame begins here. The extra bytes may lie inside the
    // left-over buffer itself, so they are copied out first.
    std::string next(payload + take, payloadPart - take);
    m_leftOver.allocBuffer(next.size());
    m_leftOver.append(next.data(), next.size());
  } else {
    // Emptied only after the append above, because payload may point into this buffer.
    m_leftOver.allocBuffer(0);
  }
  if (m_frame.size < m_payloadLength) {
    readSize = std::min<uint64_t>(missing, kMaxReserve);
    return read(message);
  }
  readSize = 20480;
  // Cleared before the payload goes up, so that the next input is read as a new width byte.
  m_inFrame = false;
  return callEncapsulated(m_frame, true);
}

}  // namespace Tessaro

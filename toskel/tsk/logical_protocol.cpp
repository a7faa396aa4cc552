/*
 * Moves one message at a time through a stack of protocol layers. A completion enters a layer at
 * execMessage and goes on to evaluate; what the layer decodes climbs through callEncapsulated,
 * which advances a cursor shared by the whole stack until it passes the last layer and the context
 * takes over. Layers ask for input through read, which first checks the request's time limit.
 * Failures go to processError, where side and phase decide who is told.
 */
#include "tsk/logical_protocol.h"

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tsk/clock.h"
#include "tsk/context.h"
#include "tsk/handle.h"
#include "tsk/log.h"
#include "tsk/super_context.h"

namespace Tessaro {

// layers and cursor point to the stack's own vector and position, so a change made through one
// layer is seen by all. While this runs, the layers above may not be in the vector yet.
Logical_Protocol::Logical_Protocol(LP_Interface* lp)
    : lpInterface(lp),
      handle(lp->handle),
      m_lps(lp->stack),
      layers(lp->layers),
      cursor(lp->cursor),
      context(lp->context) {}

namespace {

Context_Manager_t* managerOf(Super_Context* context) {
  Context_t* c = dynamic_cast<Context_t*>(context);
  return c != nullptr ? c->getContext_Manager() : nullptr;
}

uint64_t handleIdOf(Handle_t* handle) { return handle != nullptr ? handle->id.load() : 0; }

}  // namespace

Message_t* Logical_Protocol::newMessage(Message_Type_e type, int ioResult, char* data, uint64_t length) {
  Message_t* m = new Message_t();
  m->type = type;
  m->IoResult = ioResult;
  m->transferred = length;
  m->bufferSize = length;
  m->data = data;
  m->handleId.store(handleIdOf(handle));
  m->manager.store(managerOf(context));
  return m;
}

Message_t* Logical_Protocol::allocNewMessage(Message_Type_e type, int ioResult, const char* data, uint64_t length) {
  // Starts without data so that getForUse supplies the buffer; a length of 0 leaves data null and
  // copies nothing.
  Message_t* m = newMessage(type, ioResult, nullptr, 0);
  if (length > 0) {
    m->getForUse(length, 0);  // the message owns its buffer from here on
    std::memcpy(m->data, data, length);
    m->data[length] = '\0';
    m->transferred = length;
  }
  return m;
}

bool Logical_Protocol::isPending(uint64_t id) const {
  return std::find(pendingIds.begin(), pendingIds.end(), id) != pendingIds.end();
}

int Logical_Protocol::execMessage(Message_t* message) {
  if (message->type == MSG_TYPE_ACCEPT) side = SIDE_SERVER;
  if (message->type == MSG_TYPE_CONNECT) side = SIDE_CLIENT;
  auto it = std::find(pendingIds.begin(), pendingIds.end(), message->id.load());
  if (it != pendingIds.end()) {
    pendingIds.erase(it);
    // Ids are recorded only for requests made before the layer was CONNECTED. If it has connected
    // by the time one completes, nothing is left to evaluate; until then the completion still
    // drives the handshake.
    if (phase & PHASE_CONNECTED) {
      // The completion of this layer's own negotiation traffic.
      if (Super_Context::s_logLpMessage && context != nullptr) {
        const bool tls = protocolType() == PROTOCOL_SSL;
        Super_Context::logMessage(__FILE__, __LINE__, message->type, message->IoResult, message->transferred,
                                  tls ? nullptr : message->data, message->id.load(), handle, context->id.load(),
                                  context);
      }
      return Toskel::CONTEXT_EVALUATE_CONTINUE;
    }
  }
  return evaluate(message);
}

int Logical_Protocol::callEncapsulated(Message_t* message, bool up) {
  size_t& c = *cursor;
  // With two layers and the cursor at 0, up moves it to 1 and layers[1] runs; the next up makes it
  // 2, the layer count, and the context gets the message. Without up, the layer at the cursor runs
  // again.
  if (up && c < layers->size()) ++c;
  if (c < layers->size() && message->IoResult == 0) return (*layers)[c]->execMessage(message);
  return m_lps->deliverToContext(message);
}

int Logical_Protocol::callEncapsulated(Message_Type_e type, int ioResult, char* data, uint64_t length, bool up) {
  Message_t* m = newMessage(type, ioResult, data, length);
  const int result = callEncapsulated(m, up);
  delete m;
  return result;
}

int Logical_Protocol::callEncapsulated(TSK_LP_BUFFER& buffer, bool up) {
  Message_t* m = newMessage(MSG_TYPE_READ, 0, buffer.data, buffer.size);
  const int result = callEncapsulated(m, up);
  // A Read that must wait for the context has been copied by deliverToContext, so the buffer can
  // be emptied as soon as the call returns.
  buffer.reset();
  delete m;
  return result;
}

int Logical_Protocol::processLeftOverData() {
  // An empty Read makes the layer look at what it has buffered. It goes straight to the layer,
  // since the stack's execMessage would take 0 bytes for a failure.
  Message_t* m = newMessage(MSG_TYPE_READ, 0, nullptr, 0);
  const int result = execMessage(m);
  delete m;
  return result;
}

int Logical_Protocol::encode(const char* head, uint64_t headLength, const char* tail, uint64_t tailLength) {
  std::string joined(head, headLength);
  joined.append(tail, tailLength);
  return encode(joined.data(), joined.size());
}

uint64_t Logical_Protocol::calcReadSize(uint64_t size) {
  readSize = estimatedReadSize(size);
  return readSize;
}

long Logical_Protocol::requestTimeLeft() {
  const int sub = subProtocolType();
  if (protocolType() != PROTOCOL_HTTP || (sub != PROTOCOL_HTTP && sub != PROTOCOL_WEBSOCKET) || requestTimeLimit <= 0)
    return -1;
  const time_t now = clock().seconds();
  // The first call starts the count. With a limit of 30 started at second 100, second 112 leaves
  // 18, and second 130 or later gives 0.
  if (requestStart == 0) requestStart = now;
  const long left = static_cast<long>(requestTimeLimit) - static_cast<long>(now - requestStart);
  requestRemaining = left > 0 ? static_cast<int32_t>(left) : 0;
  return requestRemaining;
}

bool Logical_Protocol::armReadTimeout() {
  const long left = requestTimeLeft();
  if (left < 0) return true;
  // No time left is no wait at all: a request fed a byte at a time ends here.
  if (left == 0) return false;
  setReceiveTimeout(requestRemaining);
  return true;
}

void Logical_Protocol::setReceiveTimeout(int seconds) {
  if (Context_t* c = dynamic_cast<Context_t*>(context)) c->HandleSetReceiveTimeout(handleIdOf(handle), seconds);
}

int Logical_Protocol::readTimedOut(Message_t* message) { return processError(message, ETIMEDOUT); }

int Logical_Protocol::read(Message_t* message) {
  if (!armReadTimeout()) return readTimedOut(message);
  const long r = m_lps->HandleRead(readSize, this);
  // A 0 also covers a read that is held or already on its way; the layer just waits for its next
  // message.
  if (r == 0) return Toskel::CONTEXT_EVALUATE_CONTINUE;
  return processError(message, static_cast<int>(r));
}

int Logical_Protocol::processError(Message_t* message, int code) {
  const bool debug = log_tsk::isOn(log_tsk::D);
  if (debug) TSK_LOG(D, "LPT", __LINE__) << logPrefix() << "begin processError" << log_endl;
  error = 1;
  message->IoResult = code;
  Logical_Protocol* top = layers->empty() ? nullptr : layers->back();
  // Checked on the top layer, not on this one: when it is APP_READY the context gets the failed
  // message itself. Otherwise a server returns an error without running the context, and any other
  // side, SIDE_UNKNOWN included, reports a failed connect.
  if (top != nullptr && (top->phase & PHASE_APP_READY)) {
    if (debug) TSK_LOG(D, "LPT", __LINE__) << logPrefix() << "end processError 1" << log_endl;
    return context->execMessage(message);
  }
  if (side == SIDE_SERVER) {
    TSK_LOG(E, "LPT", __LINE__) << logPrefix() << "[TSK_LP] error " << code << " in server handshake" << log_endl;
    return Toskel::CONTEXT_EVALUATE_ERROR;
  }
  // A client learns that its connection failed.
  Message_t* connect = newMessage(MSG_TYPE_CONNECT, code, nullptr, 0);
  const int result = context->execMessage(connect);
  delete connect;
  if (debug) TSK_LOG(D, "LPT", __LINE__) << logPrefix() << "end processError 3" << log_endl;
  return result;
}

char* Logical_Protocol::getDateTime(char* buffer) {
  static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  const time_t now = clock().seconds();
  struct tm t;
  localtime_r(&now, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %s", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, kDays[t.tm_wday % 7]);
  // 10 characters of date, 8 of time, 3 of week day and 2 spaces make 23, so the terminator fills
  // byte 24.
  std::strncpy(buffer, text, 23);
  buffer[23] = '\0';
  return buffer;
}

std::string Logical_Protocol::phaseName() const {
  // The order must follow the bits of Phase: 12 is 4 + 8 and gives [@HANDSHAKE,CONNECTED@], while
  // 0 gives [@@].
  static const char* const kNames[] = {"CLOSING", "PRIVATE", "HANDSHAKE", "CONNECTED", "APP_READY"};
  std::string out = "[@";
  bool first = true;
  for (int i = 0; i < 5; ++i)
    if (phase & (1u << i)) {
      if (!first) out += ',';
      out += kNames[i];
      first = false;
    }
  return out + "@]";
}

std::string Logical_Protocol::logPrefix() const {
  const uint64_t id = context != nullptr ? context->id.load() : 0;
  return Super_Context::contextNumber(id) + " " + phaseName() + " ";
}

}  // namespace Tessaro

/*
 * Runs the layers of one connection in both directions. Completions enter at execMessage, climb
 * from the bottom layer and reach the context through deliverToContext; writes go down through
 * encode and leave in postWrite. m_readRequests counts the Reads the context has asked for, Reads
 * without a request wait in m_parked, and the one being handed over sits in m_released.
 * m_readPending allows one raw read or leftover run at a time. Input can be held while too much
 * waits unread or unwritten, and is resumed by a completed write or by holdInput.
 */
#include "tsk/logical_protocols.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tsk/context.h"
#include "tsk/handle.h"
#include "tsk/log.h"
#include "tsk/logical_protocol.h"
#include "tsk/lp_toskel.h"
#include "tsk/super_context.h"

namespace Tessaro {

namespace {

Logical_Protocols::LayerMaker s_makers[6] = {};

}  // namespace

void Logical_Protocols::setLayerMaker(Protocol_Type_e type, LayerMaker maker) {
  if (type >= PROTOCOL_SSL && type <= PROTOCOL_AJAX) s_makers[type] = maker;
}

Logical_Protocols::Logical_Protocols(Logical_Protocols_Parms* parms, Handle_t* handle, Super_Context* context)
    : m_handle(handle), m_context(context) {
  m_interface.secure = parms != nullptr ? parms->secure : 0;
  m_interface.secure2 = parms != nullptr ? parms->secure2 : 0;
  // These pointers must be in place before the first layer is made, because the Logical_Protocol
  // constructor copies them.
  m_interface.stack = this;
  m_interface.handle = handle;
  m_interface.context = context;
  m_interface.layers = &m_layers;
  m_interface.cursor = &m_cursor;
  if (parms == nullptr) return;
  // Layers are pushed in the order of parms, so the first becomes the bottom one. A maker that
  // returns null adds no layer.
  for (const Logical_Protocol_Parm* p : parms->getParms()) {
    if (p->type == PROTOCOL_TOSKEL) {
      m_layers.push_back(new LP_TOSKEL(&m_interface));
    } else if (p->type >= PROTOCOL_SSL && p->type <= PROTOCOL_AJAX && s_makers[p->type] != nullptr) {
      if (Logical_Protocol* layer = s_makers[p->type](&m_interface, p)) m_layers.push_back(layer);
    } else {
      TSK_LOG(W, "LPC", __LINE__) << "warning, no layer for protocol type " << static_cast<int>(p->type) << log_endl;
    }
  }
  for (Logical_Protocol* layer : m_layers)
    if (layer->protocolType() == PROTOCOL_HTTP) m_http = true;
}

Logical_Protocols::~Logical_Protocols() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (Logical_Protocol* layer : m_layers) {
    layer->close();
    delete layer;
  }
  m_layers.clear();
  for (Message_t* m : m_parked) {
    m->manager.store(nullptr);  // its handle is going away with this stack
    delete m;
  }
  m_parked.clear();
  m_parkedBytes = 0;
}

void Logical_Protocols::setSide(bool server) {
  m_server = server;
  for (Logical_Protocol* layer : m_layers)
    layer->side = server ? Logical_Protocol::SIDE_SERVER : Logical_Protocol::SIDE_CLIENT;
}

void Logical_Protocols::pointOnlogicalProtocol(Logical_Protocol* lp) {
  // A layer that is not in the stack, null included, puts the cursor past the last layer, where
  // the context stands.
  m_cursor = std::find(m_layers.begin(), m_layers.end(), lp) - m_layers.begin();
}

Logical_Protocol* Logical_Protocols::findProtocol(Protocol_Type_e type, Protocol_Type_e subType) {
  for (Logical_Protocol* layer : m_layers)
    if (layer->protocolType() == type && (subType == PROTOCOL_NONE || layer->subProtocolType() == subType))
      return layer;
  return nullptr;
}

bool Logical_Protocols::isFailure(const Message_t* m) const {
  if (m->IoResult != 0) return true;
  return m->type == MSG_TYPE_READ && m->transferred == 0;
}

int Logical_Protocols::contextExec(Message_t* message) {
  if (Super_Context::s_logContextMessage) m_context->logMessage(__FILE__, __LINE__, message);
  return m_context->execMessage(message);
}

bool Logical_Protocols::takeReleased(Message_t* message) {
  if (message->id.load() != 0) return false;  // parked copies are never pool messages
  auto it = std::find(m_released.begin(), m_released.end(), message);
  if (it == m_released.end()) return false;
  m_released.erase(it);
  return true;
}

int Logical_Protocols::execMessage(Message_t* message) {
  if (!m_lock.try_lock()) return Toskel::CONTEXT_EVALUATE_CONTINUE;  // another thread runs this stack
  int result;
  if (takeReleased(message)) {
    // A parked Read left the top of the stack already: straight to the
    // context, never through the layers again (a TLS layer would decode it twice).
    result = contextExec(message);
    // A request made while this Read was on its way could not release another one, so it is served
    // now.
    if (!releaseNext()) result = Toskel::CONTEXT_EVALUATE_ERROR;  // a waiting Read could not be delivered
  } else if (m_layers.empty()) {
    if (message->type == MSG_TYPE_READ) m_readPending = false;
    result = contextExec(message);
  } else {
    // Cleared before the layers run: HandleRead would otherwise answer 0 to a read they ask for
    // and post nothing.
    if (message->type == MSG_TYPE_READ) m_readPending = false;
    const bool timedOut = message->type == MSG_TYPE_READ && (message->IoResult == MSG_IORESULT_CTX_RECV_TIMEOUT ||
                                                             message->IoResult == MSG_IORESULT_RECV_TIMEOUT);
    if (timedOut && m_layers.back()->answersReceiveTimeout()) {
      result = Toskel::CONTEXT_EVALUATE_CONTINUE;
    } else if (isFailure(message)) {
      // After a failure no layer decodes further. A client or an APP_READY connection tells its
      // context; a server still in its handshake just ends, with an error for a nonzero IoResult
      // and with done for a Read of 0 bytes.
      for (Logical_Protocol* layer : m_layers) layer->clearState();
      m_cursor = m_layers.size();
      Logical_Protocol* top = m_layers.back();
      if (top->side == Logical_Protocol::SIDE_CLIENT || (top->phase & Logical_Protocol::PHASE_APP_READY))
        result = contextExec(message);
      else
        result = message->IoResult != 0 ? Toskel::CONTEXT_EVALUATE_ERROR : Toskel::CONTEXT_EVALUATE_DONE;
    } else {
      m_cursor = 0;
      result = m_layers.front()->execMessage(message);
    }
  }
  // A completed write may have brought the unwritten bytes down far enough to resume held input.
  // When the result ends the connection this is skipped, so no read is posted for it.
  if (message->type == MSG_TYPE_WRITE && message->IoResult == 0 && result == Toskel::CONTEXT_EVALUATE_CONTINUE &&
      !resumeInput())
    result = Toskel::CONTEXT_EVALUATE_ERROR;
  m_lock.unlock();
  return result;
}

bool Logical_Protocols::inputHeld() const {
  // Nor is more read ahead of a context while this much waits for it.
  if (m_contextHolds || m_parkedBytes > kUnwrittenBound) return true;
  return m_server && m_http && m_writesAnswer && m_handle != nullptr && m_handle->unwrittenBytes() > kUnwrittenBound;
}

bool Logical_Protocols::holdInput(bool hold) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_contextHolds = hold;
  // Setting the hold cannot fail; lifting it returns false when the held read could not be posted.
  return hold || resumeInput();
}

bool Logical_Protocols::holdLeftOver(Logical_Protocol* layer) {
  if (!inputHeld()) return false;
  m_heldLeftOver = layer;
  return true;
}

bool Logical_Protocols::resumeInput() {
  // True means no failure, not that a read was posted: it is also the answer when nothing is held
  // or the hold still stands.
  if ((!m_readHeld && m_heldLeftOver == nullptr) || inputHeld()) return true;
  // One raw read at a time: the one on its way goes on, and the next read
  // asked for runs what is held.
  if (m_readPending) return true;
  if (runHeldLeftOver()) return true;
  m_readHeld = false;
  return postRead(m_heldSize, m_heldReader) == 0;
}

bool Logical_Protocols::runHeldLeftOver() {
  Logical_Protocol* layer = m_heldLeftOver.exchange(nullptr);
  if (layer == nullptr) return false;
  // The buffered input runs before anything more is read; what it lacks it
  // asks for again.
  m_readHeld = false;
  // Keeps raw reads out until readLeftOverCallBack clears it. leftOver is set before the
  // notification because the callback finds its layer there.
  m_readPending = true;
  m_interface.leftOver = layer;
  fireLeftOverNotification();
  return true;
}

int Logical_Protocols::deliverToContext(Message_t* message) {
  if (message->type == MSG_TYPE_READ && message->IoResult == 0) {
    // A Read goes straight through when the context has asked for one and none is ahead of it.
    // Otherwise it queues up even with a request open, or it would overtake a parked or released
    // one.
    if (m_readRequests == 0 || !m_released.empty() || !m_parked.empty()) {
      // Kept, in arrival order, until the context asks for input and every
      // Read before it has reached the context.
      Message_t* copy = new Message_t();
      // A copy is needed because callers such as callEncapsulated delete the message when this
      // returns. The extra byte holds the terminator: 5 bytes ask for 6, and data[5] becomes 0.
      copy->getForUse(message->transferred + 1, 0);
      if (message->transferred > 0) std::memcpy(copy->data, message->data, message->transferred);
      copy->data[message->transferred] = '\0';
      copy->type = message->type;
      copy->IoResult = message->IoResult;
      copy->transferred = message->transferred;
      copy->handleId.store(message->handleId.load());
      copy->manager.store(message->manager.load());
      if (Super_Context::s_logLpMessage)
        m_context->logMessage(__FILE__, __LINE__, copy, "parked for the context (%zu waiting before it)",
                              m_parked.size());
      m_parked.push_back(copy);
      m_parkedBytes += copy->transferred;
      releaseNext();
      return Toskel::CONTEXT_EVALUATE_CONTINUE;
    }
    --m_readRequests;
  }
  return contextExec(message);
}

bool Logical_Protocols::releaseNext() {
  // One Read is handed over at a time, which keeps them in order. Having nothing to hand over, or
  // no request for it, counts as success.
  if (!m_released.empty() || m_parked.empty() || m_readRequests == 0) return true;
  Message_t* next = m_parked.front();
  m_parked.pop_front();
  m_parkedBytes -= next->transferred;
  // Listed before the notification, because takeReleased recognises the message by this list when
  // it comes back through execMessage.
  m_released.push_back(next);
  --m_readRequests;
  Message_t* handOver = next;
  fireReadNotification(&handOver);
  if (handOver == nullptr) return true;
  // The notification could not take it: it waits for the next request.
  m_released.pop_back();
  // In front, not at the back, so that arrival order holds; its bytes and the request are counted
  // again as before the attempt.
  m_parked.push_front(next);
  m_parkedBytes += next->transferred;
  ++m_readRequests;
  return false;
}

void Logical_Protocols::fireReadNotification(Message_t** message) {
  Context_t* c = dynamic_cast<Context_t*>(m_context);
  if (m_handle != nullptr && c != nullptr) m_handle->fireReadNotification(c, message);
}

void Logical_Protocols::fireLeftOverNotification() {
  Context_t* c = dynamic_cast<Context_t*>(m_context);
  if (m_handle != nullptr && c != nullptr) m_handle->fireReadLeftOverNotification(c, &m_interface);
}

long Logical_Protocols::HandleRead(uint64_t size, Logical_Protocol* reader) {
  if (reader == nullptr) {
    // A null reader is the context. With three Reads parked and two requests in a row, the first
    // request releases one; the second is counted, and execMessage releases the next Read once the
    // first is delivered. The third stays parked.
    ++m_readRequests;
    // The oldest parked Read answers the request, on a worker thread.
    if (!m_parked.empty()) return releaseNext() ? 0 : -1;
  }
  if (m_readPending) return 0;  // one raw read at a time
  if (inputHeld()) {
    // Held until the writes drain (resumeInput): the widest read asked for
    // meanwhile is the one posted then.
    size_t top = m_layers.size();
    // The top is the reader's index, or the layer count for the context. With TLS at 0 and HTTP at
    // 1, a held TLS read (0) gives way to one from HTTP (1) or the context (2), but not the
    // reverse.
    if (reader != nullptr) top = std::find(m_layers.begin(), m_layers.end(), reader) - m_layers.begin();
    if (!m_readHeld || top >= m_heldTop) {
      m_heldTop = top;
      m_heldReader = reader;
      m_heldSize = size;
    }
    m_readHeld = true;
    return 0;
  }
  if (runHeldLeftOver()) return 0;
  return postRead(size, reader);
}

long Logical_Protocols::postRead(uint64_t size, Logical_Protocol* reader) {
  // Whatever read was held, this one serves it: the bytes it brings climb
  // as far as they are asked for. Left set, a later write's completion
  // would post a read nobody asked for.
  m_readHeld = false;
  m_readPending = true;
  size_t top = m_layers.size();
  if (reader != nullptr) top = std::find(m_layers.begin(), m_layers.end(), reader) - m_layers.begin();
  // Walks from just below the reader to the bottom, each layer turning the size wanted above into
  // what it needs from below. A layer with buffered input ends the walk, and its run takes the
  // place of a raw read.
  for (size_t i = top; i-- > 0;) {
    Logical_Protocol* layer = m_layers[i];
    size = layer->calcReadSize(size);
    if (layer->haveLeftOverData()) {
      Logical_Protocol* held = layer;
      // Clears the held layer only if it is this one; another layer's held input stays.
      m_heldLeftOver.compare_exchange_strong(held, nullptr);  // this run is the held one
      m_interface.leftOver = layer;
      fireLeftOverNotification();
      return 0;
    }
  }
  uint64_t id = 0;
  const long r = m_context->HandleExecuteRead(m_handle, &id, size);
  if (r != 0) m_readPending = false;  // nothing is outstanding
  if (r == 0 && reader != nullptr && !(reader->phase & Logical_Protocol::PHASE_CONNECTED))
    reader->pendingIds.push_back(id);
  return r;
}

long Logical_Protocols::HandleWrite(const char* data, uint64_t size, Logical_Protocol* writer) {
  const bool trace = Super_Context::s_logLpMessage;
  bool hideBytes = writer != nullptr && writer->protocolType() == PROTOCOL_SSL;
  if (trace) {
    char from[64];
    std::snprintf(from, sizeof from, "from %s", writer != nullptr ? writer->name() : "context");
    m_context->logRequest(__FILE__, __LINE__, from, m_handle != nullptr ? m_handle->id.load() : 0, 0,
                          MSG_TYPE_WRITE, 0, size, hideBytes ? nullptr : data);
  }
  size_t top = m_layers.size();
  if (writer != nullptr) top = std::find(m_layers.begin(), m_layers.end(), writer) - m_layers.begin();
  std::shared_ptr<const void> owner;  // of the bottom layer's bytes, when they go out uncopied
  // For a context write over HTTP and TLS, HTTP encodes the data, then TLS encodes HTTP's result.
  // A write from HTTP itself passes through TLS alone.
  for (size_t i = top; i-- > 0;) {
    Logical_Protocol* layer = m_layers[i];
    const int e = layer->encode(data, size);
    if (e == Logical_Protocol::kEncodeDropped) {
      // The layers above have already encoded their part, so each is told it may give the room
      // back.
      for (size_t j = top; j-- > i + 1;) m_layers[j]->encodedTaken();
      return 0;
    }
    if (e != 0) return e;
    data = layer->encodedData();
    size = layer->encodedDataLength();
    // Only the bottom layer's bytes are posted, so no other layer's owner matters.
    owner = i == 0 ? layer->encodedOwner() : nullptr;
    if (layer->protocolType() == PROTOCOL_SSL) hideBytes = true;
    if (trace) {
      char coded[64];
      std::snprintf(coded, sizeof coded, "was coded to %s", layer->name());
      m_context->logRequest(__FILE__, __LINE__, coded, m_handle != nullptr ? m_handle->id.load() : 0, 0,
                            MSG_TYPE_WRITE, 0, size, hideBytes ? nullptr : data);
    }
  }
  const long r = postWrite(data, size, owner, writer);
  // Done after postWrite, because until then data may point into a layer's own buffer.
  for (size_t i = top; i-- > 0;) m_layers[i]->encodedTaken();
  return r;
}

long Logical_Protocols::postWrite(const char* data, uint64_t size, const std::shared_ptr<const void>& owner,
                                  Logical_Protocol* writer) {
  uint64_t id = 0;
  // With an owner the bytes go out from where they are, as the second part behind an empty first
  // one. Without an owner, or with no bytes, the plain call is used.
  const long r = owner != nullptr && size > 0
                     ? m_context->HandleExecuteWrite(m_handle, &id, nullptr, 0, owner, data, size)
                     : m_context->HandleExecuteWrite(m_handle, &id, data, size);
  if (r == 0) m_lastWriteId = id;
  if (r == 0 && writer != nullptr && !(writer->phase & Logical_Protocol::PHASE_CONNECTED))
    writer->pendingIds.push_back(id);
  return r;
}

long Logical_Protocols::HandleWrite(const char* data, uint64_t size, const std::shared_ptr<const void>& owner,
                                    const char* tail, uint64_t tailSize, Logical_Protocol* writer) {
  size_t top = m_layers.size();
  if (writer != nullptr) top = std::find(m_layers.begin(), m_layers.end(), writer) - m_layers.begin();
  if (top == 1 && !Super_Context::s_logLpMessage) {
    // One layer below the writer (TLS under HTTP): it takes both parts as
    // they are, and no joined copy of the body is made.
    Logical_Protocol* layer = m_layers[0];
    const int e = layer->encode(data, size, tail, tailSize);
    if (e != 0) return e;
    const long r = postWrite(layer->encodedData(), layer->encodedDataLength(), layer->encodedOwner(), writer);
    layer->encodedTaken();
    return r;
  }
  // Several layers, or the log, need the bytes in one piece. The joined copy takes the place of
  // tail, so owner is not passed on.
  if (top != 0 || Super_Context::s_logLpMessage) {
    std::string joined(data, size);
    joined.append(tail, tailSize);
    return HandleWrite(joined.data(), joined.size(), writer);
  }
  uint64_t id = 0;
  // No layer encodes here, so data and tail go out as two parts, and owner goes with the write to
  // keep tail alive.
  const long r = m_context->HandleExecuteWrite(m_handle, &id, data, size, owner, tail, tailSize);
  if (r == 0) m_lastWriteId = id;
  if (r == 0 && writer != nullptr && !(writer->phase & Logical_Protocol::PHASE_CONNECTED))
    writer->pendingIds.push_back(id);
  return r;
}

bool Logical_Protocols::sendsFiles(const Logical_Protocol* writer) const {
  // File bytes skip encode, so the writer must be the bottom layer: HTTP over TLS gets false
  // because TLS is at the front.
  return !m_layers.empty() && m_layers.front() == writer && m_handle != nullptr &&
         m_handle->type.load() == HND_TYPE_TCP && !Super_Context::s_logLpMessage;
}

long Logical_Protocols::HandleWriteFile(const char* data, uint64_t size, const std::shared_ptr<const void>& owner,
                                        int fd, int64_t offset, uint64_t count, Logical_Protocol* writer) {
  if (!sendsFiles(writer)) return -1;
  uint64_t id = 0;
  const long r = m_context->HandleExecuteWriteFile(m_handle, &id, data, size, owner, fd, offset, count);
  if (r == 0) m_lastWriteId = id;
  if (r == 0 && writer != nullptr && !(writer->phase & Logical_Protocol::PHASE_CONNECTED))
    writer->pendingIds.push_back(id);
  return r;
}

void Logical_Protocols::readLeftOverCallBack(CONTEXT_TO_RUN* run, LP_Interface* lp) {
  Logical_Protocols* stack = lp != nullptr ? lp->stack : nullptr;
  Logical_Protocol* layer = lp != nullptr ? lp->leftOver : nullptr;
  if (stack != nullptr) {
    // The cursor must stand on the layer that runs, so that what it decodes climbs from there.
    stack->pointOnlogicalProtocol(layer);
    // Cleared even when the run is missing, or later reads would be turned away as pending; and
    // cleared before the layer runs, so that it can ask for more input.
    stack->m_readPending = false;
  }
  if (run == nullptr || stack == nullptr || layer == nullptr) {
    TSK_LOG(W, "LPC", __LINE__) << "warning, ctx " << static_cast<const void*>(run) << "or lp "
                                << static_cast<const void*>(layer) << log_endl;
    return;
  }
  // The run holds the context, which keeps every other evaluation of this stack out.
  const int result = layer->processLeftOverData();
  run->verifyExecution(static_cast<Toskel::Context_Evaluate_e>(result));
}

}  // namespace Tessaro

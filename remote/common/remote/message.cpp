/*
 * Makes message objects from a code and a component handle and decides when they may be deleted.
 * CreateMessage asks the factory of its direction, which gives null for an unknown code, and the
 * overload with a reader also decodes the fields of the new object. The atomic bits in msgFlags,
 * with handedOver for a received message, then decide canFree.
 */
#include "remote/message.h"

#include <memory>

#include "remote/msgcodes.h"

namespace {
// Decodes a new message; a decoding failure still propagates to the caller, but
// the half-read object is deleted rather than leaked.
template <class M>
M* readNew(M* msg, TConnectionReader* reader) {
  std::unique_ptr<M> owned(msg);
  // The factory's null for an unknown code passes through without a read.
  if (owned) {
    owned->read_conn(reader);
  }
  return owned.release();
}
}  // namespace

TMessage::TMessage(uint16_t comp_, uint16_t code) : msgFlags(pending), comp(comp_), msgCode(code) {}

TMessage::~TMessage() = default;

void TMessage::read_conn(TConnectionReader*) {}
void TMessage::write_conn(TConnectionReader*) {}
void TMessage::read_json(orh::codec::JsonFieldReader*) {}
void TMessage::write_json(orh::codec::JsonFieldWriter*) {}
void TMessage::read_buffer(orh::codec::BufferFieldReader*) {}
void TMessage::write_buffer(orh::codec::BufferFieldWriter*) {}

TReceiveMessage::TReceiveMessage(uint16_t comp_, uint16_t code)
    : TMessage(comp_, code), receiveFlags(0), handedOver(0), modalLevel(nullptr) {}

TReceiveMessage::~TReceiveMessage() = default;

TReceiveMessage* TReceiveMessage::CreateMessage(uint16_t comp_, uint16_t code) {
  return orh::ReceiveMessageFactory(code, comp_);
}

TReceiveMessage* TReceiveMessage::CreateMessage(uint16_t comp_, uint16_t code, TConnectionReader* reader) {
  return readNew(orh::ReceiveMessageFactory(code, comp_), reader);
}

bool TReceiveMessage::isModalMessage() const { return orh::isModalCode(msgCode); }

bool TReceiveMessage::canFree() {
  // hasFlags wants every bit it is given, so the last test holds a message back only while both
  // bits are set: 0x07 stays, 0x05 may go once handedOver is 1.
  return hasFlags(done) && handedOver.load(std::memory_order_acquire) == 1 && !hasFlags(waitReply | pending);
}

TSendMessage::TSendMessage(uint16_t comp_, uint16_t code, uint8_t wait) : TMessage(comp_, code) {
  if (wait != 0) {
    setFlags(waitReply);
  }
}

TSendMessage::~TSendMessage() = default;

TSendMessage* TSendMessage::CreateMessage(uint16_t comp_, uint16_t code) {
  return orh::SendMessageFactory(code, comp_);
}

TSendMessage* TSendMessage::CreateMessage(uint16_t comp_, uint16_t code, TConnectionReader* reader) {
  return readNew(orh::SendMessageFactory(code, comp_), reader);
}

bool TSendMessage::canFree() { return hasFlags(done); }

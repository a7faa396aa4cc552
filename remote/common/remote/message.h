// The message model of the client protocol: the common base of every message
// class, the two direction bases and the factories that make a message object
// from its code. The classes of the catalogue (MESSAGE_<NAME> and their
// browser-codec subclasses ORH_MESSAGE_<NAME>) are generated from
// catalogue/messages.tsv into "remote/messages.h".
#pragma once

#include <atomic>
#include <cstdint>

class TConnectionReader;  // application-server stream reader and writer

// The browser forms' writers and readers, as the message classes see them
// (remote/fieldcodec.h); the gateway implements them.
namespace orh {
namespace codec {
class BufferFieldReader;
class BufferFieldWriter;
class JsonFieldReader;
class JsonFieldWriter;
}  // namespace codec
}  // namespace orh

// Flag bits of a message code; they belong to the code and every
// comparison uses the full 16 bits.
constexpr uint16_t BIT_END = 0x4000;     // last message of the server's answer
constexpr uint16_t BIT_COMMIT = 0x8000;  // flush the pack and await the answer

// One byte of a connection's modal stack: set to 1 while a modal message holds
// it, back to 0 when the browser answers. The terminal thread polls it while an
// engine thread releases it, hence atomic.
using TModalLevel = std::atomic<uint8_t>;

// Generated message classes name their members after the fields' wire keys, and
// some keys are "flags" or "code". The base fields therefore carry names that no
// key uses (msgFlags, msgCode; comp is never a key), so a generated member can
// never hide them; the generator refuses any key that equals a name of these
// base classes.
class TMessage {
 public:
  // Bits of msgFlags.
  enum : uint8_t {
    done = 0x01,       // answered, or released without a reply
    waitReply = 0x02,  // send and wait: flush at once, read the answer back
    pending = 0x04,    // not answered yet
  };

  TMessage(uint16_t comp, uint16_t code);
  virtual ~TMessage();
  TMessage(const TMessage&) = delete;
  TMessage& operator=(const TMessage&) = delete;

  // Codecs; the defaults do nothing (a message without fields).
  virtual void read_conn(TConnectionReader* reader);
  virtual void write_conn(TConnectionReader* reader);
  virtual void read_json(orh::codec::JsonFieldReader* reader);
  virtual void write_json(orh::codec::JsonFieldWriter* writer);
  virtual void read_buffer(orh::codec::BufferFieldReader* reader);
  virtual void write_buffer(orh::codec::BufferFieldWriter* writer);
  // May the message be deleted now.
  virtual bool canFree() = 0;

  bool hasFlags(uint8_t bits) const { return (msgFlags.load(std::memory_order_acquire) & bits) == bits; }
  void setFlags(uint8_t bits) { msgFlags.fetch_or(bits, std::memory_order_acq_rel); }
  void clearFlags(uint8_t bits) { msgFlags.fetch_and(static_cast<uint8_t>(~bits), std::memory_order_acq_rel); }

  // The state bits are read by the terminal thread while an engine thread
  // answers the message, so they are atomic bytes.
  std::atomic<uint8_t> msgFlags;
  uint16_t comp;     // component handle; 1 is the terminal itself
  uint16_t msgCode;  // full code, flag bits included
};

class TReceiveMessage : public TMessage {
 public:
  // Bits of receiveFlags.
  enum : uint8_t {
    modalReply = 0x01,        // a modal MS_FORMACTIVATE/MS_GUICOMMANDRUNAPP counts as answered: no empty answer
    replyExpected = 0x02,     // the server awaits a reply under MS_RETURN
    replyFromBrowser = 0x04,  // the reply fields come from the browser
  };

  TReceiveMessage(uint16_t comp, uint16_t code);
  ~TReceiveMessage() override;

  // A new object of the code's server-to-browser class, or null.
  static TReceiveMessage* CreateMessage(uint16_t comp, uint16_t code);
  // The same, then the fields decoded with read_conn; its failures propagate.
  static TReceiveMessage* CreateMessage(uint16_t comp, uint16_t code, TConnectionReader* reader);

  // One of the seven codes that take a level of the modal stack.
  bool isModalMessage() const;
  // done, handed over, and not both waitReply and pending.
  bool canFree() override;

  bool hasReceiveFlags(uint8_t bits) const {
    return (receiveFlags.load(std::memory_order_acquire) & bits) == bits;
  }

  std::atomic<uint8_t> receiveFlags;
  std::atomic<uint8_t> handedOver;  // 1 once the terminal gave it to its deferred deleter
  TModalLevel* modalLevel;          // the modal level it holds, or null
};

class TSendMessage : public TMessage {
 public:
  // wait != 0 sets waitReply: the server's answer is read back into the message.
  TSendMessage(uint16_t comp, uint16_t code, uint8_t wait);
  ~TSendMessage() override;

  // A new object of the code's browser-to-server class, or null.
  static TSendMessage* CreateMessage(uint16_t comp, uint16_t code);
  static TSendMessage* CreateMessage(uint16_t comp, uint16_t code, TConnectionReader* reader);

  bool canFree() override;  // the done bit
};

namespace orh {
// Code first, then the component handle. A new ORH_MESSAGE_<NAME> owned by the
// caller, or null when the direction has no class with exactly that code. They
// keep no state and may run on any thread.
TSendMessage* SendMessageFactory(unsigned short code, unsigned short comp);
TReceiveMessage* ReceiveMessageFactory(unsigned short code, unsigned short comp);
}  // namespace orh

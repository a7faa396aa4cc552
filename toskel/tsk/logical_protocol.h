// The base of every protocol layer (TLS session, HTTP/WebSocket, framing):
// how a completion enters a layer, how a layer hands what it decoded to the
// layer above or, from the top, to the context, how it asks for input, and
// how errors become results (1 done, 2 error: close; 3 go on).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tsk/context_result.h"
#include "tsk/logical_protocols.h"
#include "tsk/lp_buffer.h"
#include "tsk/message.h"

namespace Tessaro {

class Handle_t;
class Super_Context;

class Logical_Protocol {
 public:
  enum Phase : uint32_t {
    PHASE_CLOSING = 1,
    PHASE_PRIVATE = 2,
    PHASE_HANDSHAKE = 4,
    PHASE_CONNECTED = 8,
    PHASE_APP_READY = 16,
  };
  enum Side : uint32_t { SIDE_UNKNOWN = 0, SIDE_CLIENT = 1, SIDE_SERVER = 2 };

  explicit Logical_Protocol(LP_Interface* lp);
  virtual ~Logical_Protocol() {}
  Logical_Protocol(const Logical_Protocol&) = delete;
  Logical_Protocol& operator=(const Logical_Protocol&) = delete;

  virtual int protocolType() = 0;
  virtual int subProtocolType() = 0;
  virtual void clearState() = 0;
  virtual bool haveLeftOverData() = 0;
  virtual const char* name() = 0;
  virtual uint64_t estimatedReadSize(uint64_t size) = 0;
  // A Toskel::CONTEXT_EVALUATE_* result for the message.
  virtual int evaluate(Message_t* message) = 0;
  // 0 on success, else an error number the stack returns to the writer.
  virtual int encode(const char* data, uint64_t length) = 0;
  // What encode returns for bytes the layer takes and drops (a WebSocket's
  // frame after its close frame): the write succeeds and nothing is posted.
  static constexpr int kEncodeDropped = -4096;
  // The same for bytes in two parts, encoded as if they were one (a
  // response's header and its body): by default joined, then encoded.
  virtual int encode(const char* head, uint64_t headLength, const char* tail, uint64_t tailLength);
  virtual const char* encodedData() = 0;
  virtual uint64_t encodedDataLength() = 0;
  // Who keeps the encoded bytes alive once they are handed to a write, when
  // the layer lets them be sent from where they are; null: they are copied.
  virtual std::shared_ptr<const void> encodedOwner() { return nullptr; }
  // The encoded bytes were handed on (to the layer below, then to a write):
  // the layer may give back the room it encoded them in.
  virtual void encodedTaken() {}
  virtual void close() = 0;
  // The bytes that end the stream in order, when the connection closes
  // gracefully after everything written (the bottom layer's only; none by
  // default). Asked once, just before the socket is closed.
  virtual std::string farewell() { return std::string(); }

  // A stand-alone message over the caller's bytes (not copied, not freed).
  Message_t* newMessage(Message_Type_e type, int ioResult, char* data, uint64_t length);
  // The same with the bytes copied into the message, which owns them.
  Message_t* allocNewMessage(Message_Type_e type, int ioResult, const char* data, uint64_t length);

  int execMessage(Message_t* message);
  // Hands the message to the next layer up, or from the top (or when it
  // carries an error) to the context.
  int callEncapsulated(Message_t* message, bool up);
  int callEncapsulated(Message_Type_e type, int ioResult, char* data, uint64_t length, bool up);
  // A Read over the buffer's bytes; the buffer is emptied afterwards.
  int callEncapsulated(TSK_LP_BUFFER& buffer, bool up);
  int processLeftOverData();
  uint64_t calcReadSize(uint64_t size);
  int processError(Message_t* message, int code);
  // Asks for more input for this layer: 3 when asked, else processError's result.
  int read(Message_t* message);
  // Before each read: sets the receive time-out that the layer's limits call
  // for; false when a limit has already run out (the read is not posted).
  virtual bool armReadTimeout();
  // Seconds left of the request's "MaxRequestTime", counted from its first
  // read (0: run out); -1 when the layer's request has no limit.
  long requestTimeLeft();
  // A limit ran out before the read: the layer's answer (default: the
  // time-out error, which closes a connection still in its handshake).
  virtual int readTimedOut(Message_t* message);
  // A posted read ended by the receive time-out, asked of the top layer
  // before the stack fails the connection: true when the layer answers it
  // itself (its connection ends once the answer is written).
  virtual bool answersReceiveTimeout() { return false; }
  // Sets the receive time-out of this layer's connection.
  void setReceiveTimeout(int seconds);
  // What a read waits under a limit with left seconds (below 0: none): the
  // idle time-out when that comes first.
  static long nearerWait(long left, int idle) { return idle > 0 && (left < 0 || idle < left) ? idle : left; }
  // "%04d-%02d-%02d %02d:%02d:%02d %s" with the week day; buffer of 24 bytes or more.
  static char* getDateTime(char* buffer);
  std::string phaseName() const;
  // "ctx:NNN [@...@] ", the start of this layer's log lines about its connection.
  std::string logPrefix() const;

  bool isPending(uint64_t id) const;
  bool hasPhase(uint32_t bits) const { return (phase & bits) == bits; }

  uint64_t readSize = 0;
  LP_Interface* lpInterface;
  Handle_t* handle;
  Logical_Protocols* m_lps;
  std::vector<Logical_Protocol*>* layers;
  size_t* cursor;
  Super_Context* context;
  uint32_t side = SIDE_UNKNOWN;
  uint32_t phase = 0;
  unsigned char error = 0;  // set by processError, never cleared
  std::vector<uint64_t> pendingIds;

  // The HTTP layer's per-request time limit (seconds; 0 none), the start of
  // the current request (0 not started) and the seconds left; read() keeps them.
  int32_t requestTimeLimit = 0;
  time_t requestStart = 0;
  int32_t requestRemaining = 0;
};

}  // namespace Tessaro

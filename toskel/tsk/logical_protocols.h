// The protocol stack of one connection handle: its layers bottom to top
// (a TLS session, then HTTP/WebSocket; or the framing layer) between the
// socket and the context. Completions climb through the layers to the
// context; writes descend through the layers below the writer and leave as
// one raw write; reads are asked for the same way, and a layer that still
// holds buffered input is served from it instead of the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tsk/logical_protocols_parms.h"
#include "tsk/message.h"

namespace Tessaro {

class Handle_t;
class Super_Context;
class Logical_Protocol;
class Logical_Protocols;
class CONTEXT_TO_RUN;

// The block a stack gives every layer.
struct LP_Interface {
  unsigned char secure = 0;   // a TLS layer is in the stack
  unsigned char secure2 = 0;
  Logical_Protocol* leftOver = nullptr;  // the layer that reported buffered input
  Logical_Protocols* stack = nullptr;
  Handle_t* handle = nullptr;
  Super_Context* context = nullptr;
  std::vector<Logical_Protocol*>* layers = nullptr;
  size_t* cursor = nullptr;  // position of the working layer; layers->size() = past the top
};

class Logical_Protocols {
 public:
  // Builds the layer of a description of type 1 to 4 (TLS and HTTP layers
  // register theirs); the framing layer is built here.
  using LayerMaker = Logical_Protocol* (*)(LP_Interface* lp, const Logical_Protocol_Parm* parm);
  static void setLayerMaker(Protocol_Type_e type, LayerMaker maker);

  Logical_Protocols(Logical_Protocols_Parms* parms, Handle_t* handle, Super_Context* context);
  virtual ~Logical_Protocols();
  Logical_Protocols(const Logical_Protocols&) = delete;
  Logical_Protocols& operator=(const Logical_Protocols&) = delete;

  // Entry of every completed operation of the handle: 1 done, 2 error, 3 go on.
  // A stack without layers passes everything straight to the context.
  int execMessage(Message_t* message);
  // Every layer's side: 2 (server) when true, else 1.
  void setSide(bool server);
  bool isServerSide() const { return m_server; }
  // Cursor on the first layer equal to lp, or past the top when none is.
  void pointOnlogicalProtocol(Logical_Protocol* lp);
  // Runs the buffered input of the layer named in the interface block.
  static void readLeftOverCallBack(CONTEXT_TO_RUN* run, LP_Interface* lp);
  // First layer of that type (and sub-type unless 0), or null.
  Logical_Protocol* findProtocol(Protocol_Type_e type, Protocol_Type_e subType);
  // Writes on behalf of the writing layer (null: the context): 0 posted, a
  // layer's encode error, or the posting error.
  long HandleWrite(const char* data, uint64_t size, Logical_Protocol* writer);
  // The same for data followed by tail bytes that owner keeps alive: with no
  // layer below the writer (and no trace) tail goes to the socket in place.
  long HandleWrite(const char* data, uint64_t size, const std::shared_ptr<const void>& owner, const char* tail,
                   uint64_t tailSize, Logical_Protocol* writer);
  // Whether the writer's bytes reach the socket as they are (no layer below
  // it, no trace), so that a write may take its tail from a file.
  bool sendsFiles(const Logical_Protocol* writer) const;
  // Data followed by count bytes of the open file fd from offset, which owner
  // keeps open; only where sendsFiles holds.
  long HandleWriteFile(const char* data, uint64_t size, const std::shared_ptr<const void>& owner, int fd,
                       int64_t offset, uint64_t count, Logical_Protocol* writer);
  // Asks for input on behalf of the asking layer (null: the context). On a
  // server's HTTP connection whose unwritten bytes are past kUnwrittenBound
  // the read is held (0 all the same) until the writes drain.
  long HandleRead(uint64_t size, Logical_Protocol* reader);
  // A connection that answers faster than its peer takes the answers reads
  // no more requests: what waits to be written stays about this size.
  static constexpr uint64_t kUnwrittenBound = 256 << 10;
  // The connection's input waits: for its writes to drain (server side of
  // an HTTP stack only: a link to a server that does the same could lock),
  // for the context that holds it, or while kUnwrittenBound bytes read
  // ahead wait for the context to ask (its asking takes them first).
  bool inputHeld() const;
  // Whether what the context writes answers the input, so that unwritten
  // bytes hold the input (the default). A relay's stream from another peer
  // answers nothing: the input goes on while it waits.
  void setWritesAnswerInput(bool answer) { m_writesAnswer = answer; }
  // The context takes no more input for now (true), or takes it again
  // (false: what was held is posted); false when that read failed.
  bool holdInput(bool hold);
  // Holds the buffered input of layer (its left-over run) while inputHeld:
  // true when held, and the run is fired once the writes drain.
  bool holdLeftOver(Logical_Protocol* layer);
  // A read or a left-over run is held (for tests and reports).
  bool readHeld() const { return m_readHeld || m_heldLeftOver != nullptr; }
  // The id of the last write posted.
  uint64_t lastWriteId() const { return m_lastWriteId; }
  LP_Interface* lpInterface() { return &m_interface; }

  // The top of a climb: the message for the context. A decoded Read the
  // context has not asked for waits in arrival order (result 3) until it asks.
  int deliverToContext(Message_t* message);

  const std::vector<Logical_Protocol*>& layers() const { return m_layers; }
  size_t cursor() const { return m_cursor; }
  uint64_t readRequests() const { return m_readRequests; }
  size_t parkedCount() const { return m_parked.size(); }
  bool readPending() const { return m_readPending; }

 protected:
  // Hand-over points to the handle's notifications (tests replace them).
  // Takes *message (setting it to null) to deliver it on a worker thread.
  virtual void fireReadNotification(Message_t** message);
  virtual void fireLeftOverNotification();
  // Appends a layer at the top (the stack owns it).
  void addLayer(Logical_Protocol* layer) { m_layers.push_back(layer); }

 private:
  // Posts the bottom layer's bytes (uncopied when owner keeps them alive);
  // a write sent before the writer's connection is made is remembered.
  long postWrite(const char* data, uint64_t size, const std::shared_ptr<const void>& owner,
                 Logical_Protocol* writer);
  bool isFailure(const Message_t* m) const;
  int contextExec(Message_t* message);
  bool takeReleased(Message_t* message);
  // Hands the oldest parked Read to a read notification when the context
  // has asked and no parked Read is on its way; false when that failed.
  bool releaseNext();
  // HandleRead past the context's count and the hold.
  long postRead(uint64_t size, Logical_Protocol* reader);
  // After a write completed: the held input goes on once the writes are
  // under the bound; false when the held read could not be posted.
  bool resumeInput();
  // Fires the held left-over run, if any: true when it did.
  bool runHeldLeftOver();

  std::recursive_mutex m_lock;
  std::deque<Message_t*> m_parked;       // decoded Reads waiting for the context
  uint64_t m_parkedBytes = 0;            // their bytes
  std::vector<Message_t*> m_released;    // parked Reads on their way to the context
  uint64_t m_readRequests = 0;
  LP_Interface m_interface;
  Handle_t* m_handle;
  Super_Context* m_context;
  std::vector<Logical_Protocol*> m_layers;
  size_t m_cursor = 0;
  bool m_readPending = false;
  bool m_server = true;
  bool m_http = false;  // an HTTP layer is in the stack
  std::atomic<bool> m_writesAnswer{true};
  std::atomic<bool> m_contextHolds{false};
  // Input held while the writes drain: a read (the widest asked for) and a
  // layer's left-over run (atomic: readHeld is asked from other threads).
  std::atomic<bool> m_readHeld{false};
  uint64_t m_heldSize = 0;
  size_t m_heldTop = 0;
  Logical_Protocol* m_heldReader = nullptr;
  std::atomic<Logical_Protocol*> m_heldLeftOver{nullptr};
  uint64_t m_lastWriteId = 0;
};

}  // namespace Tessaro

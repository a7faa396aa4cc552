// The application-server connection of one terminal: the socket connection of
// the link plus what ties it to a browser: the queue of browser messages to
// send, the browser writer that collects the server's messages until the next
// flush, the stack of server messages that wait for the browser's answer, the
// reply that goes with the next flush, and the deferred deleter that owns
// every received message.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "lib_base/critsec.h"
#include "remote/connsocket.h"
#include "remote/logmessages.h"

class MessageWriter;
class TerminalThread;
class TerminalMessageHook;

// Owns every received server message and deletes it once nothing refers to
// it any more. A message that the browser session took off the stack is
// lent out: the collector forgets it until the browser's answer brings it
// back, so that the end of the connection cannot free it under the session.
class GarbageCollector {
 public:
  GarbageCollector() = default;
  ~GarbageCollector();
  GarbageCollector(const GarbageCollector&) = delete;
  GarbageCollector& operator=(const GarbageCollector&) = delete;

  void push(TReceiveMessage* msg);
  // Done with the message on this side: still waiting (a modal level held,
  // or a reply owed) clears the in-flight bit, otherwise it is done; in
  // every case it is handed over.
  void setFreeable(TReceiveMessage* msg);
  // Deletes, newest first, every message that may be freed.
  void run();
  // Takes a message out of the collector's care; false when it was not held.
  bool lend(TReceiveMessage* msg);
  size_t size();
  bool holds(TReceiveMessage* msg);

 private:
  tCriticalSection lock_;
  std::vector<TReceiveMessage*> messages_;
};

class TToskelConnectionSocket : public TConnectionSocket {
 public:
  // compactWriter: the binary browser form (WebSocket) instead of JSON.
  TToskelConnectionSocket(uint16_t id, TerminalThread* thread, bool compactWriter);
  ~TToskelConnectionSocket() override;

  // Closes the socket under the thread's state lock (another thread may be
  // shutting it down to wake the terminal thread).
  void disconnect() override;
  // Queues a browser message for the server; the connection owns it now.
  void send(TSendMessage* msg);
  // Sends the queue; true when emptied, false after an assertion failure.
  bool processMessage() override;
  void postReturn(TSendMessage* msg) override;
  unsigned char ExecMessage(TReceiveMessage* msg) override;
  void doAfterLastMsg() override {}
  void flushMessages(bool force) override;
  // The collector owns received messages: the link's release is a no-op.
  void releaseReceived(TReceiveMessage*) override {}

  // Whether the browser's web agent handles the message.
  bool AgentExec(TReceiveMessage* msg);
  // The hooks' verdict: non-zero forwards the message to the browser.
  unsigned char ClientExec(TReceiveMessage* msg);
  // Adds a message of a hook's own to the next batch; the caller keeps it.
  void append_message(TMessage* msg, bool trace);
  void flushMessagesWithoutSemaphore(bool force);
  // The browser message whose reply goes with the next flush.
  void return_message(TSendMessage* msg);
  // A message about to be freed is no longer the reply of the next flush.
  void forgetReply(TSendMessage* msg);
  // The newest waiting message, or null. The session answers it through the
  // terminal's respond, which hands it back to the collector.
  TReceiveMessage* popMessageStack();
  TReceiveMessage* popMessageStack(uint16_t handle, uint16_t code);
  // The browser answered the message (or it was given back unanswered).
  void setMessageCanFree(TReceiveMessage* msg);
  void printMessageStack();
  // Forgets the stack; its messages stay with the collector.
  void clearMessageStack();

  MessageWriter* writer() const { return writer_; }
  TerminalThread* terminalThread() const { return thread_; }
  tCriticalSection& lock() { return lock_; }
  size_t queued();
  size_t stacked();
  GarbageCollector& collector() { return collector_; }
  // The most the browser writer held at once.
  uint64_t peakHeld() const { return peakHeld_; }

  TLogMessages trace;

 private:
  TerminalMessageHook* hook() const;
  void pushStack(TReceiveMessage* msg);
  // A sent (or never sent) browser message is deleted, its promise with it.
  void discard(TSendMessage* msg);
  // Deletes the released messages once the collector has doubled since it
  // last did: a long answer keeps only what still waits.
  void collectIfGrown();
  // Ends the program when the answer collected for the browser has passed
  // "MaxPendingAnswerMB".
  void boundPendingAnswer();

  std::deque<TReceiveMessage*> stack_;
  TSendMessage* pendingReply_ = nullptr;
  GarbageCollector collector_;
  MessageWriter* writer_ = nullptr;
  std::deque<TSendMessage*> queue_;
  TerminalThread* thread_;
  tCriticalSection lock_;
  size_t collectAt_;
  const uint64_t pendingBound_;  // bytes; 0: none
  uint64_t peakHeld_ = 0;
};

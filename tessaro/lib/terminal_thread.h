// The thread that runs one program session against the application server:
// it connects (TLS first, then plain TCP), logs in, then turns: it sends what
// the browser queued and, through each send that commits, reads and
// dispatches the server's messages until the answer ends. When the run ends
// (the server's quit, the browser's disconnect, an error) it tells the
// browser, records its final status and deletes itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <pthread.h>
#include <signal.h>

#include "lib/gateway_settings.h"
#include "lib_base/critsec.h"
#include "lib_base/threads.h"
#include "remote/connection.h"

class PassthroughRelay;
class TToskelConnectionSocket;
class TerminalMessageHook;
class TReceiveMessage;
class TSendMessage;
class Tessaro_Terminal;
class tConnnErrorException;
class tSocket;
namespace Tessaro {
class Context_Manager_t;
}

// The text the browser shows when no connection could be made to the server
// at host and port; the HTML entities are part of it.
std::string ConnectFailedText(const std::string& host, int32_t port);

// Told when a terminal thread's object is gone. The thread deletes itself, so
// whoever must know that it ended (a disconnect, the module's stop) keeps this
// shared record rather than the thread.
class TerminalThreadEnd {
 public:
  // The thread's last status goes with the signal.
  void signal(int32_t finalStatus);
  bool ended();
  int32_t finalStatus();
  // True when the thread ended within the bound.
  bool wait(std::chrono::milliseconds bound);
  // Runs f once the thread has ended: at once when it has, else on the
  // thread as its last step (f must be short and must not wait).
  void whenEnded(std::function<void()> f);

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool ended_ = false;
  int32_t finalStatus_ = 0;
  std::function<void()> then_;
};

class TerminalThread : public tThread, public TConnectionThread {
 public:
  // The numbers are compared by callers outside the terminal; there is no 3.
  enum ThreadStatus : int32_t {
    Created = 0,
    Starting = 1,
    Connected = 2,
    Stopped = 4,
    QuitByServer = 5,
    Failed = 6,
  };

  // Source name of the errors the thread reports to the browser.
  static constexpr const char* kSource = "lib/terminal_thread";
  // Six of these make the 48 MiB stack that deep modal nesting needs.
  static constexpr uint64_t kStackUnit = 8ull << 20;
  // The client build sent with the login.
  static constexpr const char* kClientBuild = "20240223033430";
  // How long a disconnect waits for the thread to end.
  static constexpr std::chrono::milliseconds kEndWait{10000};

  // A null hook makes a pass-through thread. The thread does not run yet.
  explicit TerminalThread(TerminalMessageHook* hook, const GatewaySettings& settings = GatewaySettings());
  ~TerminalThread() override;
  const GatewaySettings& settings() const { return settings_; }

  // tThread
  eThreadType Type() override { return ttThread; }
  void Execute() override;
  const char* clName() override { return "TerminalThread"; }
  unsigned char isMonitorEnabled() override { return 0; }
  void SendUserMsg(tString&) override {}
  void ClearUserMsgList() override {}
  void DoAppKill() override;
  void DoKill() override;
  tString ComputerName() override { return tString(); }
  tString UserName() override { return tString(); }

  // TConnectionThread: the link's view of the thread.
  int getStatus() override;
  // One turn: send the queue (unless skipQueue), notice a server that closed
  // or reset the connection (throws tConnnErrorException* code 8), then wait
  // until there is something to do (see wake); true while the thread may go
  // on.
  bool processMessage(bool skipQueue) override;

  // Stores host and port, status 1, starts the thread. A thread that cannot
  // be started ends at once with status 6 (false).
  bool startProgram(const std::string& host, int32_t port);
  void setStatus(ThreadStatus status);
  // Queues a browser message (a TSendMessage*; length unused) for the server
  // and returns at once: while the thread is starting the message waits on
  // the thread, which hands it to the connection once the login is done, or
  // frees it when the program ends without one (its error report tells the
  // browser). False when the message was not queued (stopping or stopped, or
  // the connection not open): the caller keeps it. Throws
  // tConnnErrorException* code 10 when neither starting nor connected.
  bool send(void* data, uint32_t length);
  // Releases the wait of an answered server message.
  void respond(TReceiveMessage* msg);
  // Ends the thread's current wait, or the next one if it is not waiting:
  // a browser message was queued, an answer released, a stop asked. Any
  // thread may call it while the thread's object lives.
  void wake();
  // How many times the thread has waited for work so far: a thread that
  // polled would count up while idle.
  uint64_t waitCount() const { return waits_.load(std::memory_order_acquire); }
  bool canNotContinue();
  bool openConnection();
  // Status 4 and the connection told to quit. On the thread itself it is
  // closed at once; from another thread its socket is shut down, which wakes
  // the thread, and the thread closes it.
  void closeConnection();

  bool stopRequested() const { return stop_.load(std::memory_order_acquire); }
  TToskelConnectionSocket* connection() const { return connection_.load(std::memory_order_acquire); }
  TerminalMessageHook* hook() const { return hook_.load(std::memory_order_acquire); }
  Tessaro_Terminal* terminal() const;
  // The hook is going away without this thread (it never ran).
  void forgetHook() { hook_.store(nullptr, std::memory_order_release); }
  // True once the system thread was started.
  bool started() const { return started_.load(std::memory_order_acquire); }
  bool isPassThrough() const { return passThrough_; }
  const std::string& host() const { return host_; }
  int32_t port() const { return port_; }
  const std::shared_ptr<TerminalThreadEnd>& endSignal() const { return end_; }
  // True on the terminal thread itself.
  bool onThisThread() const;

  // A browser-session thread that uses the thread outside its hook's lock
  // pins it; the thread's object is not freed while pinned. Pin only while
  // the hook still lists the thread (under the hook's lock).
  void pin();
  void unpin();

  // Pass-through: the browser context the relay answers.
  void setContextManager(Tessaro::Context_Manager_t* manager) { contextManager_ = manager; }
  void setContextId(uint64_t id) { contextId_ = id; }

  // Guards the raw socket and the closing of the connection's socket.
  tCriticalSection& stateLock() { return stateLock_; }

  // Pass-through: the relay this thread runs; it outlives the thread for
  // whoever still holds it.
  const std::shared_ptr<PassthroughRelay>& relay() const { return relay_; }

 protected:
  // Starts the system thread; false when it could not be started.
  virtual bool resumeThread();
  // Execute with its handlers: 0 after a normal end or the server's quit, -1
  // otherwise.
  int run();

 private:
  void nullifyHookThread();
  // The common end of run after an exception: the hook lets go of the
  // thread, the stop flag goes up before the final status (a sender that
  // wakes then gives up instead of reporting a lost link), and the thread
  // leaves the others a moment before it ends.
  int endRun(ThreadStatus finalStatus, int result);
  void waitUnpinned();
  void interruptConnection();
  void watchServer();
  // Blocks until woken, or until the server's socket hangs up or fails
  // (watched only between exchanges, as watchServer checks it).
  void waitForWork();

  std::atomic<TToskelConnectionSocket*> connection_{nullptr};
  tSocket* rawSocket_ = nullptr;  // pass-through only; under stateLock_
  Tessaro::Context_Manager_t* contextManager_ = nullptr;
  uint64_t contextId_ = 0;
  std::atomic<TerminalMessageHook*> hook_;
  tConnnErrorException* savedError_ = nullptr;
  const bool passThrough_;
  const GatewaySettings settings_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> started_{false};
  std::string host_;
  int32_t port_ = -1;
  std::atomic<int32_t> status_{Created};
  int64_t lastActivity_ = 0;
  int32_t pingInterval_ = 20;
  std::mutex statusLock_;
  tCriticalSection stateLock_;

  // Browser messages sent while the thread was starting, oldest first; under
  // statusLock_, which is never held while a message is sent.
  std::deque<TSendMessage*> early_;
  void dropEarly();
  std::mutex pinLock_;
  std::condition_variable unpinned_;
  int pins_ = 0;
  std::shared_ptr<TerminalThreadEnd> end_;
  std::shared_ptr<PassthroughRelay> relay_;
  // Lets wake reach the thread in its wait; see TerminalThread::wake.
  void beginWaiting();
  void endWaiting();
  // The wake-up costs no descriptor: a real-time signal, blocked on the
  // thread except inside its wait (0 when none was free: then an eventfd
  // counts the wake-ups not yet taken; -1 when that could not be made
  // either, and the thread looks again every millisecond).
  int wakeSignal_ = 0;
  int wakeFd_ = -1;
  // Set by wake, cleared by the thread once its wait ended; a wake that
  // finds it set leaves the signal to the one that set it.
  std::atomic<bool> wakePending_{false};
  // The thread that waits, once it blocks the signal.
  std::atomic<bool> waiting_{false};
  pthread_t waiter_{};
  sigset_t waitMask_{};
  sigset_t savedMask_{};
  std::atomic<uint64_t> waits_{0};
};

// Keeps a pinned thread pinned for a scope.
class TerminalThreadPin {
 public:
  explicit TerminalThreadPin(TerminalThread* thread) : thread_(thread) {}
  ~TerminalThreadPin() {
    if (thread_ != nullptr) thread_->unpin();
  }
  TerminalThreadPin(const TerminalThreadPin&) = delete;
  TerminalThreadPin& operator=(const TerminalThreadPin&) = delete;

 private:
  TerminalThread* thread_;
};

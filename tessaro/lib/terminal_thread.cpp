#include "lib/terminal_thread.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <string>

#include "lib/passthrough_relay.h"
#include "lib/terminal.h"
#include "lib/terminal_connection.h"
#include "lib/terminal_hook.h"
#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "lib_base/sockets.h"
#include "lib_base/threadlist.h"
#include "lib_base/tvalue.h"
#include "lib_comm/connerror.h"
#include "remote/logmessages.h"
#include "tsk/heap_release.h"
#include "utils/exception.h"

namespace {
// The program whose thread this is, so that its end knows where it runs.
thread_local const TerminalThread* tRunningProgram = nullptr;
}  // namespace

// ---- TerminalThreadEnd ----

void TerminalThreadEnd::signal(int32_t finalStatus) {
  std::function<void()> then;
  {
    std::lock_guard<std::mutex> g(lock_);
    ended_ = true;
    finalStatus_ = finalStatus;
    then.swap(then_);
  }
  cv_.notify_all();
  if (then) then();
}

void TerminalThreadEnd::whenEnded(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!ended_) {
      then_ = std::move(f);
      return;
    }
  }
  f();
}

bool TerminalThreadEnd::ended() {
  std::lock_guard<std::mutex> g(lock_);
  return ended_;
}

int32_t TerminalThreadEnd::finalStatus() {
  std::lock_guard<std::mutex> g(lock_);
  return finalStatus_;
}

bool TerminalThreadEnd::wait(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> g(lock_);
  return cv_.wait_for(g, bound, [this] { return ended_; });
}

// ---- TerminalThread ----

std::string ConnectFailedText(const std::string& host, int32_t port) {
  std::string text = "ERR0002: ";
  text += "N&atilde;o foi poss&iacute;vel estabelecer conex&atilde;o com Calvrex Server.\n";
  text += "Verifique suas configura&ccedil;&otilde;es (rede ou Calvrex Remote) ou contate ";
  text += "o administrador do sistema.\n";
  text += "Server = ";
  text += host;
  text += "\nPort = ";
  text += std::to_string(port);
  return text;
}

namespace {

// A program whose browser writer held this much at once has its freed pages
// given back to the system when it ends.
constexpr uint64_t kHeapTrimAfter = 1u << 20;

void OnWakeSignal(int) {}

// The highest real-time signal that nothing in the process handles yet,
// taken once for every program thread; 0 when none is free. It is only ever
// sent to a program thread, which blocks it outside its wait, so the host's
// other threads never see it.
int PickWakeSignal() {
  for (int s = SIGRTMAX; s >= SIGRTMIN; --s) {
    struct sigaction current {};
    if (sigaction(s, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = OnWakeSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    if (sigaction(s, &act, nullptr) == 0) return s;
  }
  return 0;
}

int WakeSignal() {
  static const int chosen = PickWakeSignal();
  return chosen;
}

}  // namespace

TerminalThread::TerminalThread(TerminalMessageHook* hook, const GatewaySettings& settings)
    : tThread(GetGlobalThreadList(), 1, 0, kStackUnit),
      hook_(hook),
      passThrough_(hook == nullptr),
      settings_(settings),
      lastActivity_(static_cast<int64_t>(time(nullptr))),
      pingInterval_(settings.webSocketPing),
      end_(std::make_shared<TerminalThreadEnd>()) {
  if (passThrough_) {
    relay_ = std::make_shared<PassthroughRelay>(pingInterval_);
  } else {
    // The relay waits on its own; a program thread waits for this.
    wakeSignal_ = WakeSignal();
    if (wakeSignal_ == 0) wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
}

TerminalThread::~TerminalThread() {
  // Nothing reaches this thread through the hook from here on; pinned users
  // finish before anything of it goes.
  if (TerminalMessageHook* h = hook()) h->nullifyThread();
  waitUnpinned();
  dropEarly();
  // The connection goes while the hook still leads to the terminal, whose
  // promises for the messages it never sent go with them. A program whose
  // answers held much for the browser gives the freed pages back.
  TToskelConnectionSocket* c = connection_.exchange(nullptr);
  const bool heldMuch = c != nullptr && c->peakHeld() >= kHeapTrimAfter;
  delete c;
  if (heldMuch) Tessaro::tsk::releaseFreeHeap();
  stateLock_.Enter();
  delete rawSocket_;
  rawSocket_ = nullptr;
  stateLock_.Exit();
  delete savedError_;
  // Whatever way the relay ended, its server socket and its browser close.
  if (relay_) {
    relay_->stop();
    relay_->finish();
  }
  TerminalMessageHook* h = hook_.exchange(nullptr);
  if (h != nullptr) h->dropFontMetrics();
  if (h != nullptr && h->release()) delete h;
  if (wakeFd_ >= 0) close(wakeFd_);
  wakeFd_ = -1;
  // OpenSSL's state of this thread (the random generator behind the response
  // ids) goes before the end is told, not after: whoever waits for the end
  // may let the process exit while the thread is still unwinding.
  if (tRunningProgram == this) {
    OPENSSL_thread_stop();
    tRunningProgram = nullptr;
  }
  end_->signal(status_.load());
  // The module's stop may go on from here: a relay's thread has written
  // the last of its end to the log.
  if (relay_) relay_->disarm();
}

Tessaro_Terminal* TerminalThread::terminal() const {
  TerminalMessageHook* h = hook();
  return h != nullptr ? h->getTerminal() : nullptr;
}

bool TerminalThread::onThisThread() const { return nThreadId.load() != 0 && nThreadId.load() == msGetThreadId(); }

void TerminalThread::pin() {
  std::lock_guard<std::mutex> g(pinLock_);
  ++pins_;
}

void TerminalThread::unpin() {
  std::lock_guard<std::mutex> g(pinLock_);
  if (--pins_ == 0) unpinned_.notify_all();
}

void TerminalThread::waitUnpinned() {
  std::unique_lock<std::mutex> g(pinLock_);
  unpinned_.wait(g, [this] { return pins_ == 0; });
}

void TerminalThread::DoAppKill() {
  {
    // Under the status lock, so that a send that queues early messages sees
    // the stop or has queued them before it.
    std::lock_guard<std::mutex> g(statusLock_);
    stop_.store(true, std::memory_order_release);
  }
  wake();
}

void TerminalThread::DoKill() {
  DoAppKill();
  setStatus(Failed);
  closeConnection();
}

int TerminalThread::getStatus() { return status_.load(std::memory_order_acquire); }

void TerminalThread::setStatus(ThreadStatus status) {
  {
    std::lock_guard<std::mutex> g(statusLock_);
    status_.store(status, std::memory_order_release);
  }
  // A wait of the link ends once the thread no longer runs.
  wake();
}

bool TerminalThread::resumeThread() {
  unsigned int id = 0;
  return Resume(rtCreated, id) != 0;
}

bool TerminalThread::startProgram(const std::string& host, int32_t port) {
  host_ = host;
  port_ = port;
  setStatus(Starting);
  bool started = false;
  // Set before the start: a thread that runs at once may end and free
  // itself before Resume returns.
  started_.store(true, std::memory_order_release);
  try {
    started = resumeThread();
  } catch (...) {
    started = false;
  }
  if (started) return true;
  // A thread that never ran cannot connect: it ends here, so that nobody
  // waits for its start.
  msprintf("TerminalThread: Error on connecting\n");
  started_.store(false, std::memory_order_release);
  stop_.store(true, std::memory_order_release);
  setStatus(Failed);
  end_->signal(Failed);
  return false;
}

bool TerminalThread::send(void* data, uint32_t length) {
  if (stopRequested()) return false;
  // A relay queues what comes while it connects by itself.
  if (passThrough_) return relay_->send(data, length);
  auto* msg = static_cast<TSendMessage*>(data);
  // Never waits for the start: a server that accepts and never answers would
  // hold the engine thread that brought the message for as long as the login
  // may take. Queued under the status lock while the thread is starting: the
  // login's end hands the early messages on before it counts as connected.
  {
    std::lock_guard<std::mutex> g(statusLock_);
    const int status = status_.load();
    if (stopRequested() || status == Stopped || status == QuitByServer) return false;
    if (status == Starting) {
      early_.push_back(msg);
      return true;
    }
    if (status != Connected) throw new tConnnErrorException(10, kSource, 578);
  }
  TToskelConnectionSocket* c = connection();
  if (c != nullptr && c->isOpen()) {
    c->send(msg);
    return true;
  }
  msprintf("Ignoring message. Conection not opened (%s)\n", TLogMessages::getMsgString(msg->msgCode));
  return false;
}

void TerminalThread::dropEarly() {
  std::deque<TSendMessage*> early;
  {
    std::lock_guard<std::mutex> g(statusLock_);
    early.swap(early_);
  }
  for (TSendMessage* m : early) {
    if (TToskelConnectionSocket* c = connection()) c->forgetReply(m);
    if (Tessaro_Terminal* t = terminal()) t->dropPromise(m);
    delete m;
  }
}

void TerminalThread::respond(TReceiveMessage* msg) {
  if (msg->isModalMessage() && msg->modalLevel != nullptr) msg->modalLevel->store(0, std::memory_order_release);
  msg->clearFlags(TMessage::pending);
  wake();
}

void TerminalThread::wake() {
  if (wakeSignal_ != 0) {
    // One signal per wait is enough: the thread clears the flag once its
    // wait ended, before it looks for work.
    if (wakePending_.exchange(true, std::memory_order_seq_cst)) return;
    if (waiting_.load(std::memory_order_seq_cst)) pthread_kill(waiter_, wakeSignal_);
    return;
  }
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = write(wakeFd_, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

void TerminalThread::beginWaiting() {
  if (wakeSignal_ == 0) return;
  sigset_t wakeOnly;
  sigemptyset(&wakeOnly);
  sigaddset(&wakeOnly, wakeSignal_);
  pthread_sigmask(SIG_BLOCK, &wakeOnly, &savedMask_);
  // The wait lets the signal in, and nothing else that was blocked.
  waitMask_ = savedMask_;
  sigdelset(&waitMask_, wakeSignal_);
  waiter_ = pthread_self();
  waiting_.store(true, std::memory_order_seq_cst);
  // A wake before this found no thread to signal: the first wait must not
  // block for it.
  if (wakePending_.load(std::memory_order_seq_cst)) pthread_kill(waiter_, wakeSignal_);
}

void TerminalThread::endWaiting() {
  if (wakeSignal_ == 0 || !waiting_.exchange(false, std::memory_order_seq_cst)) return;
  // A signal still pending runs the empty handler here.
  pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
}

void TerminalThread::waitForWork() {
  waits_.fetch_add(1, std::memory_order_acq_rel);
  pollfd fds[2];
  nfds_t n = 0;
  if (wakeFd_ >= 0) fds[n++] = pollfd{wakeFd_, POLLIN, 0};
  if (TToskelConnectionSocket* c = connection()) {
    // Read under the lock that a disconnect shuts the socket down under;
    // only this thread closes it, so it stays valid through the wait.
    tCriticalSectionLock g(stateLock_);
    if (stopRequested() || c->doQuit()) return;
    // Only the hang-up: bytes the server sent early wait for the next
    // exchange, and must not keep the wait from blocking.
    const int server = c->idleWatchHandle();
    if (server >= 0) fds[n++] = pollfd{server, POLLRDHUP, 0};
  }
  // Only the thread that blocked the signal can be woken by it; any other
  // caller looks again after a millisecond.
  const bool bySignal = wakeSignal_ != 0 && waiting_.load(std::memory_order_acquire) &&
                        pthread_equal(waiter_, pthread_self()) != 0;
  if (bySignal) {
    // A pending signal (a wake since the last wait) ends it at once, and
    // so does any other signal: the caller looks for work either way.
    (void)ppoll(fds, n, nullptr, &waitMask_);
    wakePending_.store(false, std::memory_order_seq_cst);
    return;
  }
  const int timeout = wakeFd_ >= 0 ? -1 : 1;
  int rc;
  do {
    rc = poll(fds, n, timeout);
  } while (rc < 0 && errno == EINTR);
  if (wakeFd_ >= 0 && (fds[0].revents & POLLIN) != 0) {
    uint64_t taken = 0;
    while (read(wakeFd_, &taken, sizeof taken) < 0 && errno == EINTR) {
    }
  }
}

bool TerminalThread::canNotContinue() {
  if (stopRequested()) return true;
  if (passThrough_) return relay_->stopped();
  TToskelConnectionSocket* c = connection();
  return c != nullptr && c->doQuit();
}

bool TerminalThread::processMessage(bool skipQueue) {
  if (canNotContinue()) return false;
  if (passThrough_) {
    // The relay waits for its own events: it turns until it ends.
    relay_->run();
    if (tConnnErrorException* e = relay_->takeError()) {
      delete savedError_;
      savedError_ = e;
      DoAppKill();
    }
    return false;
  }
  if (!skipQueue) {
    TToskelConnectionSocket* c = connection();
    if (c != nullptr) c->processMessage();
  }
  if (canNotContinue()) return false;
  watchServer();
  waitForWork();
  return !canNotContinue();
}

void TerminalThread::watchServer() {
  if (passThrough_) return;
  TToskelConnectionSocket* c = connection();
  if (c == nullptr) return;
  // A disconnect sets the quit flag before it shuts the socket down under
  // this lock: a hang-up seen here with the flag clear is the server's.
  tCriticalSectionLock g(stateLock_);
  if (stopRequested() || c->doQuit()) return;
  c->checkIdle();
}

bool TerminalThread::openConnection() {
  if (passThrough_) {
    if (!settings_.appServerAddress.empty()) {
      host_ = settings_.appServerAddress;
      port_ = settings_.appServerPort;
    }
    relay_->setBrowser(contextManager_, contextId_);
    if (relay_->connect(host_, port_)) return true;
    // No terminal tells the browser; the log keeps why its WebSocket closed.
    msprintf("%s\n", ConnectFailedText(host_, port_).c_str());
    return false;
  }
  auto* c = new TToskelConnectionSocket(1, this, settings_.binaryLink());
  delete connection_.exchange(c);
  if (settings_.logMessages) {
    c->trace.enabled.store(true);
    c->trace.resetChronometer();
  }
  TerminalMessageHook* h = hook();
  Tessaro_Terminal* t = terminal();
  const int type = h != nullptr && h->programName.find(".4gl") != std::string::npos ? 14 : 1;
  const std::string user = t != nullptr ? t->getUserName() : std::string();
  const std::string computer = t != nullptr ? t->getHostName() : std::string();
  for (bool tls : {true, false}) {
    if (stopRequested()) return false;
    c->configure(tString(host_.c_str()), static_cast<uint16_t>(port_), tls);
    if (c->connect(type, user.empty() ? nullptr : user.c_str(), computer.empty() ? nullptr : computer.c_str(),
                   kClientBuild, nullptr))
      return true;
  }
  return false;
}

void TerminalThread::interruptConnection() {
  TToskelConnectionSocket* c = connection();
  // The link's state belongs to the terminal thread; another thread only
  // shuts the socket down, which ends the thread's reads and writes at once.
  // Until the login is done the connect gives it up; after, the state lock
  // keeps the thread from closing the socket meanwhile.
  if (c == nullptr) return;
  if (!loggedIn_.load(std::memory_order_acquire)) {
    c->registry()->Abandon();
    return;
  }
  tCriticalSectionLock g(stateLock_);
  TConnectionSocketManCli* cur = c->registry()->current();
  if (cur != nullptr && cur->Socket() != nullptr) {
    const int fd = cur->Socket()->Handle();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
}

void TerminalThread::closeConnection() {
  setStatus(Stopped);
  if (relay_) relay_->stop();
  TToskelConnectionSocket* c = connection();
  if (c != nullptr) {
    c->setDoQuit(true);
    wake();
    if (onThisThread()) {
      c->disconnect();
    } else {
      interruptConnection();
    }
  }
  tCriticalSectionLock g(stateLock_);
  if (rawSocket_ != nullptr) {
    rawSocket_->Close();
    rawSocket_->ShutDown(SHUT_RDWR);
    delete rawSocket_;
    rawSocket_ = nullptr;
  }
}

void TerminalThread::nullifyHookThread() {
  TerminalMessageHook* h = hook();
  if (h != nullptr) h->nullifyThread();
}

void TerminalThread::Execute() {
  tRunningProgram = this;
  run();
}

int TerminalThread::run() {
  beginWaiting();
  struct EndWaiting {
    TerminalThread* t;
    ~EndWaiting() { t->endWaiting(); }
  } endWaiting{this};
  try {
    if (!openConnection()) {
      // Stopped while connecting: nothing to report.
      if (stopRequested()) {
        closeConnection();
        return 0;
      }
      const std::string text = ConnectFailedText(host_, port_);
      throw TRemoteException(text.c_str(), "", 0);
    }
    loggedIn_.store(true, std::memory_order_release);
    // A disconnect while the thread was connecting keeps its status and its
    // stop flag: the loop does not start then.
    // What the browser sent meanwhile goes first, in its order: batches are
    // taken under the status lock and sent outside it (the connection's own
    // lock is taken after the session's elsewhere), and the thread counts as
    // connected only once none is left.
    for (;;) {
      std::deque<TSendMessage*> batch;
      {
        std::lock_guard<std::mutex> g(statusLock_);
        if (status_.load() != Starting) break;
        if (early_.empty()) {
          status_.store(Connected, std::memory_order_release);
          break;
        }
        batch.swap(early_);
      }
      TToskelConnectionSocket* c = connection();
      for (TSendMessage* m : batch) c->send(m);
    }
    for (;;) {
      if (stopRequested()) break;
      if (!processMessage(false)) break;
    }
    if (stopRequested() && savedError_ != nullptr) {
      tConnnErrorException* e = savedError_;
      savedError_ = nullptr;
      throw e;
    }
    closeConnection();
    return 0;
  } catch (const orvelle_exception& e) {
    TerminalMessageHook* h = hook();
    Tessaro_Terminal* t = terminal();
    if (h != nullptr && t != nullptr) {
      if (TToskelConnectionSocket* c = connection()) c->clearMessageStack();
      t->postErrortoBrowser(e.what(), kSource, 128, "Execute");
    }
    return endRun(Stopped, -1);
  } catch (const std::exception& e) {
    msprintf("[FATAL %lu] %s\n", static_cast<unsigned long>(nThreadId.load()),
             (std::string("Uncaught std::exception on Terminal Thread! ") + e.what()).c_str());
    return endRun(Stopped, -1);
  } catch (const TQuitException&) {
    setStatus(Stopped);
    if (TToskelConnectionSocket* c = connection()) {
      c->flushMessages(true);
      Sleep(10);
      c->disconnect();
    }
    return endRun(QuitByServer, 0);
  } catch (const TRemoteException& e) {
    if (Tessaro_Terminal* t = terminal()) t->sendRemoteErrorToBrowser(e.Message());
    return endRun(Failed, -1);
  } catch (tConnnErrorException* e) {
    if (getStatus() != Stopped) {
      Tessaro_Terminal* t = terminal();
      // A page closed while its program ran leaves the program until its
      // session times out; a server that drops the silent program first
      // ends it in the ordinary way. A browser that comes back is told.
      if (t != nullptr && t->browserAway())
        msprintf("[INFO] Program of thread %s ended: its server closed the connection while its browser was away\n",
                 t->getId().c_str());
      else
        msprintf("[FATAL] %s on %s at %i\n", e->text, e->file, static_cast<int>(e->line));
      if (t != nullptr) t->sendConnErrorToBrowser(static_cast<signed char>(e->code));
    }
    delete e;
    return endRun(Failed, -1);
  } catch (tAssertException* e) {
    msprintf("[FATAL %u] tAssertException %s on %s at %i\n", nThreadId.load(), e->Message(), e->File(),
             static_cast<int>(e->Line()));
    if (Tessaro_Terminal* t = terminal()) t->sendRemoteErrorToBrowser(e->Message() != nullptr ? e->Message() : "");
    delete e;
    return endRun(Failed, -1);
  } catch (...) {
    const char* text = "Uncaught unknown exception on Terminal Thread!";
    msprintf("[FATAL %u] %s\n", nThreadId.load(), text);
    if (hook() != nullptr) {
      Tessaro_Terminal* t = terminal();
      if (!stopRequested() && t != nullptr) t->postErrortoBrowser(text, kSource, 239, "Execute");
    }
    return endRun(Stopped, -1);
  }
}

int TerminalThread::endRun(ThreadStatus finalStatus, int result) {
  nullifyHookThread();
  DoAppKill();
  setStatus(finalStatus);
  Sleep(10);
  return result;
}

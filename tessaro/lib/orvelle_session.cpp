#include "lib/orvelle_session.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <strings.h>
#include <system_error>
#include <utility>

#include "core/json_context.h"
#include "lib/passthrough_relay.h"
#include "lib/program_ledger.h"
#include "lib/codec/buffer_writer.h"
#include "lib/codec/json_writer.h"
#include "lib/hooks/resource_manager.h"
#include "lib/terminal.h"
#include "lib/terminal_thread.h"
#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "lib_base/threadlist.h"
#include "lib_comm/connerror.h"
#include "remote/messages.h"
#include "tsk/context.h"
#include "utils/buffer.h"
#include "utils/cert.h"
#include "utils/client_log.h"
#include "utils/json.h"
#include "utils/string.h"

using Tessaro::BrowserConnection;
using Tessaro::BrowserConnections;
using Tessaro::ContextMessage;
using Tessaro::ContextResponse;
using Tessaro::ContextResponseBuffer;

namespace {

constexpr const char* kDefaultCharset = "ISO-8859-1";
constexpr int32_t kResponseStatus = 200;
// Kinds of a binary response body.
constexpr unsigned char kPlainResponse = 1;
constexpr unsigned char kResponseWithResult = 2;
// The gateway's reports: method-call messages on the terminal component.
constexpr uint16_t kTerminalComponent = 1;
constexpr int32_t kShowError = 1;
constexpr int32_t kRaiseError = 2;

BrowserConnections* connectionsOf(Tessaro::Context_Manager_t* manager, BrowserConnections* given) {
  if (given != nullptr) return given;
  return dynamic_cast<BrowserConnections*>(manager);
}

void addText(tVariantList& list, const char* text) {
  auto* v = new tVariant();
  v->ValueType('C');
  v->String() = tString(text != nullptr ? text : "");
  list.Add(v);
}

void addNumber(tVariantList& list, double n) {
  auto* v = new tVariant();
  v->ValueType('N');
  v->value.n = n;
  list.Add(v);
}

void putText(utils::Buffer& b, const std::string& text) { b.write_string(text.data(), text.size()); }

unsigned int shortHandle(const void* p) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p)); }

// Whether a list of host:port entries (a list setting's entries; "*" for
// any host or any port, or alone for any server) names the server. Hosts
// compare without regard to case; an IPv6 host may stand in brackets.
bool listedServer(const std::string& list, const std::string& host, int32_t port) {
  const std::string portText = std::to_string(port);
  for (const std::string& entry : utils::string::list_entries(list)) {
    if (entry == "*") return true;
    const size_t colon = entry.rfind(':');
    if (colon == std::string::npos) continue;
    std::string h = entry.substr(0, colon);
    const std::string p = entry.substr(colon + 1);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if ((h == "*" || strcasecmp(h.c_str(), host.c_str()) == 0) && (p == "*" || p == portText)) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The in-use guard.

TESSARO_TERMINAL_TO_USE::TESSARO_TERMINAL_TO_USE(Orvelle_Session* session, const std::string& threadId)
    : session_(session) {
  if (session_ != nullptr) terminal = session_->acquire(threadId);
}

TESSARO_TERMINAL_TO_USE::~TESSARO_TERMINAL_TO_USE() {
  if (terminal != nullptr) session_->release(terminal);
}

// ---------------------------------------------------------------------------
// Life cycle.

namespace {

// The values the browser's TLS client certificate carries into the program
// start: "ECPF" when the certificate holds one.
std::map<std::string, std::string> certValuesOf(void* tlsSession) {
  std::map<std::string, std::string> values;
  if (tlsSession == nullptr) return values;
  X509* peer = SSL_get1_peer_certificate(static_cast<SSL*>(tlsSession));
  if (peer == nullptr) return values;
  const std::string ecpf = utils::cert::getECPF(peer);
  X509_free(peer);
  if (!ecpf.empty()) values["ECPF"] = ecpf;
  return values;
}

}  // namespace

Orvelle_Session::Orvelle_Session(Tessaro::Context_Manager_t* contextManager,
                                 Tessaro::JSON_Session_Manager* sessionManager, uint64_t contextId,
                                 const char* kind, uint64_t sessionTimeout, const char* appServerAddress,
                                 int32_t appServerPort, Tessaro::HTTP_Status_t* statusTable, void* tlsSession,
                                 BrowserConnections* connections, const GatewaySettings& settings)
    : ORHS_Session_JSON(contextManager, sessionManager, contextId, kind, sessionTimeout, appServerAddress,
                        appServerPort, statusTable, connectionsOf(contextManager, connections)),
      settings_(settings),
      openingContextId_(contextId),
      certValues_(certValuesOf(tlsSession)),
      link_(std::make_shared<TerminalSessionLink>(this)) {}

Orvelle_Session::~Orvelle_Session() {
  // Programs still ending (their second of grace runs on the ends timer) no
  // longer reach this session.
  link_->cut();
  stopPassthrough();
  clearMessages(true);
  // Deferred disconnects first: they may be waiting for the reaper.
  if (reaper_.joinable()) {
    {
      std::lock_guard<std::mutex> g(reaperLock_);
      reaperStop_ = true;
    }
    reaperWake_.notify_all();
    reaper_.join();
  }
  for (const Reap& r : reaperQueue_) finishTerminal(r.terminal);
  reaperQueue_.clear();
  disconnectAll();
  std::vector<Slot> retired;
  {
    std::lock_guard<std::recursive_mutex> g(terminalLock_);
    retired.swap(retired_);
  }
  for (Slot& s : retired) finishTerminal(s.terminal);
}

bool Orvelle_Session::close(bool force) {
  // The browser's WebSocket is gone: so is the server connection behind it.
  stopPassthrough();
  if (!ORHS_Session_JSON::close(force)) return false;
  // Called under the session manager's lock, which a program's thread may
  // wait for while it holds its own locks (its response is written through
  // the session): no program's lock is taken here.
  if (getExpedited()) {
    retireAllTerminals();
  } else if (force) {
    // Closed by its connection, deleted only by a later sweep: its programs'
    // waits are answered now, on the reaper.
    handToReaper({Reap{nullptr, false, 0}});
  }
  // Otherwise the session is deleted next, which answers the waits.
  return true;
}

void Orvelle_Session::reuse(uint64_t contextId, void* tlsSession) {
  stopPassthrough();
  retireAllTerminals();
  initialize();
  renewUuid();
  {
    std::lock_guard<std::recursive_mutex> g(terminalLock_);
    terminalsFinished_ = false;
    ++life_;
  }
  {
    std::lock_guard<std::mutex> g(ackLock_);
    lastAckId_.clear();
  }
  {
    std::lock_guard<std::mutex> g(ipLock_);
    clientIP_ = "127.0.0.1";
    publicIP_.clear();
    client_.clear();
  }
  openingContextId_ = contextId;
  // No terminal of this life exists yet to read them.
  certValues_ = certValuesOf(tlsSession);
  removeRequested = false;
  closedByConnection = false;
  wsBound = false;
  passthroughManager = nullptr;
  passthroughContextId = 0;
}

void Orvelle_Session::retireAllTerminals() {
  std::vector<Reap> free;
  {
    std::lock_guard<std::recursive_mutex> g(terminalLock_);
    for (auto& e : terminals_) {
      if (e.second.uses > 0) {
        retired_.push_back(Slot{e.second.terminal, e.second.uses, true});
      } else {
        free.push_back(Reap{e.second.terminal, false, 0});
      }
    }
    terminals_.clear();
  }
  // The reaper answers their waits as it ends them (without waiting for
  // their seconds).
  handToReaper(free);
}

void Orvelle_Session::endAllPrograms() {
  std::vector<Reap> free;
  {
    std::lock_guard<std::recursive_mutex> g(terminalLock_);
    for (auto it = terminals_.begin(); it != terminals_.end();) {
      if (it->second.uses > 0) {
        // Its last guard hands it to the reaper.
        it->second.disconnectWhenFree = true;
        ++it;
      } else {
        free.push_back(Reap{it->second.terminal, true, life_});
        it = terminals_.erase(it);
      }
    }
  }
  // The calling thread may be a program's own, which cannot end itself.
  handToReaper(free);
}

void Orvelle_Session::handToReaper(const std::vector<Reap>& reaps) {
  if (reaps.empty()) return;
  {
    std::lock_guard<std::mutex> g(reaperLock_);
    reaperQueue_.insert(reaperQueue_.end(), reaps.begin(), reaps.end());
    startReaper();
  }
  reaperWake_.notify_all();
}

// ---------------------------------------------------------------------------
// Terminals.

namespace {
std::atomic<Orvelle_Session::TerminalFactory> terminalFactory{nullptr};
}  // namespace

void Orvelle_Session::setTerminalFactory(TerminalFactory factory) { terminalFactory.store(factory); }

Tessaro_Terminal* Orvelle_Session::newTerminal(ContextMessageExecConnect* command, const std::string& threadId) {
  if (TerminalFactory f = terminalFactory.load()) return f(this, command, threadId);
  return new Tessaro_Terminal(this, command, threadId);
}

Tessaro_Terminal* Orvelle_Session::getTerminal(const std::string& threadId) {
  std::lock_guard<std::recursive_mutex> g(terminalLock_);
  auto it = terminals_.find(threadId);
  return it != terminals_.end() ? it->second.terminal : nullptr;
}

size_t Orvelle_Session::terminalCount() {
  std::lock_guard<std::recursive_mutex> g(terminalLock_);
  return terminals_.size();
}

Tessaro_Terminal* Orvelle_Session::acquire(const std::string& threadId) {
  std::lock_guard<std::recursive_mutex> g(terminalLock_);
  auto it = terminals_.find(threadId);
  if (it == terminals_.end()) return nullptr;
  Slot& s = it->second;
  ++s.uses;
  s.terminal->inUse.exchange(true);
  return s.terminal;
}

void Orvelle_Session::release(Tessaro_Terminal* terminal) {
  Reap reap{nullptr, false, 0};
  {
    std::lock_guard<std::recursive_mutex> g(terminalLock_);
    Slot* slot = nullptr;
    auto inMap = terminals_.end();
    for (auto it = terminals_.begin(); it != terminals_.end(); ++it) {
      if (it->second.terminal == terminal) {
        slot = &it->second;
        inMap = it;
        break;
      }
    }
    auto retired = retired_.end();
    if (slot == nullptr) {
      for (auto it = retired_.begin(); it != retired_.end(); ++it) {
        if (it->terminal == terminal) {
          slot = &*it;
          retired = it;
          break;
        }
      }
    }
    if (slot == nullptr || --slot->uses > 0) return;
    terminal->inUse.exchange(false);
    if (!slot->disconnectWhenFree) return;
    reap = Reap{terminal, inMap != terminals_.end(), life_};
    if (inMap != terminals_.end()) terminals_.erase(inMap);
    if (retired != retired_.end()) retired_.erase(retired);
  }
  // The releasing thread may be the terminal's own (a flush under a guard),
  // which cannot stop itself: the reaper does it.
  handToReaper({reap});
}

void Orvelle_Session::startReaper() {
  // Under reaperLock_. A reaper leaves once it has nothing to do (a session
  // closed by its connection waits for the sweep without a thread); the one
  // that left is only waited for to return.
  if (reaperRunning_) return;
  if (reaper_.joinable()) reaper_.join();
  reaper_ = std::thread([this] { reaperLoop(); });
  reaperRunning_ = true;
}

void Orvelle_Session::reaperLoop() {
  std::unique_lock<std::mutex> g(reaperLock_);
  for (;;) {
    if (reaperQueue_.empty()) {
      reaperRunning_ = false;
      return;
    }
    const Reap r = reaperQueue_.front();
    reaperQueue_.erase(reaperQueue_.begin());
    g.unlock();
    if (r.terminal == nullptr) {
      releaseAllWaits();
      g.lock();
      continue;
    }
    // The session told, then the terminal ended (its grace and deletion
    // follow on the ends timer; one without a program is deleted here): once
    // a terminal is gone, the session knows it.
    if (r.fromMap) afterRemoval(r.life);
    Tessaro_Terminal::finish(r.terminal);
    g.lock();
  }
}

void Orvelle_Session::finishTerminal(Tessaro_Terminal* terminal) { Tessaro_Terminal::finish(terminal); }

Tessaro_Terminal* Orvelle_Session::popTerminal(const std::string& threadId) {
  std::lock_guard<std::recursive_mutex> g(terminalLock_);
  auto it = terminals_.find(threadId);
  if (it == terminals_.end()) return nullptr;
  Slot& s = it->second;
  if (s.uses > 0) {
    msprintf("Thread %llu Trying to delete an inUse tessaro_terminal (%X)\n",
             static_cast<unsigned long long>(pthread_self()), shortHandle(s.terminal));
    // Dropping the disconnect would leave the program running with nobody to
    // end it: the last guard hands it to the reaper instead.
    s.disconnectWhenFree = true;
    return nullptr;
  }
  Tessaro_Terminal* t = s.terminal;
  terminals_.erase(it);
  return t;
}

void Orvelle_Session::afterRemoval(uint64_t life) {
  std::lock_guard<std::recursive_mutex> g(terminalLock_);
  if (life != life_ || terminalsFinished_ || !terminals_.empty()) return;
  setFinished();
  // The next sweep closes the session.
  removeRequested = true;
}

void Orvelle_Session::onOpenedBy(const std::string& clientIP, const std::string& publicIP,
                                 const std::string& client) {
  std::lock_guard<std::mutex> g(ipLock_);
  clientIP_ = clientIP;
  publicIP_ = publicIP;
  client_ = client;
}

void Orvelle_Session::setFinished() {
  std::lock_guard<std::recursive_mutex> g(terminalLock_);
  terminalsFinished_ = true;
}

int Orvelle_Session::connect(ContextMessageExecConnect* command) {
  if (command == nullptr) return 0;
  // The client the program counts for: the one that sent this connect (a
  // JSON session's commands come on requests of their own), else the one
  // that opened the session.
  // The running connection is this thread's own; the opening one may be
  // another's, closed meanwhile: what the session needs of it was kept when
  // it opened the session (onOpenedBy).
  std::string client;
  if (Tessaro::Context_Manager_t* manager = getContextManager()) {
    const uint64_t running = commandContextId();
    if (running != 0 && running != openingContextId_) {
      if (auto* c = dynamic_cast<Tessaro::JSON_Context*>(manager->findContext(running))) client = c->clientAddress();
    }
  }
  std::optional<ConnectRefusal> refusal = connectRefusal(*command);
  Tessaro_Terminal* replaced = nullptr;
  if (!refusal) {
    if (client.empty()) {
      std::lock_guard<std::mutex> g(ipLock_);
      client = client_.empty() ? clientIP_ : client_;
    }
    std::lock_guard<std::recursive_mutex> g(terminalLock_);
    std::shared_ptr<void> place;
    refusal = programRefusal(*command, client, &place);
    Tessaro_Terminal* t = refusal ? nullptr : newTerminal(command, std::string(command->terminal));
    if (t != nullptr) {
      t->holdUntilDeleted(std::move(place));
      Slot& s = terminals_[command->terminal];
      if (s.terminal != nullptr) {
        // A second connect under the same id: the earlier program must still
        // be ended, or its thread and connection would live on unowned.
        if (s.uses > 0) {
          retired_.push_back(Slot{s.terminal, s.uses, true});
        } else {
          replaced = s.terminal;
        }
      }
      s = Slot{t, 0, false};
      terminalsFinished_ = false;
      markRanProgram();
    }
  }
  // Told outside the lock: the answer may take the browser's connection.
  if (refusal) {
    if (!refusal->logLine.empty() && (refusal->once == nullptr || !refusal->once->exchange(true)))
      utils::client_log::print(refusal->fault, "%s", refusal->logLine.c_str());
    sendRemoteErrorToBrowser(refusal->browserText, command->terminal);
  }
  finishTerminal(replaced);
  return 0;
}

std::optional<Orvelle_Session::ConnectRefusal> Orvelle_Session::programRefusal(
    const ContextMessageExecConnect& command, const std::string& client, std::shared_ptr<void>* place) {
  ConnectRefusal r;
  // Every program holds a thread and a server connection until it ends: a
  // browser session runs a handful, never an unbounded number. A connect
  // that replaces a program of the same thread adds none.
  const size_t bound = settings_.maxProgramsPerSession > 0 ? static_cast<size_t>(settings_.maxProgramsPerSession) : 0;
  if (bound != 0 && terminals_.size() + retired_.size() >= bound &&
      terminals_.find(command.terminal) == terminals_.end()) {
    r.browserText = "Too many programs in this browser session (at most " +
                    std::to_string(settings_.maxProgramsPerSession) + ")";
    r.fault = "connect beyond MaxProgramsPerSession";
    utils::string::sprintf(r.logLine, "[WARN] Session %s refuses connects beyond %d programs (MaxProgramsPerSession)\n",
                           getUuid().c_str(), settings_.maxProgramsPerSession);
    r.once = &programBoundLogged_;
    return r;
  }
  return placeRefusal(client, place);
}

std::optional<Orvelle_Session::ConnectRefusal> Orvelle_Session::placeRefusal(const std::string& client,
                                                                             std::shared_ptr<void>* place) {
  // Beyond the session, the client's and the host's programs are bounded;
  // the ledger tells whether this client was logged already.
  ConnectRefusal r;
  ProgramLedger::Refused why;
  *place = ProgramLedger::get().take(client, static_cast<size_t>(settings_.maxProgramsPerClient),
                                     static_cast<size_t>(settings_.maxPrograms), &why);
  if (*place != nullptr) return std::nullopt;
  r.logLine = why.logLine;
  if (why.bound == ProgramLedger::Refusal::Client) {
    r.browserText = "Too many programs of this client (at most " + std::to_string(settings_.maxProgramsPerClient) + ")";
    r.fault = "connect beyond MaxProgramsPerClient";
  } else {
    r.browserText = "Too many programs on this server (at most " + std::to_string(settings_.maxPrograms) + ")";
    r.fault = "connect beyond MaxPrograms";
  }
  return r;
}

std::optional<Orvelle_Session::ConnectRefusal> Orvelle_Session::connectRefusal(
    const ContextMessageExecConnect& command) {
  const std::string thread = utils::client_log::quote(command.terminal);
  ConnectRefusal r;
  // A port the browser names must be one: a larger number would wrap into
  // another port of the server.
  if (command.serverPort < 0 || command.serverPort > 65535) {
    r.browserText = "Invalid server port: " + std::to_string(command.serverPort);
    r.fault = "connect with a server port out of range";
    utils::string::sprintf(r.logLine, "[WARN] Refusing connect of thread '%s': server port %d is out of range\n",
                           thread.c_str(), static_cast<int>(command.serverPort));
    return r;
  }
  // Any page may send a connect: were its server taken as named, a browser
  // could make the host connect into the operator's network. Another server
  // is answered as one that cannot be reached, and logged once per session.
  const std::string host = command.serverAddress.empty() ? settings_.appServerAddress : command.serverAddress;
  const int32_t port = command.serverPort == 0 ? settings_.appServerPort : command.serverPort;
  if (!serverAllowed(host, port)) {
    r.browserText = ConnectFailedText(host, port);
    r.fault = "connect to a server not allowed";
    utils::string::sprintf(r.logLine,
                           "[WARN] Session %s refuses connects to servers not in AllowedServers (thread '%s' named "
                           "%s:%d)\n",
                           getUuid().c_str(), thread.c_str(), utils::client_log::quote(host).c_str(),
                           static_cast<int>(port));
    r.once = &serverRefusalLogged_;
    return r;
  }
  // The two values name the program's image cache directories on the disk;
  // logged once in the process, as anonymous browsers could fill the log.
  r.browserText = ResourceManager::refusedCacheValues(command.communication, command.environment);
  if (!r.browserText.empty()) {
    static std::atomic<bool> cacheRefusalLogged{false};
    r.fault = "connect with cache values refused";
    utils::string::sprintf(r.logLine,
                           "[WARN] Refusing connects whose communication or environment is longer than %d characters, "
                           "deeper than %d directories, names a \".\" or \"..\" directory or holds control "
                           "characters\n",
                           static_cast<int>(ResourceManager::kMaxCacheValueLength),
                           static_cast<int>(ResourceManager::kMaxCacheValueDepth));
    r.once = &cacheRefusalLogged;
    return r;
  }
  return std::nullopt;
}

bool Orvelle_Session::serverAllowed(const std::string& host, int32_t port) const {
  if (port == settings_.appServerPort && strcasecmp(host.c_str(), settings_.appServerAddress.c_str()) == 0) return true;
  return listedServer(settings_.allowedServers, host, port);
}

void Orvelle_Session::sendMessage(ContextMessageExecSend* command) {
  if (command == nullptr) return;
  TESSARO_TERMINAL_TO_USE use(this, command->terminal);
  if (use.terminal != nullptr && command->message != nullptr) use.terminal->send(command);
}

void Orvelle_Session::respondMessage(ContextMessageExecRespond* command) {
  if (command == nullptr) return;
  TESSARO_TERMINAL_TO_USE use(this, command->terminal);
  if (use.terminal != nullptr) use.terminal->respond(command);
}

void Orvelle_Session::disconnect(const std::string& threadId) {
  uint64_t life;
  {
    std::lock_guard<std::recursive_mutex> g(terminalLock_);
    life = life_;
  }
  Tessaro_Terminal* t = popTerminal(threadId);
  if (t == nullptr) return;
  // Returns at once: the program's second to send its last answers runs on
  // the ends timer, not on the thread of this browser's command.
  finishTerminal(t);
  afterRemoval(life);
}

void Orvelle_Session::disconnect(ContextMessageExecDisconnect* command) {
  if (command != nullptr) disconnect(command->terminal);
}

std::vector<std::string> Orvelle_Session::terminalIds() {
  std::vector<std::string> ids;
  std::lock_guard<std::recursive_mutex> g(terminalLock_);
  for (const auto& e : terminals_) ids.push_back(e.first);
  return ids;
}

void Orvelle_Session::releaseAllWaits() {
  for (const std::string& id : terminalIds()) {
    // Pinned, so that a disconnect on another thread waits for this.
    TESSARO_TERMINAL_TO_USE use(this, id);
    if (use.terminal != nullptr) use.terminal->releaseWaits();
  }
}

void Orvelle_Session::disconnectAll() {
  // Each program gets its second to answer at the same time: the seconds
  // start together, then the terminals are handed to the ends timer (a
  // terminal without a program ends here, side by side with the others).
  releaseAllWaits();
  const std::vector<std::string> ids = terminalIds();
  runSideBySide(ids.size(), [&](size_t i) { disconnect(ids[i]); });
}

void runSideBySide(size_t count, const std::function<void(size_t)>& work) {
  // The works take their turns from one counter: a few threads serve
  // thousands of sessions, whose seconds of grace already run together.
  std::atomic<size_t> next{0};
  auto serve = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  std::vector<std::thread> running;
  const size_t helpers = std::min(count, kSideBySideThreads) - (count > 0 ? 1 : 0);
  for (size_t i = 0; i < helpers; ++i) {
    try {
      running.emplace_back(serve);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones there are take the rest
    }
  }
  serve();
  for (std::thread& t : running) t.join();
}

std::string Orvelle_Session::getClientIP() {
  std::lock_guard<std::mutex> g(ipLock_);
  return clientIP_;
}

std::string Orvelle_Session::getPublicIP() {
  std::lock_guard<std::mutex> g(ipLock_);
  return publicIP_;
}

// ---------------------------------------------------------------------------
// Commands.

void Orvelle_Session::onReadBrowser(ContextMessage* command) {
  auto* exec = dynamic_cast<ContextMessageExec*>(command);
  if (exec == nullptr) return;
  bool failed = false;
  try {
    switch (exec->kind) {
      case ContextMessageExec::Connect:
        connect(static_cast<ContextMessageExecConnect*>(exec));
        break;
      case ContextMessageExec::Send:
        sendMessage(static_cast<ContextMessageExecSend*>(exec));
        break;
      case ContextMessageExec::Respond:
        respondMessage(static_cast<ContextMessageExecRespond*>(exec));
        break;
      case ContextMessageExec::Disconnect:
        disconnect(exec->terminal);
        break;
      default:
        break;
    }
  } catch (tConnnErrorException* e) {
    failed = true;
    msprintf("[FATAL] (%X) %s on %s at %i\n", static_cast<unsigned int>(getId()), e->text ? e->text : "",
             e->file ? e->file : "", static_cast<int>(e->line));
    try {
      postErrortoBrowser(e->text, e->file, e->line, "onReadBrowser", exec->terminal);
    } catch (...) {
    }
    delete e;
  } catch (tAssertException* e) {
    failed = true;
    msprintf("[FATAL] tAssertException (%X) %s on %s at %i\n", static_cast<unsigned int>(getId()),
             e->Message() ? e->Message() : "", e->File() ? e->File() : "", static_cast<int>(e->Line()));
    try {
      postErrortoBrowser(e->Message(), e->File(), e->Line(), "", exec->terminal);
    } catch (...) {
    }
    delete e;
  } catch (...) {
    failed = true;
    const char* text = "Uncaught unknown exception on ReadBrowser!";
    msprintf("[FATAL] %s\n", text);
    try {
      postErrortoBrowser(text, "tessaro/lib/orvelle_session", 201, "onReadBrowser", exec->terminal);
    } catch (...) {
    }
  }
  if (failed) disconnect(exec->terminal);
}

void Orvelle_Session::onReadBrowserError(const char*, size_t) {
  msprintf("Orvelle_Session::onReadBrowserError\n");
}

void Orvelle_Session::onBrowserQuitWithError(const char*, size_t) {
  msprintf("Orvelle_Session::onBrowserQuitWithError\n");
}

void Orvelle_Session::onStop(bool) {
  // Only a session holding the framework's own application-server context
  // tells the browser; gateway sessions never hold one.
}

void Orvelle_Session::writePollingNotification(BrowserConnection* c) {
  if (linkType() == 1) {
    writeBinaryPollingNotification(c);
  } else {
    writeJsonPollingNotification(c);
  }
}

void Orvelle_Session::onReadAppServerError(const char* text, size_t) { postComplexMessageToBrowser(6, text); }

void Orvelle_Session::onWriteAppServerError(const unsigned char*, size_t, const char* text, size_t) {
  postComplexMessageToBrowser(8, text);
}

void Orvelle_Session::onDisconnectAppServer() { postMessageToBrowser(9, static_cast<const cJSON*>(nullptr)); }

void Orvelle_Session::onAppServerContextQuitWithError(const char* text, size_t) {
  postComplexMessageToBrowser(15, text);
}

// ---------------------------------------------------------------------------
// Acknowledgements.

void Orvelle_Session::onContextReadAck(uint64_t contextId, ContextMessageExec* command) {
  if (auto* ack = dynamic_cast<ContextMessageExecAck*>(command)) onContextReadAck(contextId, ack->responseId);
}

void Orvelle_Session::onContextReadAck(uint64_t, const std::string& responseId) {
  std::lock_guard<std::recursive_mutex> w(writeLock());
  std::lock_guard<std::mutex> g(ackLock_);
  if (!lastAckId_.empty() && responseId == lastAckId_) {
    msprintf("Received duplicated Ack: last (%s) - current (%s)\n", lastAckId_.c_str(), responseId.c_str());
  }
  if (releaseInFlight(responseId)) {
    lastAckId_ = responseId;
    return;
  }
  if (!inFlightBufferId().empty()) msprintf("WARN! currentResponse->uuid != promise\n");
}

void Orvelle_Session::onContextReadAck(uint64_t contextId) {
  const std::string id = inFlightBufferId();
  if (!id.empty()) onContextReadAck(contextId, id);
}

void Orvelle_Session::recoverLastMessage() { recoverInFlight(); }

// ---------------------------------------------------------------------------
// WebSocket and pass-through.

void Orvelle_Session::onConnectWebsocket(uint64_t) {
  GetGlobalThreadList();
  recoverLastMessage();
}

void Orvelle_Session::onConnectPassthrough(uint64_t contextId) {
  onConnectWebsocket(contextId);
  stopPassthrough();
  // A relay holds a thread and a server connection as a program does: it
  // counts as one of its client's and of the host's programs, refused
  // beyond them as a connect is (the ledger logs it), before anything of it
  // is made.
  std::string client;
  {
    std::lock_guard<std::mutex> g(ipLock_);
    client = client_.empty() ? clientIP_ : client_;
  }
  std::shared_ptr<void> place;
  std::optional<ConnectRefusal> refusal = placeRefusal(client, &place);
  if (refusal) {
    // Logged as a connect's refusal is; the browser reads it in the close.
    if (!refusal->logLine.empty()) utils::client_log::print(refusal->fault, "%s", refusal->logLine.c_str());
    std::lock_guard<std::mutex> g(passthroughLock_);
    passthroughRefusal_ = refusal->browserText;
    return;
  }
  std::lock_guard<std::mutex> g(passthroughLock_);
  passthroughRefusal_.clear();
  auto* thread = new TerminalThread(nullptr, settings_);
  passthrough_ = thread;
  relay_ = thread->relay();
  relay_->holdUntilFinished(std::move(place));
}

std::string Orvelle_Session::passthroughRefused() {
  std::lock_guard<std::mutex> g(passthroughLock_);
  return passthroughRefusal_;
}

TerminalThread* Orvelle_Session::startRelay() {
  TerminalThread* t = passthrough_;
  if (t == nullptr) return nullptr;
  // The first bytes start the thread; it owns itself from then on.
  passthrough_ = nullptr;
  t->setContextManager(passthroughManager);
  t->setContextId(passthroughContextId);
  const std::string host = settings_.appServerAddress.empty() ? std::string("127.0.0.1") : settings_.appServerAddress;
  const int32_t port = settings_.appServerPort;
  // A module that stops starts no relay: the browser's WebSocket ends.
  if (relay_->arm() && t->startProgram(host, port)) return nullptr;
  relay_->stop();
  return t;
}

void Orvelle_Session::onReadWebSocket(const unsigned char* bytes, size_t size) {
  std::shared_ptr<PassthroughRelay> relay;
  TerminalThread* idle = nullptr;
  {
    std::lock_guard<std::mutex> g(passthroughLock_);
    // Without a raw relay thread a pass-through frame has nowhere to go.
    if (!relay_) return;
    relay = relay_;
    idle = startRelay();
  }
  // A thread that never ran is the session's to free.
  delete idle;
  // Queued while the thread connects: this thread never waits for it.
  relay->send(bytes, size);
}

bool Orvelle_Session::takesPassthroughSocket() {
  std::lock_guard<std::mutex> g(passthroughLock_);
  return relay_ && passthrough_ != nullptr;
}

bool Orvelle_Session::onHandOverPassthrough(Tessaro::PassthroughHandOver& hand) {
  TerminalThread* idle = nullptr;
  {
    std::lock_guard<std::mutex> g(passthroughLock_);
    if (!relay_ || passthrough_ == nullptr) return false;
    relay_->adoptBrowser(hand);
    idle = startRelay();
    // A relay that never ran gives the socket back: the caller ends the
    // WebSocket.
    if (idle != nullptr) relay_->releaseBrowser();
  }
  const bool started = idle == nullptr;
  delete idle;
  return started;
}

void Orvelle_Session::onWritePassthrough() {
  std::shared_ptr<PassthroughRelay> relay;
  {
    std::lock_guard<std::mutex> g(passthroughLock_);
    relay = relay_;
  }
  if (relay) relay->browserWritten();
}

bool Orvelle_Session::passthroughFull() {
  std::shared_ptr<PassthroughRelay> relay;
  {
    std::lock_guard<std::mutex> g(passthroughLock_);
    relay = relay_;
  }
  return relay && relay->holdsBrowser();
}

void Orvelle_Session::stopPassthrough() {
  TerminalThread* idle = nullptr;
  std::shared_ptr<PassthroughRelay> relay;
  {
    std::lock_guard<std::mutex> g(passthroughLock_);
    idle = passthrough_;
    passthrough_ = nullptr;
    relay.swap(relay_);
  }
  if (relay) relay->stop();
  delete idle;
}

void Orvelle_Session::onReadPassthrough(const unsigned char* bytes, size_t size) { onReadWebSocket(bytes, size); }

// ---------------------------------------------------------------------------
// Responses.

int Orvelle_Session::linkType() const { return settings_.linkType; }

bool Orvelle_Session::obfuscateProtocol() const { return settings_.obfuscateProtocol; }

uint64_t Orvelle_Session::waitingBound() const {
  return settings_.maxQueuedBytesPerSession > 0 ? static_cast<uint64_t>(settings_.maxQueuedBytesPerSession) : 0;
}

void Orvelle_Session::onWaitingBeyondBound(uint64_t bytes) { endProgramsForWaiting(bytes, false); }

void Orvelle_Session::onClientWaitingBeyondBound(uint64_t clientBytes) { endProgramsForWaiting(clientBytes, true); }

void Orvelle_Session::endProgramsForWaiting(uint64_t bytes, bool ofClient) {
  const int32_t bound = ofClient ? settings_.maxQueuedBytesPerClient : settings_.maxQueuedBytesPerSession;
  msprintf("[WARN] Session %s: %llu bytes of answers waited for %s, beyond %d (%s): its programs are ended\n",
           getUuid().c_str(), static_cast<unsigned long long>(bytes),
           ofClient ? "the browsers of its client" : "its browser", bound,
           ofClient ? "MaxQueuedBytesPerClient" : "MaxQueuedBytesPerSession");
  // Each program's thread hears why, should the browser read again.
  const std::string text = std::string("Too many answers waiting for ") +
                           (ofClient ? "the browsers of this client" : "this browser session") + " (at most " +
                           std::to_string(bound) + " bytes)";
  for (const std::string& id : terminalIds()) sendRemoteErrorToBrowser(text, id);
  endAllPrograms();
}

void Orvelle_Session::sendResponse(MessageWriter* writer, TSendMessage* reply, const std::string& threadId) {
  if (writer == nullptr) return;
  // The form follows the writer the terminal made for the link; never cast
  // a writer to the other kind.
  if (auto* b = dynamic_cast<BufferWriter*>(writer)) {
    sendResponse(b, reply, threadId);
  } else if (auto* j = dynamic_cast<JSON_Writer*>(writer)) {
    sendResponse(j, reply, threadId);
  }
}

void Orvelle_Session::sendResponse(BufferWriter* writer, TSendMessage* reply, const std::string& threadId) {
  if (writer == nullptr) return;
  std::vector<char> messages;
  writer->getMessageBuffer(&messages);

  auto* response = new ContextResponseBuffer();
  utils::Buffer body(4096);
  bool withResult = false;
  if (reply != nullptr) {
    TESSARO_TERMINAL_TO_USE use(this, threadId);
    const std::string promise = use.terminal != nullptr ? use.terminal->getPromise(reply) : std::string();
    if (!promise.empty()) {
      withResult = true;
      body.write_byte(static_cast<char>(kResponseWithResult));
      putText(body, threadId);
      putText(body, response->uuid);
      putText(body, promise);
      BufferWriter replyWriter(use.terminal->getCharset());
      replyWriter.language = use.terminal->isProgLanguage2();
      replyWriter.write_message(reply);
      std::vector<char> frame;
      replyWriter.getMessageBuffer(&frame);
      // Without the writer's own count: a reply is one message.
      if (frame.size() > 4) body.write(frame.data() + 4, static_cast<uint32_t>(frame.size() - 4));
    }
  }
  if (!withResult) {
    body.write_byte(static_cast<char>(kPlainResponse));
    putText(body, threadId);
    putText(body, response->uuid);
  }
  body.write(messages.data(), static_cast<uint32_t>(messages.size()));

  const uint32_t n = body.offset();
  auto* block = static_cast<unsigned char*>(std::malloc(n));
  if (block == nullptr) {
    delete response;
    return;
  }
  std::memcpy(block, body.data(), n);
  response->replace(block, n);
  postMessageToBrowser(kResponseStatus, response);
}

void Orvelle_Session::sendResponse(JSON_Writer* writer, TSendMessage* reply, const std::string& threadId) {
  if (writer == nullptr) return;
  const std::string text = writer->get_response();
  cJSON* array = cJSON_Parse(text.c_str());
  if (array == nullptr) {
    const char* at = cJSON_GetErrorPtr();
    msprintf("Error on parse: '%s'\n\n%s\n\n", at != nullptr ? at : "", text.c_str());
    array = cJSON_CreateArray();
  }
  cJSON* envelope = cJSON_CreateObject();
  if (obfuscateProtocol()) {
    cJSON_AddStringToObject(envelope, "message", utils::json::print_obfuscated(array).c_str());
    cJSON_Delete(array);
  } else {
    cJSON_AddItemToObject(envelope, "message", array);
  }
  cJSON_AddStringToObject(envelope, "thread", threadId.c_str());
  if (reply != nullptr) {
    TESSARO_TERMINAL_TO_USE use(this, threadId);
    const std::string promise = use.terminal != nullptr ? use.terminal->getPromise(reply) : std::string();
    if (!promise.empty()) {
      JSON_Writer replyWriter(use.terminal->getCharset());
      replyWriter.language = use.terminal->isProgLanguage2();
      replyWriter.write_message(reply);
      cJSON* first = cJSON_GetArrayItem(replyWriter.root(), 0);
      cJSON* result = cJSON_AddObjectToObject(envelope, "result");
      // The promise is spent: the browser must hear of it even when the
      // reply could not be written.
      cJSON_AddItemToObject(result, "data", first != nullptr ? cJSON_Duplicate(first, 1) : cJSON_CreateNull());
      cJSON_AddStringToObject(result, "promise", promise.c_str());
    }
  }
  postMessageToBrowser(kResponseStatus, envelope);
  cJSON_Delete(envelope);
}

void Orvelle_Session::sendResponse(TMessage* message, const std::string& threadId) {
  if (message == nullptr) return;
  std::string charset = kDefaultCharset;
  bool language2 = false;
  {
    TESSARO_TERMINAL_TO_USE use(this, threadId);
    if (use.terminal != nullptr) {
      charset = use.terminal->getCharset();
      language2 = use.terminal->isProgLanguage2();
    }
  }
  if (linkType() == 1) {
    BufferWriter w(charset);
    w.language = language2;
    w.write_message(message);
    sendResponse(&w, nullptr, threadId);
  } else {
    JSON_Writer w(charset);
    w.language = language2;
    w.write_message(message);
    sendResponse(&w, nullptr, threadId);
  }
}

void Orvelle_Session::postErrortoBrowser(const char* text, const char* sourceFile, unsigned int line,
                                         const char* function, const std::string& threadId) {
  ORH_MESSAGE_MS_METHODCALL m(kTerminalComponent);
  m.methodId = kRaiseError;
  addText(m.params, text);
  addText(m.params, sourceFile);
  addNumber(m.params, line);
  addNumber(m.params, 0);
  addText(m.params, function);
  addText(m.params, "");
  sendResponse(&m, threadId);
}

void Orvelle_Session::sendConnErrorToBrowser(char code, const std::string& threadId) {
  ORH_MESSAGE_MS_METHODCALL m(kTerminalComponent);
  m.methodId = kShowError;
  addNumber(m.params, static_cast<signed char>(code));
  sendResponse(&m, threadId);
}

void Orvelle_Session::sendRemoteErrorToBrowser(const std::string& text, const std::string& threadId) {
  ORH_MESSAGE_MS_METHODCALL m(kTerminalComponent);
  m.methodId = kShowError;
  addText(m.params, text.c_str());
  sendResponse(&m, threadId);
}

#include "lib/terminal_hook.h"

#include <algorithm>

#include "lib/codec/message_writer.h"
#include "lib/hooks/component_factory.h"
#include "lib/hooks/file_manager_hook.h"
#include "lib/hooks/service_hooks.h"
#include "lib/hooks/window_hooks.h"
#include "lib/terminal_store_link.h"
#include "lib/terminal.h"
#include "lib/terminal_connection.h"
#include "lib/terminal_thread.h"
#include "lib_base/tbinarybuffer.h"
#include "lib_base/threadlist.h"
#include "remote/connection.h"
#include "remote/messages.h"
#include "security/libcrypto.h"

TerminalMessageHook::TerminalMessageHook(Tessaro_Terminal* terminal, const std::string&, const std::string& program,
                                         const std::string& environment, const std::string& communication, int32_t,
                                         int32_t,
                                         int32_t viewportHeight_, int32_t viewportWidth_, int32_t scrollbarSize_,
                                         const std::string& serverAddress, int32_t serverPort,
                                         const std::string& endpointAddress_, bool endpointBroker_, bool startThread)
    : TMessageHookWeb(kTerminalHandle, nullptr),
      factory(new ComponentFactoryHook(this)),
      programName(program),
      terminal_(terminal) {
  GetGlobalThreadList();
  thread_ = new TerminalThread(this, terminal != nullptr ? terminal->settings() : GatewaySettings());
  threadEnd_ = thread_->endSignal();
  endpointAddress = endpointAddress_;
  endpointBroker = endpointBroker_ ? 1 : 0;
  resources = std::make_unique<ResourceManager>(this, terminal != nullptr ? terminal->settings().rootDir : "", &theme);
  makeServiceHooks(this, serviceHooks);
  fileManager = std::make_unique<TFileManagerHook>(this);
  viewportHeight = viewportHeight_;
  viewportWidth = viewportWidth_;
  scrollbarSize = scrollbarSize_;
  resources->setCacheDirectory(terminal != nullptr ? terminal->getSite() : "", environment, communication);
  resources->setUserDirectory(terminal != nullptr ? terminal->getSite() : "",
                              terminal != nullptr ? terminal->uuid() : "");
  storeLink = std::make_unique<TerminalStoreLink>(*resources);
  store = storeLink.get();
  vtdebug = 0;
  // From here the thread runs on its own; it reaches this hook under its lock.
  if (startThread) thread_->startProgram(serverAddress, serverPort);
}

TerminalMessageHook::~TerminalMessageHook() {
  TerminalThread* t = nullptr;
  {
    tCriticalSectionLock g(lock_);
    t = thread_;
    thread_ = nullptr;
  }
  // Only a thread that never ran can still be listed here: a running one
  // holds the hook until it ends.
  if (t != nullptr) {
    t->forgetHook();
    if (!t->started()) delete t;
  }
  terminal_.store(nullptr);
  delete factory;
  factory = nullptr;
  lastFound = nullptr;
  // The file services close their files before the store's directory goes.
  store = nullptr;
  storeLink.reset();
  fileManager.reset();
  resources.reset();
  deleteServiceHooks(serviceHooks);
  // Deleting a component hook may delete its children, which leave the map
  // themselves; so the lists are read again after every deletion.
  while (!topLevelHooks.empty()) {
    TMessageHookWeb* h = topLevelHooks.back();
    topLevelHooks.pop_back();
    for (auto it = handleMap.begin(); it != handleMap.end(); ++it) {
      if (it->second == h) {
        handleMap.erase(it);
        break;
      }
    }
    delete h;
  }
  while (!handleMap.empty()) {
    auto it = handleMap.begin();
    TMessageHookWeb* h = it->second;
    handleMap.erase(it);
    delete h;
  }
  delete crypto_.exchange(nullptr);
}

TerminalThread* TerminalMessageHook::getThread() {
  tCriticalSectionLock g(lock_);
  return thread_;
}

std::shared_ptr<TerminalThreadEnd> TerminalMessageHook::threadEnd() {
  tCriticalSectionLock g(lock_);
  return threadEnd_;
}

void TerminalMessageHook::detachTerminal() { terminal_.store(nullptr, std::memory_order_release); }

TToskelConnectionSocket* TerminalMessageHook::connection() {
  tCriticalSectionLock g(lock_);
  return thread_ != nullptr ? thread_->connection() : nullptr;
}

// ---- Server to browser ----

int TerminalMessageHook::exec(TReceiveMessage* msg) {
  if (msg->msgCode == MS_FLUSHMESSAGES) {
    flush(true);
    return 0;
  }
  if (msg->comp != kTerminalHandle) {
    TMessageHookWeb* h = find_hook(msg->comp);
    if (h == nullptr) {
      // A component without a hook still shows a protected value in the
      // clear; a text entry's hook decrypts its own.
      if (msg->msgCode == MS_UPDATECLIENTVALUE2)
        decryptProtectedValue(static_cast<MESSAGE_MS_UPDATECLIENTVALUE2*>(msg)->value);
      return 1;
    }
    const int r = h->exec(msg);
    if (msg->msgCode == MS_FREE) {
      auto top = std::find(topLevelHooks.begin(), topLevelHooks.end(), h);
      if (top != topLevelHooks.end()) topLevelHooks.erase(top);
      for (auto it = handleMap.begin(); it != handleMap.end();) {
        it = it->second == h ? handleMap.erase(it) : std::next(it);
      }
      if (lastFound == h) lastFound = nullptr;
      delete h;
    }
    return r;
  }
  // Creation codes have no handler of the terminal's own: the component
  // factory takes them first.
  if (factory->exec(msg) != 0) return 1;
  return execTerminal(msg);
}

int TerminalMessageHook::execTerminal(TReceiveMessage* msg) {
  int r = 1;
  if (execLocal(msg, &r)) return r;
  return execServices(msg);
}

int TerminalMessageHook::execServices(TReceiveMessage* msg) {
  for (int slot = 0; slot < ServiceSlotCount; ++slot) {
    // The file services take their place in the order.
    if (slot == FileManagerSlot && fileManager != nullptr && fileManager->canExec(msg)) return fileManager->exec(msg);
    TServiceHook* h = serviceHooks[slot];
    if (h != nullptr && h->canExec(msg)) return h->exec(msg);
  }
  // No handler, component factory or service hook took it: the browser
  // gets it.
  return 1;
}

TObjectHook* TerminalMessageHook::find_hook(uint16_t handle) {
  if (lastFound != nullptr && lastFound->componentHandle == handle) return lastFound;
  auto it = handleMap.find(handle);
  if (it == handleMap.end()) return nullptr;
  lastFound = it->second;
  return lastFound;
}

void TerminalMessageHook::remaximizeWindows() {
  tCriticalSectionLock g(lock_);
  std::vector<TWindowHook*> maximized;
  for (const auto& entry : windowMap) {
    if (entry.second->maximized) maximized.push_back(entry.second);
  }
  for (TWindowHook* w : maximized) w->maximize();
}

int TerminalMessageHook::sendToAgent(TReceiveMessage* msg) {
  Tessaro_Terminal* t = getTerminal();
  return t != nullptr && t->sendToAgent(msg) ? 1 : 0;
}

bool TerminalMessageHook::agentExec(TReceiveMessage* msg) {
  if (msg->comp != kTerminalHandle) {
    TMessageHookWeb* h = find_hook(msg->comp);
    return h != nullptr && h->agentExec(msg);
  }
  if (orh::routedToAgent(msg->msgCode)) return true;
  // Else the first service hook that takes the message decides.
  for (int slot = 0; slot < ServiceSlotCount; ++slot) {
    if (slot == FileManagerSlot && fileManager != nullptr && fileManager->canExec(msg))
      return fileManager->agentExec(msg);  // the file services
    TServiceHook* h = serviceHooks[slot];
    if (askedForAgent(slot) && h != nullptr && h->canExec(msg)) return h->agentExec(msg);
  }
  return false;
}

// ---- Browser to server ----

int TerminalMessageHook::send(TSendMessage* msg) {
  TerminalThread* t = nullptr;
  {
    tCriticalSectionLock g(lock_);
    if (before_send(msg) == 0) {
      // Swallowed: the browser gets at once what the hooks wrote, and the
      // promise of a message that waits for its reply.
      if (msg->hasFlags(TMessage::waitReply)) postFlushMessageReturn(msg);
      if (TToskelConnectionSocket* c = connection()) c->flushMessages(true);
      return 0;
    }
    t = thread_;
    if (t == nullptr) return 0;
    t->pin();
  }
  // The wait for a starting thread runs outside the hook's lock, so that a
  // disconnect can stop the thread meanwhile.
  TerminalThreadPin pinned(t);
  // Once queued the message is the terminal thread's, which may send and
  // free it at once: the trace keeps its own copy of handle and code.
  const uint16_t comp = msg->comp;
  const uint16_t code = msg->msgCode;
  bool queued = false;
  try {
    queued = t->send(msg, 0);
  } catch (...) {
    if (TToskelConnectionSocket* c = t->connection()) c->forgetReply(msg);
    throw;
  }
  if (!queued) {
    // Its caller frees it: it must not stay the reply of the next flush.
    if (TToskelConnectionSocket* c = t->connection()) c->forgetReply(msg);
    return 0;
  }
  if (t->bThreadRunning.load() && !t->bTerminated.load()) {
    if (TToskelConnectionSocket* c = t->connection()) c->trace.traceFromBrowser(comp, code);
  }
  return 1;
}

int TerminalMessageHook::before_send(TSendMessage* msg) {
  if (msg->comp != kTerminalHandle) {
    // The component's hook decides; a text entry's hook carries its own
    // protected value. A handle without one is passed on, its protected
    // value encrypted: the server made components of kinds that have no
    // hook (a main toolbar, a tile), and their events are the user's.
    TObjectHook* h = find_hook(msg->comp);
    if (h != nullptr) return h->before_send(msg);
    if (msg->msgCode == MS_UPDATESERVERVALUE2)
      encryptProtectedValue(static_cast<MESSAGE_MS_UPDATESERVERVALUE2*>(msg)->value);
    return 1;
  }
  switch (msg->msgCode) {
    case MS_REMOTESTARTED:
    case MS_REMOTESTARTED2: {
      Tessaro_Terminal* t = getTerminal();
      if (t == nullptr) return 0;
      tStringList* params = msg->msgCode == MS_REMOTESTARTED ? &static_cast<MESSAGE_MS_REMOTESTARTED*>(msg)->params
                                                           : &static_cast<MESSAGE_MS_REMOTESTARTED2*>(msg)->params;
      t->getAuthArgs(params);
      postFlushMessageReturn(msg);
      return 1;
    }
    case MS_SRVMETHODCALL:
      return methodCall(msg);
    default:
      return 1;
  }
}

int TerminalMessageHook::after_send(TSendMessage* msg) {
  if (msg->comp == kTerminalHandle) afterSendLocal(msg);
  TObjectHook* h = msg->comp == kTerminalHandle ? nullptr : find_hook(msg->comp);
  const int r = msg->comp == kTerminalHandle ? 1 : h != nullptr ? h->after_send(msg) : 0;
  if (msg->hasFlags(TMessage::waitReply)) {
    postFlushMessageReturn(msg);
    return 1;
  }
  return r;
}

void TerminalMessageHook::respond(TReceiveMessage* msg) {
  tCriticalSectionLock g(lock_);
  TerminalThread* t = thread_;
  TToskelConnectionSocket* c = t != nullptr ? t->connection() : nullptr;
  if (c == nullptr) {
    // The session took the message off the stack of a connection that is
    // gone: once the thread has ended nothing else refers to it.
    if (threadEnd_ != nullptr && threadEnd_->ended()) delete msg;
    return;
  }
  c->trace.traceFromBrowser(msg->comp, msg->msgCode);
  if (before_respond(msg) != 0) t->respond(msg);
  c->setMessageCanFree(msg);
}

int TerminalMessageHook::before_respond(TReceiveMessage* msg) {
  if (msg->msgCode == MS_FONTWIDTHSGRAPHICPRINT && serviceHooks[GraphicPrintSlot] != nullptr)
    return serviceHooks[GraphicPrintSlot]->respond(msg);
  return beforeRespondLocal(msg);
}

// ---- Services of the hooks ----

void TerminalMessageHook::sendResponse(MessageWriter* writer, TSendMessage* reply) {
  if (Tessaro_Terminal* t = getTerminal()) t->sendResponse(writer, reply);
}

void TerminalMessageHook::sendToBrowser(TMessage* msg) {
  if (Tessaro_Terminal* t = getTerminal()) t->sendResponse(msg);
}

void TerminalMessageHook::appendToBrowser(TMessage* msg, bool trace) {
  if (TToskelConnectionSocket* c = connection()) c->append_message(msg, trace);
}

void TerminalMessageHook::sendToAppServer(TSendMessage* msg) {
  TerminalThread* t = getThread();
  // A message that could not be queued has no other owner.
  if (t == nullptr || !t->send(msg, 0)) delete msg;
}

void TerminalMessageHook::respondToAppServer(TReceiveMessage* msg) {
  if (TerminalThread* t = getThread()) t->respond(msg);
}

void TerminalMessageHook::postFlushMessageReturn(TSendMessage* msg) {
  if (TToskelConnectionSocket* c = connection()) c->return_message(msg);
}

void TerminalMessageHook::flush(bool force) {
  if (TToskelConnectionSocket* c = connection()) c->flushMessages(force);
}

void TerminalMessageHook::flushMessages(bool) {
  tCriticalSectionLock g(lock_);
  if (TToskelConnectionSocket* c = connection()) c->flushMessages(false);
}

void TerminalMessageHook::disconnect() {
  tCriticalSectionLock g(lock_);
  TerminalThread* t = thread_;
  if (t == nullptr) return;
  thread_ = nullptr;
  if (t->started()) {
    t->DoKill();
    return;
  }
  // A thread that never ran holds its share of the hook until now.
  t->forgetHook();
  delete t;
  release();
}

void TerminalMessageHook::nullifyThread() {
  tCriticalSectionLock g(lock_);
  thread_ = nullptr;
}

void TerminalMessageHook::printMessageStack() {
  tCriticalSectionLock g(lock_);
  if (TToskelConnectionSocket* c = connection()) c->printMessageStack();
}

TReceiveMessage* TerminalMessageHook::popMessageStack() {
  tCriticalSectionLock g(lock_);
  TToskelConnectionSocket* c = connection();
  return c != nullptr ? c->popMessageStack() : nullptr;
}

TReceiveMessage* TerminalMessageHook::popMessageStack(uint16_t handle, uint16_t code) {
  tCriticalSectionLock g(lock_);
  TToskelConnectionSocket* c = connection();
  return c != nullptr ? c->popMessageStack(handle, code) : nullptr;
}

void TerminalMessageHook::setCharset(const std::string& charset) {
  tCriticalSectionLock g(lock_);
  if (TToskelConnectionSocket* c = connection()) c->writer()->setCharset(charset);
}

void TerminalMessageHook::setProgLanguage(int32_t language) {
  tCriticalSectionLock g(lock_);
  if (TToskelConnectionSocket* c = connection()) c->writer()->language = language == 2;
}

std::vector<int32_t>::iterator TerminalMessageHook::findFileHandle(int32_t handle) {
  return std::find(fileHandles.begin(), fileHandles.end(), handle);
}

bool TerminalMessageHook::hasFileHandle(int32_t handle) { return findFileHandle(handle) != fileHandles.end(); }

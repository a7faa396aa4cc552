// The root hook of one terminal (component handle 1): every server message
// of the terminal passes its exec, every browser message its send and every
// browser answer its respond. It owns the terminal's thread share and the
// component hooks, and gives every hook the terminal-wide operations: finding
// a hook by handle, writing to the browser now or with the next batch,
// sending to the application server, answering a waiting server message.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/font_metrics_cache.h"
#include "lib/hooks/resource_manager.h"
#include "lib/hook_web.h"
#include "lib/hooks/service_hook.h"
#include "lib_base/critsec.h"
#include "lib_base/tbinarybuffer.h"

class ComponentFactoryHook;
class LibCrypto;
class MESSAGE_MS_SYSREFRESH;
class MessageWriter;
class TerminalStoreAccess;
struct TBinaryBuffer;
class TMessage;
class TObjectHook;
class TReceiveMessage;
class TSendMessage;
class TToskelConnectionSocket;
class TWindowHook;
class TerminalThread;
class TerminalThreadEnd;
class TFileManagerHook;
class Tessaro_Terminal;

// The handle of the terminal component itself in the server's messages.
constexpr uint16_t kTerminalHandle = 1;

class TerminalMessageHook : public TMessageHookWeb {
 public:
  // Makes the terminal thread and, unless startThread is false (tests),
  // starts it towards the server.
  TerminalMessageHook(Tessaro_Terminal* terminal, const std::string& id, const std::string& program,
                      const std::string& environment, const std::string& communication, int32_t screenHeight,
                      int32_t screenWidth, int32_t viewportHeight, int32_t viewportWidth, int32_t scrollbarSize,
                      const std::string& serverAddress, int32_t serverPort, const std::string& endpointAddress,
                      bool endpointBroker, bool startThread = true);
  ~TerminalMessageHook() override;

  // Server to browser (terminal thread): 1 forwards, 0 handled here.
  int exec(TReceiveMessage* msg) override;
  int sendToAgent(TReceiveMessage* msg) override;
  // The component hook registered for a handle, or null; keeps the last hit.
  TObjectHook* find_hook(uint16_t handle);
  // Every window that was maximized fills the area it has now (after the
  // browser reported a new viewport); under the hook's lock.
  void remaximizeWindows();

  // Browser to server (the engine thread of the browser's message): 1 when
  // the message was queued for the server (the connection owns it then), 0
  // when it was not (the caller keeps it).
  int send(TSendMessage* msg);
  int before_send(TSendMessage* msg);
  // After the connection wrote the message: the force flag of the next flush.
  int after_send(TSendMessage* msg);
  // The browser answered a waiting server message.
  void respond(TReceiveMessage* msg);
  int before_respond(TReceiveMessage* msg);
  bool agentExec(TReceiveMessage* msg);

  // Terminal-wide services of the hooks.
  void sendResponse(MessageWriter* writer, TSendMessage* reply);
  void sendToBrowser(TMessage* msg);
  void appendToBrowser(TMessage* msg, bool trace);
  void sendToAppServer(TSendMessage* msg);
  void respondToAppServer(TReceiveMessage* msg);
  void postFlushMessageReturn(TSendMessage* msg);
  void flush(bool force);
  void flushMessages(bool);
  // Stops the thread (stop flag, status 6, connection closed); the hook then
  // has no thread.
  void disconnect();
  // The thread lets go of the hook (it ends, or it is deleted).
  void nullifyThread();
  void printMessageStack();
  TReceiveMessage* popMessageStack();
  TReceiveMessage* popMessageStack(uint16_t handle, uint16_t code);
  void setCharset(const std::string& charset);
  void setProgLanguage(int32_t language);
  std::vector<int32_t>::iterator findFileHandle(int32_t handle);
  bool hasFileHandle(int32_t handle);

  // The terminal thread, or null once it let go or was disconnected. Under the
  // hook's lock it stays valid; outside, pin it first.
  TerminalThread* getThread();
  // Told when the thread's object is gone (also after disconnect).
  std::shared_ptr<TerminalThreadEnd> threadEnd();
  Tessaro_Terminal* getTerminal() const { return terminal_.load(std::memory_order_acquire); }
  // The terminal is going away: nothing reaches it from now on.
  void detachTerminal();

  // The hook's lock: taken before the connection's lock, it keeps the
  // component tree and the thread pointer to one thread at a time.
  tCriticalSection& lock() { return lock_; }

  // The terminal's resource store: its user directory, image cache and open
  // files. Made first and deleted first.
  std::unique_ptr<ResourceManager> resources;
  // Service hook: the program's files, inside its user directory.
  std::unique_ptr<TFileManagerHook> fileManager;

  // Component hooks: made without a parent (deleted with this hook), and
  // every live one by handle. Filled by the component factory; a hook
  // leaves them when it is deleted. The windows by handle, not owned.
  std::vector<TObjectHook*> topLevelHooks;
  std::map<uint16_t, TObjectHook*> handleMap;
  std::map<uint16_t, TWindowHook*> windowMap;
  TObjectHook* lastFound = nullptr;
  ComponentFactoryHook* factory = nullptr;  // owned
  int32_t viewportHeight = 0;
  int32_t viewportWidth = 0;
  // The width of the browser's scroll bar, from its connect command.
  int32_t scrollbarSize = 0;
  std::string programName;
  uint8_t vtdebug = 0;
  std::vector<int32_t> fileHandles;
  std::string endpointAddress;
  uint8_t endpointBroker = 0;
  // The service hooks, owned, in the order exec asks them (ServiceSlot).
  TServiceHook* serviceHooks[ServiceSlotCount] = {};

  // ---- Local answers (terminal_hook_local.cpp) ----
  // The handle-1 handler of MS_SYSREFRESH, which component hooks hand on.
  int exec(MESSAGE_MS_SYSREFRESH* msg);
  // The font key: name, ",", size and unit, then bold, italic and underline
  // as "true" or "false", comma-separated.
  static std::string fontKey(const char* name, int32_t size, const char* unit, bool bold, bool italic,
                             bool underline);
  // The font-metric caches keep the first value stored under a key, up to
  // their bound (FontMetricsCache).
  void setFontWidths(const std::string& key, const TBinaryBuffer& widths) { fonts_.setWidths(key, widths); }
  bool getFontWidths(const std::string& key, TBinaryBuffer* widths) { return fonts_.getWidths(key, widths); }
  void setFontHeight(const std::string& key, int32_t height) { fonts_.setHeight(key, height); }
  bool getFontHeight(const std::string& key, int32_t* height) { return fonts_.getHeight(key, height); }
  // The program has ended: its font metrics go.
  void dropFontMetrics() { fonts_.close(); }
  // The terminal's payload crypto, null before the first key exchange.
  LibCrypto* getCrypto() const { return crypto_.load(std::memory_order_acquire); }
  // A protected value from the server, decrypted in place, and one for the
  // server, encrypted in place; a value that does not pass stays as it was,
  // with a log line. Without a key exchange both leave the value alone.
  void decryptProtectedValue(TBinaryBuffer& value);
  void encryptProtectedValue(TBinaryBuffer& value);
  // The build text of MS_GETORVELLEBUILD for a compiler date ("Sep 26 2025").
  static std::string buildText(const char* compilerDate);

  // The theme the server set last; the store prefers images of it.
  std::string theme;
  // The terminal's resource store as the local answers use it (not owned).
  TerminalStoreAccess* store = nullptr;
  // What store points at once the resource store is made.
  std::unique_ptr<TerminalStoreAccess> storeLink;

 private:
  // The thread's connection under the hook's lock, or null.
  TToskelConnectionSocket* connection();
  void forgetThread(TerminalThread* t);
  int execTerminal(TReceiveMessage* msg);
  // The handle-1 table: true with *result set when the code has a handler.
  bool execLocal(TReceiveMessage* msg, int* result);
  // MS_SRVMETHODCALL on handle 1: 0 for a method served here.
  int methodCall(TSendMessage* msg);
  void afterSendLocal(TSendMessage* msg);
  int beforeRespondLocal(TReceiveMessage* msg);
  int exchangeKeys(TReceiveMessage* msg);
  void cacheFontPixSizes(TSendMessage* call);

  std::atomic<LibCrypto*> crypto_{nullptr};
  // Filled from the browser's thread and read from the terminal thread.
  FontMetricsCache fonts_;
  // The first service hook that takes the message answers it; none: 1.
  int execServices(TReceiveMessage* msg);

  std::atomic<Tessaro_Terminal*> terminal_;
  TerminalThread* thread_ = nullptr;
  std::shared_ptr<TerminalThreadEnd> threadEnd_;
  tCriticalSection lock_;
};

// Holds a hook's lock for a scope; a null hook holds nothing.
class TerminalHookLock {
 public:
  explicit TerminalHookLock(TerminalMessageHook* hook) : hook_(hook) {
    if (hook_ != nullptr) hook_->lock().Enter();
  }
  ~TerminalHookLock() {
    if (hook_ != nullptr) hook_->lock().Exit();
  }
  TerminalHookLock(const TerminalHookLock&) = delete;
  TerminalHookLock& operator=(const TerminalHookLock&) = delete;

 private:
  TerminalMessageHook* hook_;
};

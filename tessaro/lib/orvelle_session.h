// The gateway's browser session: the terminals a browser tab runs, keyed by
// the browser's "thread" id, the release of acknowledged responses, the raw
// pass-through WebSocket, and the responses and error reports the terminals
// send back to the browser.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context_message.h"
#include "core/orhs_session.h"
#include "lib/gateway_settings.h"
#include "lib/terminal_session.h"

class BufferWriter;
class JSON_Writer;
class MessageWriter;
class Orvelle_Session;
class TMessage;
class TSendMessage;
class Tessaro_Terminal;
class PassthroughRelay;
class TerminalThread;

namespace Tessaro {
class BrowserConnection;
class BrowserConnections;
class Context_Manager_t;
class HTTP_Status_t;
class JSON_Session_Manager;
}  // namespace Tessaro

// Runs work(0) .. work(count - 1) side by side, up to kSideBySideThreads at
// once (the calling thread is one of them; fewer when no thread can be
// made); returns when all are done.
constexpr size_t kSideBySideThreads = 64;
void runSideBySide(size_t count, const std::function<void(size_t)>& work);

// Holds one terminal of a session in use for the guard's lifetime: while any
// guard holds it, the session keeps it in its map and a disconnect waits.
// `terminal` is null when the session has no terminal under that id.
class TESSARO_TERMINAL_TO_USE {
 public:
  TESSARO_TERMINAL_TO_USE(Orvelle_Session* session, const std::string& threadId);
  ~TESSARO_TERMINAL_TO_USE();
  TESSARO_TERMINAL_TO_USE(const TESSARO_TERMINAL_TO_USE&) = delete;
  TESSARO_TERMINAL_TO_USE& operator=(const TESSARO_TERMINAL_TO_USE&) = delete;

  Tessaro_Terminal* terminal = nullptr;

 private:
  Orvelle_Session* session_;
};

class Orvelle_Session : public Tessaro::ORHS_Session_JSON, public TerminalSession {
 public:
  // The framework's type name of gateway sessions.
  static constexpr const char* kSessionType = "OrvelleHTML";

  // connections: where the session writes its responses; null takes the
  // context manager, which then must be one.
  Orvelle_Session(Tessaro::Context_Manager_t* contextManager, Tessaro::JSON_Session_Manager* sessionManager,
                  uint64_t contextId, const char* kind, uint64_t sessionTimeout, const char* appServerAddress,
                  int32_t appServerPort, Tessaro::HTTP_Status_t* statusTable, void* tlsSession,
                  Tessaro::BrowserConnections* connections = nullptr,
                  const GatewaySettings& settings = GatewaySettings());
  ~Orvelle_Session() override;

  // The framework's close; a prepared session kept for reuse also ends its
  // terminals then, instead of leaving them running until it is taken again.
  bool close(bool force) override;
  // Makes a prepared session new for the connection that takes it up.
  void reuse(uint64_t contextId, void* tlsSession);

  // Acknowledgements and resends.
  void onContextReadAck(uint64_t contextId, ContextMessageExec* command) override;
  void onContextReadAck(uint64_t contextId, const std::string& responseId) override;
  void onContextReadAck(uint64_t contextId) override;
  void recoverLastMessage() override;

  void onStop(bool byGarbageCollector) override;
  void writePollingNotification(Tessaro::BrowserConnection* c) override;
  // Runs one execute command: connect, send, respond, disconnect.
  void onReadBrowser(Tessaro::ContextMessage* command) override;
  void onReadBrowserError(const char* text, size_t size) override;
  void onOpenedBy(const std::string& clientIP, const std::string& publicIP, const std::string& client) override;
  void onConnectPassthrough(uint64_t contextId) override;
  void onConnectWebsocket(uint64_t contextId) override;
  void onReadWebSocket(const unsigned char* bytes, size_t size) override;
  void onWritePassthrough() override;
  bool passthroughFull() override;
  bool takesPassthroughSocket() override;
  std::string passthroughRefused() override;
  bool onHandOverPassthrough(Tessaro::PassthroughHandOver& hand) override;
  void onWriteBrowser(const unsigned char*, size_t) override {}
  void onWriteBrowserError(const char*, size_t) override {}

  // The framework's own application-server connection, which the gateway
  // never opens (its terminals connect by themselves).
  void onConnectAppServer() override {}
  void onConnectAppServerSocketError(const char*, size_t) override {}
  void onConnectAppServerError(const char*, size_t) override {}
  void onReadAppServer(const unsigned char*, size_t) override {}
  void onReadAppServerError(const char* text, size_t size) override;
  void onWriteAppServer(const unsigned char*, size_t) override {}
  void onWriteAppServerError(const unsigned char* bytes, size_t size, const char* text, size_t textSize) override;
  void onDisconnectAppServer() override;
  void onAppServerContextQuitWithError(const char* text, size_t size) override;
  virtual void onBrowserQuitWithError(const char* text, size_t size);
  virtual void onReadPassthrough(const unsigned char* bytes, size_t size);

  // Terminals. The pointers returned by getTerminal are only safe to use
  // under a TESSARO_TERMINAL_TO_USE guard.
  Tessaro_Terminal* getTerminal(const std::string& threadId);
  // Takes the terminal out of the map unless it is in use (then null; the
  // disconnect is carried out once the last guard lets it go).
  Tessaro_Terminal* popTerminal(const std::string& threadId);
  int connect(ContextMessageExecConnect* command);
  // Why a connect is refused, by its values or by the bounds on programs,
  // before any program is made: the text its
  // browser is shown and the line the log gets (the check that failed names
  // the fault counted per client; once, when set, is the flag that lets the
  // line be written only the first time).
  struct ConnectRefusal {
    std::string browserText;
    const char* fault = "";
    std::string logLine;
    std::atomic<bool>* once = nullptr;
  };
  // The connect's values (server port, server, cache folders) checked in
  // turn: the first refusal, or none.
  std::optional<ConnectRefusal> connectRefusal(const ContextMessageExecConnect& command);
  // Under terminalLock_: the program's place within the session's, the
  // client's and the host's bounds into *place, or the refusal.
  std::optional<ConnectRefusal> programRefusal(const ContextMessageExecConnect& command, const std::string& client,
                                               std::shared_ptr<void>* place);
  // A place within the client's and the host's program bounds into *place
  // (a connect's program or a pass-through relay), or the refusal.
  std::optional<ConnectRefusal> placeRefusal(const std::string& client, std::shared_ptr<void>* place);
  void sendMessage(ContextMessageExecSend* command);
  void respondMessage(ContextMessageExecRespond* command);
  void disconnect(const std::string& threadId);
  void disconnect(ContextMessageExecDisconnect* command);
  // Ends every terminal; their seconds to answer run side by side.
  void disconnectAll();
  // The first half of disconnectAll (Tessaro_Terminal::releaseWaits for
  // each terminal): what ends many sessions calls it for all of them first.
  void releaseAllWaits();
  size_t terminalCount();

  // Read by a terminal while it logs in.
  std::string getClientIP() override;
  std::string getPublicIP() override;
  std::string uuid() const override { return getUuid(); }
  // Values of the client's TLS certificate ("ECPF"); set for each new connection before any terminal.
  const std::map<std::string, std::string>& getClientCertValues() const override { return certValues_; }
  // What the session's terminals are made with.
  const GatewaySettings& settings() const override { return settings_; }
  std::shared_ptr<TerminalSessionLink> link() override { return link_; }

  // Where newTerminal gets its terminals while a factory is set (null: the
  // real terminal); lets tests of the running module run without an
  // application server.
  using TerminalFactory = Tessaro_Terminal* (*)(Orvelle_Session* session, ContextMessageExecConnect* command,
                                                const std::string& threadId);
  static void setTerminalFactory(TerminalFactory factory);

  // Set once the last terminal has been disconnected.
  void setFinished();
  bool terminalsFinished() const { return terminalsFinished_; }

  // Responses and reports to the browser, from terminal and engine threads.
  // The writer and the reply stay the caller's.
  void sendResponse(MessageWriter* writer, TSendMessage* reply, const std::string& threadId) override;
  void sendResponse(BufferWriter* writer, TSendMessage* reply, const std::string& threadId);
  void sendResponse(JSON_Writer* writer, TSendMessage* reply, const std::string& threadId);
  // One message as a response of its own; the caller keeps the message.
  void sendResponse(TMessage* message, const std::string& threadId) override;
  // Null texts count as empty.
  void postErrortoBrowser(const char* text, const char* sourceFile, unsigned int line, const char* function,
                          const std::string& threadId) override;
  void sendConnErrorToBrowser(char code, const std::string& threadId) override;
  bool browserAway() const override { return JSON_Session::browserAway(); }
  void sendRemoteErrorToBrowser(const std::string& text, const std::string& threadId) override;

 protected:
  // Makes the terminal for a connect; tests put a double in its place.
  virtual Tessaro_Terminal* newTerminal(ContextMessageExecConnect* command, const std::string& threadId);
  // 1 when the browser link is a WebSocket (binary responses), 0 for JSON polling.
  virtual int linkType() const;
  // Whether "message" of a JSON response goes out as Base64 text.
  virtual bool obfuscateProtocol() const;
  // "MaxQueuedBytesPerSession"; beyond it every program of the session is
  // told so and ended.
  uint64_t waitingBound() const override;
  void onWaitingBeyondBound(uint64_t bytes) override;
  // "MaxQueuedBytesPerClient": this was the largest session of a client
  // whose sessions together had too much waiting; ended the same way.
  void onClientWaitingBeyondBound(uint64_t clientBytes) override;
  // Logs the bound passed (the session's own or its client's), tells each
  // program's thread and ends them all.
  void endProgramsForWaiting(uint64_t bytes, bool ofClient);

 private:
  friend class TESSARO_TERMINAL_TO_USE;

  // One terminal with the number of guards that hold it.
  struct Slot {
    Tessaro_Terminal* terminal = nullptr;
    int uses = 0;
    bool disconnectWhenFree = false;
  };

  Tessaro_Terminal* acquire(const std::string& threadId);
  std::vector<std::string> terminalIds();
  void release(Tessaro_Terminal* terminal);
  // Ends and deletes a terminal that is out of the map, without waiting for
  // its program's end (Tessaro_Terminal::finish).
  void finishTerminal(Tessaro_Terminal* terminal);
  void afterRemoval(uint64_t life);
  // Hands every terminal to the reaper (one in use once it is free).
  void retireAllTerminals();
  // Disconnects every terminal on the reaper, as the browser's disconnects
  // would: the last one to go finishes the session.
  void endAllPrograms();
  void startReaper();
  void reaperLoop();

  const GatewaySettings settings_;
  std::atomic<bool> terminalsFinished_{false};
  std::map<std::string, Slot> terminals_;
  // Terminals replaced by a second connect while in use.
  std::vector<Slot> retired_;
  // A connect beyond "MaxProgramsPerSession" was logged (once per session).
  std::atomic<bool> programBoundLogged_{false};
  // The configured server, or one that "AllowedServers" lists.
  bool serverAllowed(const std::string& host, int32_t port) const;
  // A connect to a server outside "AllowedServers" was logged (once per session).
  std::atomic<bool> serverRefusalLogged_{false};
  uint64_t openingContextId_;
  std::mutex ipLock_;
  std::string clientIP_ = "127.0.0.1";
  std::string publicIP_;
  // The client the bounds count the session's programs for (clientAddress
  // of its opening connection, kept as that connection opened the session:
  // the connection itself may be gone by the time a program connects).
  std::string client_;
  // The pass-through thread until it starts (it then owns itself), and the
  // relay it runs, which the session keeps for as long as it needs it.
  void stopPassthrough();
  // Starts the relay's thread, under passthroughLock_; a thread that could
  // not start is returned for the caller to free.
  TerminalThread* startRelay();
  std::mutex passthroughLock_;
  TerminalThread* passthrough_ = nullptr;
  std::shared_ptr<PassthroughRelay> relay_;
  // Why the last relay asked for was refused; empty when it was not.
  std::string passthroughRefusal_;
  std::recursive_mutex terminalLock_;
  std::mutex ackLock_;
  std::string lastAckId_;
  std::map<std::string, std::string> certValues_;
  std::shared_ptr<TerminalSessionLink> link_;

  // Disconnects that waited for a terminal to be free run here, never on the
  // thread that let the terminal go (which may be the terminal's own).
  std::mutex reaperLock_;
  std::condition_variable reaperWake_;
  // A terminal to end; one that left the map by a disconnect may finish the
  // session, unless the session was taken up again in the meantime. No
  // terminal: answer the waits of every terminal.
  struct Reap {
    Tessaro_Terminal* terminal;
    bool fromMap;
    uint64_t life;
  };
  std::vector<Reap> reaperQueue_;
  // Queues work for the reaper and wakes it (started when it is not running).
  void handToReaper(const std::vector<Reap>& reaps);
  uint64_t life_ = 0;  // under the terminal lock; counts reuses
  bool reaperStop_ = false;
  bool reaperRunning_ = false;  // under reaperLock_
  std::thread reaper_;
};

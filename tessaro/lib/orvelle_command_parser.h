// The browser's commands in their two forms, turned into command objects: the
// JSON form (an HTTP body or a WebSocket text frame) and the binary form (a
// WebSocket binary frame). The parser stands apart from the connection so
// that it can be driven without sockets: what it needs of the session side
// (the terminal a send or respond addresses, a repeated acknowledgement, the
// framework log) it asks of its host.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/context_message.h"

class BufferReader;
class TReceiveMessage;

class Orvelle_CommandParser {
 public:
  // What a send or a respond reads through: the terminal its thread id names.
  class Terminal {
   public:
    virtual ~Terminal() = default;
    // The code page of the program's texts.
    virtual std::string charset() const = 0;
    // True while the program's language is 2.
    virtual bool language2() const = 0;
    // Removes and returns the newest message waiting for the browser with
    // that component handle and code, or null.
    virtual TReceiveMessage* takeWaiting(uint16_t comp, uint16_t code) = 0;
  };

  class Host {
   public:
    virtual ~Host() = default;
    // False when no session has that id (use is not called). Otherwise use
    // runs once with the session's terminal of that thread id, held in use
    // for the call, or with null when the session has no such terminal.
    virtual bool useTerminal(const std::string& session, const std::string& thread,
                             const std::function<void(Terminal*)>& use) = 0;
    // Acknowledges a command again (a repeated binary send or respond).
    virtual bool writeAck(ContextMessageExec* command) = 0;
    // A line for the framework log (error level).
    virtual void logError(const std::string& text) = 0;
  };

  explicit Orvelle_CommandParser(Host* host) : host_(host) {}

  // The most session ids a start may name. A browser holds one per open
  // program page of this host, a handful at most; 64 leaves room for a user
  // with many tabs, while keeping what one frame can make the session
  // manager look up small.
  static constexpr int32_t kMaxKnownSessions = 64;

  // The most items (arrays, objects, members, elements) a JSON command may
  // hold, and how deep its arrays and objects may nest; beyond either it is
  // refused before it is parsed. A parse costs some 80 bytes an item however
  // short the item ("0," is two bytes), so this keeps a command's tree near
  // 20 MB whatever its size. The longest commands the browser sends carry a
  // list of a quarter of a million entries at most (a byte list travels as
  // one number a byte: a font's widths for every character of the basic
  // plane, a protected value; a program's start parameters). The deepest nest
  // five (the command, its message, a list, a variant, its value). An
  // obfuscated message counts with the command that carries it.
  static constexpr size_t kMaxCommandItems = size_t{1} << 18;
  static constexpr int kMaxCommandDepth = 32;

  // "message" travels as the Base64 text of its JSON ("obfuscate_protocol").
  void setObfuscated(bool on) { obfuscated_ = on; }
  bool obfuscated() const { return obfuscated_; }

  // A new command the caller owns, or null (the reason is printed or logged).
  Tessaro::ContextMessage* parseText(const char* data, size_t size);
  Tessaro::ContextMessage* parseBinary(const char* data, size_t size);

  // Whether the last parse refused its input as malformed (text that is not
  // JSON, more items or deeper nesting than a command may have, too many
  // known sessions, counts past the frame, an unknown action or kind, an
  // identifier holding a NUL): the browser is told, unlike for a
  // command that is merely not taken.
  bool refused() const { return refused_; }

  // About the bytes the last JSON parse held at once (its text aside): the
  // tree, an obfuscated message's text and tree. The caller may ask for the
  // heap's free pages back after a large one.
  size_t lastParseBytes() const { return parseBytes_; }

  // The promise or id of the last binary send or respond taken in.
  const std::string& lastReceivedId() const { return last_.id; }
  // Forgets the last command taken in: a pooled connection's next browser
  // starts clean.
  void reset() { last_ = Received(); }

  // The acknowledgement frame of a command: status 92, "ACK", kind 3, the
  // thread id, then the promise of a send, the id of a respond, else empty.
  static std::string ackFrame(const ContextMessageExec& command);

 private:
  Tessaro::ContextMessage* parseContextMessageStartText(cJSON* root);
  Tessaro::ContextMessage* parseContextMessageExecuteText(cJSON* root);
  Tessaro::ContextMessage* parseContextMessageExecuteConnectText(cJSON* root);
  Tessaro::ContextMessage* parseContextMessageExecuteSendText(cJSON* root);
  Tessaro::ContextMessage* parseContextMessageExecuteRespondText(cJSON* root);
  Tessaro::ContextMessage* parseContextMessageExecuteBeforeUnloadText(cJSON* root);
  Tessaro::ContextMessage* parseContextMessageExecuteDisconnectText(cJSON* root);
  Tessaro::ContextMessage* parseContextMessageStopText(cJSON* root);
  Tessaro::ContextMessage* parseContextMessagePollingText(cJSON* root);

  Tessaro::ContextMessage* parseContextMessageStartBinary(BufferReader& reader);
  Tessaro::ContextMessage* parseContextMessageExecuteBinary(BufferReader& reader);
  Tessaro::ContextMessage* parseContextMessageExecuteConnectBinary(BufferReader& reader);
  Tessaro::ContextMessage* parseContextMessageExecuteSendBinary(BufferReader& reader);
  Tessaro::ContextMessage* parseContextMessageExecuteRespondBinary(BufferReader& reader);
  Tessaro::ContextMessage* parseContextMessageExecuteAckBinary(BufferReader& reader);
  Tessaro::ContextMessage* parseContextMessagePollingBinary(BufferReader& reader);

  // A repeated promise or id: acknowledged again and dropped. Only the
  // command taken just before, and only when it came from the same browser
  // session and terminal, counts: another browser numbers its promises from
  // "p1" too. An empty id names nothing and is never taken for a repeat.
  bool isDuplicate(const ContextMessageExec& command, const std::string& id) const {
    return !id.empty() && id == last_.id && command.session == last_.session && command.terminal == last_.terminal;
  }
  void received(const ContextMessageExec& command, const std::string& id) {
    last_.session = command.session;
    last_.terminal = command.terminal;
    last_.id = id;
  }
  // A binary command whose counts or lengths run past its frame: logged, no command.
  void refuseOverrun(const char* what, size_t frameSize);
  // A command with an identifier or a text that holds a NUL character.
  void refuseNul(const char* what);
  // A JSON command (or its obfuscated message) beyond kMaxCommandItems or
  // kMaxCommandDepth.
  void refuseShape();
  // The head of a binary send or respond, read (its id the promise or the
  // request id): false when it ran past its frame, or when it repeats the
  // last id and was acknowledged again; then it goes no further.
  bool admitBinary(const BufferReader& reader, ContextMessageExec& command, const std::string& id, const char* what,
                   const char* where);

  // The last binary send or respond taken in.
  struct Received {
    std::string session;
    std::string terminal;
    std::string id;
  };

  Host* host_;
  bool obfuscated_ = false;
  Received last_;
  size_t frameSize_ = 0;
  size_t parseBytes_ = 0;
  // Items the command's obfuscated message may still hold.
  size_t itemsLeft_ = kMaxCommandItems;
  bool refused_ = false;
  // An identifier of the binary command being read held a NUL character.
  bool cutIds_ = false;
};

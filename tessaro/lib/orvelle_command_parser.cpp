#include "lib/orvelle_command_parser.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "lib/codec/buffer_reader.h"
#include "lib/codec/json_reader.h"
#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "lib_base/stringz.h"
#include "remote/logmessages.h"
#include "remote/message.h"
#include "utils/buffer.h"
#include "utils/client_log.h"
#include "utils/json.h"

using Tessaro::ContextMessage;

namespace {

// The binary form's own code page: texts of lists arrive as UTF-8.
constexpr const char* kBinaryCharset = "ISO-8859-1";

// The "message" member of a command: the object itself, or with obfuscation
// the object decoded from its Base64 text, owned here. Anything else (absent,
// not an object, not Base64 of a JSON object) reads as an empty object, so
// that every field inside it reads as missing. A decoded text beyond the
// items left to the command (or nested too deep) is not parsed: beyond().
class MessageObject {
 public:
  MessageObject(const cJSON* root, bool obfuscated, size_t itemsLeft, size_t* heldBytes) {
    if (obfuscated) {
      const cJSON* text = cJSON_GetObjectItem(root, "message");
      if (cJSON_IsString(text)) {
        owned_ = utils::json::get_obfuscated_object(root, "message", itemsLeft,
                                                    Orvelle_CommandParser::kMaxCommandDepth, &beyond_);
        // The decoded text went as the tree was made; both were held.
        if (owned_ != nullptr && heldBytes != nullptr) *heldBytes += 2 * utils::json::treeBytes(owned_);
      }
      if (owned_ != nullptr && cJSON_IsObject(owned_)) object_ = owned_;
    } else {
      cJSON* m = cJSON_GetObjectItem(root, "message");
      if (cJSON_IsObject(m)) object_ = m;
    }
    if (object_ == nullptr) {
      empty_ = cJSON_CreateObject();
      object_ = empty_;
    }
  }
  ~MessageObject() {
    cJSON_Delete(owned_);
    cJSON_Delete(empty_);
  }
  MessageObject(const MessageObject&) = delete;
  MessageObject& operator=(const MessageObject&) = delete;

  cJSON* get() const { return object_; }
  bool beyond() const { return beyond_; }

 private:
  cJSON* owned_ = nullptr;
  cJSON* empty_ = nullptr;
  cJSON* object_ = nullptr;
  bool beyond_ = false;
};

uint16_t code16(int v) { return static_cast<uint16_t>(v); }

// Runs read (a message filling its fields from the browser) and reports what
// it raised: the base library's assertion with its source, anything else with
// its text. False when the fields could not be read.
template <typename Read>
bool readFields(const char* what, uint16_t code, Read read) {
  const char* name = TLogMessages::getMsgString(code);
  // The same failure of a client's messages is logged once an interval.
  auto fault = [&] { return std::string(what) + " " + name; };
  try {
    read();
    return true;
  } catch (tAssertException* e) {
    utils::client_log::print(fault(), "\n\n%s (%s)\nMESSAGE: %s\nFILE: %s\nLINE: %u\n\n\n", what, name,
                             e->Message() != nullptr ? e->Message() : "", e->File() != nullptr ? e->File() : "",
                             e->Line());
    delete e;
  } catch (const std::exception& e) {
    utils::client_log::print(fault(), "\n\n%s (%s)\nMESSAGE: %s\n\n\n", what, name, e.what());
  } catch (...) {
    utils::client_log::print(fault(), "\n\n%s (%s)\nMESSAGE: unknown exception\n\n\n", what, name);
  }
  return false;
}

void readText(BufferReader& reader, std::string& out) { reader.read_stdstring(out); }

int32_t readU32(BufferReader& reader) {
  uint32_t v = 0;
  reader.read_uint(v);
  return static_cast<int32_t>(v);
}

uint16_t readU16(BufferReader& reader) {
  uint16_t v = 0;
  reader.read_msword(v);
  return v;
}

// A message's fields are read in its terminal's code page and language.
void readAs(BufferReader& reader, const Orvelle_CommandParser::Terminal& terminal) {
  reader.setCharset(terminal.charset());
  reader.language = terminal.language2();
}

void refuseTooManySessions(Orvelle_CommandParser::Host* host) {
  char line[120];
  std::snprintf(line, sizeof line, "Refusing start command: more than %d known sessions",
                static_cast<int>(Orvelle_CommandParser::kMaxKnownSessions));
  host->logError(line);
}

// --- field lists ----------------------------------------------------------------
// Each command's fields once, in the order the binary form carries them; the
// JSON form reads the same list by name. A field is required in JSON (a
// missing one raises), optional there (missing reads as empty, 0 or false), or
// carried by the binary form alone.
enum class Need { Required, Optional, BinaryOnly };

// Reads a list from a JSON object.
class JsonFields {
 public:
  explicit JsonFields(const cJSON* object) : object_(object) {}
  void text(const char* key, std::string& v, Need need = Need::Required) {
    if (need == Need::Required) v = utils::json::get_string(object_, key);
    if (need == Need::Optional) v = utils::json::opt_string(object_, key, "");
  }
  void number(const char* key, int32_t& v, Need need = Need::Required) {
    if (need == Need::Required) v = utils::json::get_int(object_, key);
    if (need == Need::Optional) v = utils::json::opt_int(object_, key, 0);
  }
  void flag(const char* key, bool& v, Need need = Need::Required) {
    if (need == Need::Required) v = utils::json::get_boolean(object_, key);
    if (need == Need::Optional) v = utils::json::opt_boolean(object_, key, false);
  }

 private:
  const cJSON* object_;
};

// Reads a list from a binary frame: texts with a 32-bit length, 32-bit
// numbers, one-byte flags.
class BinaryFields {
 public:
  BinaryFields(BufferReader& reader, bool& cutIds) : reader_(reader), cutIds_(cutIds) {}
  void text(const char* key, std::string& v, Need need = Need::Required) {
    const int32_t at = reader_.position();
    readText(reader_, v);
    // A text ends at its first zero byte; an identifier cut there would
    // name another one ("id\0more" is not "id").
    const auto taken = static_cast<size_t>(reader_.position() - at);
    if (taken > 4 + v.size() && (need == Need::BinaryOnly || isIdentifier(key))) cutIds_ = true;
  }
  void number(const char*, int32_t& v, Need = Need::Required) { v = readU32(reader_); }
  void flag(const char*, bool& v, Need = Need::Required) {
    unsigned char byte = 0;
    reader_.read_msbyte(byte);
    v = byte != 0;
  }

 private:
  static bool isIdentifier(const char* key) {
    return std::strcmp(key, "session") == 0 || std::strcmp(key, "thread") == 0 || std::strcmp(key, "promise") == 0;
  }
  BufferReader& reader_;
  bool& cutIds_;
};

// Whether a JSON text holds a NUL character inside a string, raw or escaped
// as \u0000: the parser would end the string there, and "id\0more" would
// name "id".
bool textHoldsNul(const char* data, size_t size) {
  static const char kEscaped[] = "\\u0000";
  const bool raw = std::memchr(data, 0, size) != nullptr;
  if (!raw && memmem(data, size, kEscaped, sizeof kEscaped - 1) == nullptr) return false;
  bool inString = false;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '\\') {
      if (i + 5 < size && std::memcmp(data + i + 1, "u0000", 5) == 0) return true;
      ++i;
    } else if (c == '"') {
      inString = false;
    } else if (c == '\0') {
      return true;
    }
  }
  return false;
}

// Polling and stop: the browser session.
template <class Fields>
void sessionFields(Fields& f, Tessaro::ContextMessage& c) {
  f.text("session", c.session);
}

// Every execute command: the browser session and the program's thread.
template <class Fields>
void addressFields(Fields& f, ContextMessageExec& c) {
  sessionFields(f, c);
  f.text("thread", c.terminal);
}

template <class Fields>
void sendFields(Fields& f, ContextMessageExecSend& c) {
  addressFields(f, c);
  f.text("promise", c.promise);
}

template <class Fields>
void respondFields(Fields& f, ContextMessageExecRespond& c) {
  addressFields(f, c);
  f.text("requestId", c.requestId, Need::BinaryOnly);
}

template <class Fields>
void ackFields(Fields& f, ContextMessageExecAck& c) {
  addressFields(f, c);
  f.text("responseId", c.responseId, Need::BinaryOnly);
}

// The connect settings: in JSON inside the command's "message", in the binary
// form straight after the address.
template <class Fields>
void connectFields(Fields& f, ContextMessageExecConnect& c) {
  f.text("charset", c.charset);
  f.text("program", c.program);
  f.text("environment", c.environment);
  f.text("communication", c.communication);
  f.text("serverAddress", c.serverAddress, Need::Optional);
  f.number("serverPort", c.serverPort, Need::Optional);
  f.text("username", c.username, Need::Optional);
  f.text("hostname", c.hostname, Need::Optional);
  f.number("agentPort", c.agentPort, Need::Optional);
  f.text("site", c.site, Need::Optional);
  f.text("endpointAddress", c.endpointAddress, Need::Optional);
  f.flag("endpointBroker", c.endpointBroker, Need::Optional);
  f.number("screenHeight", c.screenHeight);
  f.number("screenWidth", c.screenWidth);
  f.number("viewportHeight", c.viewportHeight);
  f.number("viewportWidth", c.viewportWidth);
  f.number("scrollbarSize", c.scrollbarSize);
}

}  // namespace

// --- JSON form ------------------------------------------------------------------

ContextMessage* Orvelle_CommandParser::parseText(const char* data, size_t size) {
  refused_ = false;
  parseBytes_ = 0;
  frameSize_ = size;
  if (data != nullptr && textHoldsNul(data, size)) {
    refuseNul("JSON");
    return nullptr;
  }
  // Seen before it is parsed: a text of many small items would make a tree
  // tens of times its size.
  const utils::json::Shape shape = utils::json::shapeOf(data, data != nullptr ? size : 0, kMaxCommandItems,
                                                        kMaxCommandDepth);
  if (!shape.within) {
    refuseShape();
    return nullptr;
  }
  itemsLeft_ = kMaxCommandItems - shape.items;
  const char* end = nullptr;
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(
      cJSON_ParseWithLengthOpts(data != nullptr ? data : "", data != nullptr ? size : 0, &end, 0), cJSON_Delete);
  if (root == nullptr) {
    // Not JSON (or nested deeper than the parser goes): refused, as the HTTP
    // form refuses a body without a command.
    refused_ = true;
    const size_t at = end != nullptr && data != nullptr && end >= data ? static_cast<size_t>(end - data) : 0;
    const int byte = at < size ? static_cast<unsigned char>(data[at]) : 0;
    char line[160];
    std::snprintf(line, sizeof line, "Error invalid JSON object: on char pos: %d (%d), original size: %d",
                  static_cast<int>(at), byte, static_cast<int>(size));
    host_->logError(line);
    return nullptr;
  }
  parseBytes_ = shape.items * sizeof(cJSON) + size;
  const cJSON* action = cJSON_GetObjectItem(root.get(), "action");
  if (action == nullptr) {
    utils::client_log::print("command without action", "[TESSARO] Error invalid JSON object: action not exist.\n");
    return nullptr;
  }
  if (!cJSON_IsString(action) || action->valuestring == nullptr) return nullptr;
  const std::string value = action->valuestring;
  if (value == "start") return parseContextMessageStartText(root.get());
  if (value == "execute") return parseContextMessageExecuteText(root.get());
  if (value == "stop") return parseContextMessageStopText(root.get());
  if (value == "polling") return parseContextMessagePollingText(root.get());
  return nullptr;
}

ContextMessage* Orvelle_CommandParser::parseContextMessageStartText(cJSON* root) {
  const cJSON* sessions = cJSON_GetObjectItem(root, "sessions");
  int32_t count = 0;
  if (cJSON_IsArray(sessions)) {
    for (const cJSON* e = sessions->child; e != nullptr && count <= kMaxKnownSessions; e = e->next) ++count;
  }
  if (count > kMaxKnownSessions) {
    refused_ = true;
    refuseTooManySessions(host_);
    return nullptr;
  }
  auto* command = new ContextMessageStart();
  if (cJSON_IsArray(sessions)) {
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, sessions) {
      // An entry that is not a text names no session: skipped.
      if (cJSON_IsString(entry) && entry->valuestring != nullptr) command->sessions.emplace_back(entry->valuestring);
    }
  }
  return command;
}

ContextMessage* Orvelle_CommandParser::parseContextMessageExecuteText(cJSON* root) {
  const std::string event = utils::json::opt_string(root, "event", "");
  if (event == "connect") return parseContextMessageExecuteConnectText(root);
  if (event == "send") return parseContextMessageExecuteSendText(root);
  if (event == "respond") return parseContextMessageExecuteRespondText(root);
  if (event == "before-unload") return parseContextMessageExecuteBeforeUnloadText(root);
  if (event == "disconnect") return parseContextMessageExecuteDisconnectText(root);
  return nullptr;
}

ContextMessage* Orvelle_CommandParser::parseContextMessageExecuteConnectText(cJSON* root) {
  std::unique_ptr<ContextMessageExecConnect> command(new ContextMessageExecConnect());
  JsonFields address(root);
  addressFields(address, *command);
  MessageObject message(root, obfuscated_, itemsLeft_, &parseBytes_);
  if (message.beyond()) {
    refuseShape();
    return nullptr;
  }
  JsonFields settings(message.get());
  connectFields(settings, *command);
  return command.release();
}

ContextMessage* Orvelle_CommandParser::parseContextMessageExecuteSendText(cJSON* root) {
  using namespace utils::json;
  std::unique_ptr<ContextMessageExecSend> command(new ContextMessageExecSend());
  JsonFields fields(root);
  sendFields(fields, *command);
  MessageObject message(root, obfuscated_, itemsLeft_, &parseBytes_);
  if (message.beyond()) {
    refuseShape();
    return nullptr;
  }
  bool keep = true;
  const bool found = host_->useTerminal(command->session, command->terminal, [&](Terminal* terminal) {
    const uint16_t comp = code16(get_int(message.get(), "comp"));
    const uint16_t code = code16(get_int(message.get(), "type"));
    if (terminal == nullptr) {
      utils::client_log::print("send without terminal", "Tessaro_Terminal not found. Ignoring Send message %s\n",
                               TLogMessages::getMsgString(code));
      keep = false;
      return;
    }
    std::unique_ptr<TSendMessage> created(TSendMessage::CreateMessage(comp, code));
    if (created == nullptr) return;
    const bool read = readFields("ERROR ON CREATE_SENDMESSAGE", code, [&] {
      JSON_Reader reader(message.get(), terminal->charset(), terminal->language2());
      created->read_json(&reader);
    });
    if (!read) {
      keep = false;
      return;
    }
    command->message = std::move(created);
  });
  // An unknown session is answered by the connection: the command goes on without a message.
  if (!found) return command.release();
  return keep ? command.release() : nullptr;
}

ContextMessage* Orvelle_CommandParser::parseContextMessageExecuteRespondText(cJSON* root) {
  using namespace utils::json;
  std::unique_ptr<ContextMessageExecRespond> command(new ContextMessageExecRespond());
  JsonFields fields(root);
  respondFields(fields, *command);
  MessageObject message(root, obfuscated_, itemsLeft_, &parseBytes_);
  if (message.beyond()) {
    refuseShape();
    return nullptr;
  }
  bool keep = false;
  const bool found = host_->useTerminal(command->session, command->terminal, [&](Terminal* terminal) {
    if (terminal == nullptr) {
      utils::client_log::print("respond without terminal", "Tessaro_Terminal not found. Ignoring respond message\n");
      return;
    }
    const uint16_t comp = code16(get_int(message.get(), "comp"));
    const uint16_t code = code16(get_int(message.get(), "type"));
    // The newest waiting message of that component and code; the others stay
    // where they are.
    TReceiveMessage* waiting = terminal->takeWaiting(comp, code);
    if (waiting == nullptr) {
      if (utils::client_log::admitted("respond to no waiting message")) {
        msprintf("[ERROR] parseContextMessageExecuteRespondText - message stack is not the same received!\n");
        msprintf("[ERROR]  - Received message: %s - %d\n", TLogMessages::getMsgString(code), comp);
      }
      return;
    }
    keep = readFields("ERROR ON FILL_RECEIVEMESSAGE", code, [&] {
      JSON_Reader reader(message.get(), terminal->charset(), terminal->language2());
      waiting->read_json(&reader);
    });
    if (keep) command->pending = waiting;
  });
  if (!found) return command.release();
  return keep ? command.release() : nullptr;
}

ContextMessage* Orvelle_CommandParser::parseContextMessageExecuteBeforeUnloadText(cJSON* root) {
  std::unique_ptr<ContextMessageExecBeforeUnload> command(new ContextMessageExecBeforeUnload());
  JsonFields fields(root);
  addressFields(fields, *command);
  return command.release();
}

ContextMessage* Orvelle_CommandParser::parseContextMessageExecuteDisconnectText(cJSON* root) {
  std::unique_ptr<ContextMessageExecDisconnect> command(new ContextMessageExecDisconnect());
  JsonFields fields(root);
  addressFields(fields, *command);
  return command.release();
}

ContextMessage* Orvelle_CommandParser::parseContextMessageStopText(cJSON* root) {
  std::unique_ptr<ContextMessage> command(new ContextMessage(Tessaro::ContextActionStop));
  JsonFields fields(root);
  sessionFields(fields, *command);
  return command.release();
}

ContextMessage* Orvelle_CommandParser::parseContextMessagePollingText(cJSON* root) {
  std::unique_ptr<ContextMessage> command(new ContextMessage(Tessaro::ContextActionPolling));
  JsonFields fields(root);
  sessionFields(fields, *command);
  return command.release();
}

// --- binary form ----------------------------------------------------------------

ContextMessage* Orvelle_CommandParser::parseBinary(const char* data, size_t size) {
  refused_ = false;
  cutIds_ = false;
  // Frames are far below 4 GiB; a larger count would only be cut.
  const auto length = static_cast<unsigned int>(size > UINT_MAX ? UINT_MAX : size);
  BufferReader reader(data, data != nullptr ? length : 0);
  reader.setCharset(kBinaryCharset);
  frameSize_ = reader.length();
  unsigned char action = 0;
  reader.read_msbyte(action);
  ContextMessage* command = nullptr;
  switch (action) {
    case Tessaro::ContextActionStart:
      return parseContextMessageStartBinary(reader);
    case Tessaro::ContextActionExecute:
      command = parseContextMessageExecuteBinary(reader);
      break;
    case Tessaro::ContextActionStop:
      return nullptr;
    case Tessaro::ContextActionPolling:
      command = parseContextMessagePollingBinary(reader);
      break;
    default:
      utils::client_log::print("binary command of no action",
                               "Invalid ContextAction (%d) on parseContextMessageBinary!\n", action);
      refused_ = true;
      return nullptr;
  }
  // A send or a respond refuses itself where it reads its fields, so that
  // nothing of it is taken in; the other commands are refused here.
  if (command != nullptr && reader.overran()) {
    refuseOverrun(action == Tessaro::ContextActionPolling ? "polling" : "execute", frameSize_);
    delete command;
    return nullptr;
  }
  if (command != nullptr && cutIds_) {
    refuseNul(action == Tessaro::ContextActionPolling ? "polling" : "execute");
    delete command;
    return nullptr;
  }
  return command;
}

void Orvelle_CommandParser::refuseOverrun(const char* what, size_t frameSize) {
  refused_ = true;
  char line[160];
  std::snprintf(line, sizeof line,
                "Refusing binary %s command: a count or length runs past the end of its frame (%zu bytes)", what,
                frameSize);
  host_->logError(line);
}

void Orvelle_CommandParser::refuseShape() {
  refused_ = true;
  char line[160];
  std::snprintf(line, sizeof line, "Refusing JSON command: more than %zu items or nested deeper than %d (%zu bytes)",
                kMaxCommandItems, kMaxCommandDepth, frameSize_);
  host_->logError(line);
}

void Orvelle_CommandParser::refuseNul(const char* what) {
  refused_ = true;
  char line[120];
  std::snprintf(line, sizeof line, "Refusing %s command: an identifier holds a NUL character", what);
  host_->logError(line);
}

bool Orvelle_CommandParser::admitBinary(const BufferReader& reader, ContextMessageExec& command, const std::string& id,
                                        const char* what, const char* where) {
  if (reader.overran()) {
    refuseOverrun(what, frameSize_);
    return false;
  }
  if (cutIds_) {
    refuseNul(what);
    return false;
  }
  if (isDuplicate(command, id)) {
    utils::client_log::print(where, "%s - Received duplicate message. Ignoring... (%s)\n", where,
                             utils::client_log::quote(id).c_str());
    host_->writeAck(&command);
    return false;
  }
  return true;
}

ContextMessage* Orvelle_CommandParser::parseContextMessageStartBinary(BufferReader& reader) {
  // The list of texts, read here entry by entry rather than through a
  // tStringList, which walks from its head on every add and read. A missing
  // count is an empty list; a negative one names no entry.
  const int32_t count = readU32(reader);
  if (count > kMaxKnownSessions) {
    refused_ = true;
    refuseTooManySessions(host_);
    return nullptr;
  }
  std::unique_ptr<ContextMessageStart> command(new ContextMessageStart());
  tString text;
  for (int32_t i = 0; i < count; ++i) {
    // An entry that starts past the end, or is longer than what is left.
    uint32_t length = 0;
    const bool counted = reader.left() >= 4;
    if (counted) reader.read_uint(length, reader.position());
    if (!counted || length > reader.left() - 4) {
      refuseOverrun("start", frameSize_);
      return nullptr;
    }
    // A known session whose id holds a NUL character names none of them.
    std::string raw;
    reader.readString(&raw, length, reader.position() + 4);
    if (raw.size() < length) {
      refuseNul("start");
      return nullptr;
    }
    reader.read_tstring(text);
    command->sessions.emplace_back(text.c_str());
  }
  return command.release();
}

ContextMessage* Orvelle_CommandParser::parseContextMessageExecuteBinary(BufferReader& reader) {
  unsigned char kind = 0;
  reader.read_msbyte(kind);
  switch (kind) {
    case ContextMessageExec::Connect:
      return parseContextMessageExecuteConnectBinary(reader);
    case ContextMessageExec::Send:
      return parseContextMessageExecuteSendBinary(reader);
    case ContextMessageExec::Respond:
      return parseContextMessageExecuteRespondBinary(reader);
    case ContextMessageExec::Disconnect:
    case ContextMessageExec::BeforeUnload:
      return nullptr;
    case ContextMessageExec::Ack:
      return parseContextMessageExecuteAckBinary(reader);
    default:
      utils::client_log::print("binary execute of no kind",
                               "Invalid ContextExecution (%d) on parseContextMessageExecuteBinary\n", kind);
      refused_ = true;
      return nullptr;
  }
}

ContextMessage* Orvelle_CommandParser::parseContextMessageExecuteConnectBinary(BufferReader& reader) {
  auto* command = new ContextMessageExecConnect();
  BinaryFields fields(reader, cutIds_);
  addressFields(fields, *command);
  connectFields(fields, *command);
  return command;
}

ContextMessage* Orvelle_CommandParser::parseContextMessageExecuteSendBinary(BufferReader& reader) {
  std::unique_ptr<ContextMessageExecSend> command(new ContextMessageExecSend());
  BinaryFields fields(reader, cutIds_);
  sendFields(fields, *command);
  if (!admitBinary(reader, *command, command->promise, "send", "parseContextMessageExecuteSendBinary")) return nullptr;
  bool keep = true;
  host_->useTerminal(command->session, command->terminal, [&](Terminal* terminal) {
    const uint16_t comp = readU16(reader);
    const uint16_t code = readU16(reader);
    if (terminal == nullptr) {
      utils::client_log::print("send without terminal", "Tessaro_Terminal not found. Ignoring Send message %s\n",
                               TLogMessages::getMsgString(code));
      keep = false;
      return;
    }
    std::unique_ptr<TSendMessage> created(TSendMessage::CreateMessage(comp, code));
    if (created == nullptr) return;
    readAs(reader, *terminal);
    if (!readFields("ERROR ON CREATE_SENDMESSAGE", code, [&] { created->read_buffer(&reader); })) {
      keep = false;
      return;
    }
    if (reader.overran()) {
      refuseOverrun("send", frameSize_);
      keep = false;
      return;
    }
    command->message = std::move(created);
  });
  if (!keep) return nullptr;
  // Also for an unknown session or code: the command was taken in.
  received(*command, command->promise);
  return command.release();
}

ContextMessage* Orvelle_CommandParser::parseContextMessageExecuteRespondBinary(BufferReader& reader) {
  std::unique_ptr<ContextMessageExecRespond> command(new ContextMessageExecRespond());
  BinaryFields fields(reader, cutIds_);
  respondFields(fields, *command);
  if (!admitBinary(reader, *command, command->requestId, "respond", "parseContextMessageExecuteRespondBinary"))
    return nullptr;
  bool keep = false;
  const bool found = host_->useTerminal(command->session, command->terminal, [&](Terminal* terminal) {
    if (terminal == nullptr) {
      utils::client_log::print("respond without terminal", "Tessaro_Terminal not found. Ignoring Respond message\n");
      return;
    }
    const uint16_t comp = readU16(reader);
    const uint16_t code = readU16(reader);
    TReceiveMessage* waiting = terminal->takeWaiting(comp, code);
    if (waiting == nullptr) {
      utils::client_log::print("respond to no waiting message",
                               "[ERROR] parseContextMessageExecuteRespondBinary - message stack is empty!\n");
      return;
    }
    readAs(reader, *terminal);
    keep = readFields("ERROR ON FILL_RECEIVEMESSAGE", code, [&] { waiting->read_buffer(&reader); });
    // Taken off the stack like a reply whose fields raised: it stays unanswered.
    if (keep && reader.overran()) {
      refuseOverrun("respond", frameSize_);
      keep = false;
    }
    if (keep) command->pending = waiting;
  });
  if (found && !keep) return nullptr;
  received(*command, command->requestId);
  return command.release();
}

ContextMessage* Orvelle_CommandParser::parseContextMessageExecuteAckBinary(BufferReader& reader) {
  auto* command = new ContextMessageExecAck();
  BinaryFields fields(reader, cutIds_);
  ackFields(fields, *command);
  return command;
}

ContextMessage* Orvelle_CommandParser::parseContextMessagePollingBinary(BufferReader& reader) {
  auto* command = new ContextMessage(Tessaro::ContextActionPolling);
  BinaryFields fields(reader, cutIds_);
  sessionFields(fields, *command);
  return command;
}

// --- acknowledgement ------------------------------------------------------------

std::string Orvelle_CommandParser::ackFrame(const ContextMessageExec& command) {
  static const char kAck[] = "ACK";
  const std::string* second = nullptr;
  if (command.kind == ContextMessageExec::Send)
    second = &static_cast<const ContextMessageExecSend&>(command).promise;
  else if (command.kind == ContextMessageExec::Respond)
    second = &static_cast<const ContextMessageExecRespond&>(command).requestId;
  const std::string empty;
  const std::string& tail = second != nullptr ? *second : empty;
  const unsigned long size = 2 + 4 + 3 + 1 + 4 + command.terminal.size() + 4 + tail.size();
  utils::Buffer buffer(size);
  buffer.write_int16(92);
  buffer.write_string(kAck, 3);
  buffer.write_byte(3);
  buffer.write_string(command.terminal.data(), command.terminal.size());
  buffer.write_string(tail.data(), tail.size());
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.offset());
}

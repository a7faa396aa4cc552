// The browser writers' common base: the terminal's code page, its language
// flag and the number of messages written since the last clear.
#pragma once

#include <cstdint>
#include <string>

#include "lib/codec/codepage.h"

class TMessage;

class MessageWriter {
 public:
  explicit MessageWriter(const std::string& charset) : language(false), messageCount(0), codePage_(charset) {}
  virtual ~MessageWriter() = default;
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  virtual bool isEmpty() = 0;
  // Appends one message: its code, its component handle and its fields.
  virtual void write_message(TMessage* msg) = 0;
  virtual void clear() = 0;
  // About what the batch written since the last clear holds in memory.
  virtual uint64_t heldBytes() = 0;

  // The terminal's hook changes the code page when the server sets a language.
  const std::string& charset() const { return codePage_.name(); }
  void setCharset(const std::string& charset) { codePage_.set(charset); }
  const codec::CodePage& codePage() const { return codePage_; }

  // True while the program's language is 2: dates count their days from one
  // day later (the flag of DecodeDate and EncodeDate).
  bool language;
  uint64_t messageCount;

 private:
  codec::CodePage codePage_;
};

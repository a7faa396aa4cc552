// Most component kinds differ from a plain control only in the codes they
// know and what each of those answers: a row of codes per kind, and one
// class that reads it. A kind with an algorithm of its own derives from it
// and handles its own codes before the row is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/hooks/object_hook.h"

// A code a kind handles itself and its handler's result: 1 forwards the
// message to the browser, 0 keeps it here (an awaited answer goes back to
// the server with its fields as the hook left them).
struct OwnCode {
  uint16_t code;
  int8_t result;
};

struct OwnCodes {
  const OwnCode* codes;
  size_t count;
  // The kind's entry for a code, or null.
  const OwnCode* find(uint16_t code) const {
    for (size_t i = 0; i < count; ++i) {
      if (codes[i].code == code) return &codes[i];
    }
    return nullptr;
  }
};

template <size_t N>
constexpr OwnCodes Codes(const OwnCode (&row)[N]) {
  return OwnCodes{row, N};
}

// A control that answers its own codes from its row and hands every other
// code to the control's dispatch.
class TOwnCodesHook : public TControlHook {
 public:
  TOwnCodesHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal, OwnCodes own)
      : TControlHook(handle, parent, terminal), own_(own) {}

  using TControlHook::exec;
  int exec(TReceiveMessage* msg) override;
  const OwnCodes& ownCodes() const { return own_; }

 private:
  OwnCodes own_;
};

// A kind that is its row and nothing more.
template <const OwnCodes& Row>
class TRowHook : public TOwnCodesHook {
 public:
  TRowHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal)
      : TOwnCodesHook(handle, parent, terminal, Row) {}
};

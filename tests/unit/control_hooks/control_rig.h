// The component hooks' rig (a root hook without a server) with a resource
// store over a fresh web root that holds one image, "ok.png", and helpers
// for what a message leaves for each side: the reply fields the server gets
// (its write_conn bytes) and the batch the hooks wrote for the browser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hook_rig.h"
#include "lib/hooks/component_factory.h"
#include "lib/hooks/resource_manager.h"
#include "support/temp_dir.h"
#include "unit/codecs/codec_bytes.h"

namespace control_test {

using codectest::Bytes;
using codectest::hex;

struct ControlRig : hooks_test::Rig {
  ControlRig() {
    web.write("resources/images/ok.png", "png");
    hook.resources = std::make_unique<ResourceManager>(&hook, web.path() + "/", &hook.theme);
    hook.resources->setCacheDirectory("site", "env", "tcp");
  }

  // A hook of a kind, made as the server makes it, under owner (0: none).
  template <class M>
  TObjectHook* make(uint16_t id, uint16_t owner = 0) {
    EXPECT_EQ(create<M>(id, owner), 1);
    return at(id);
  }
  // A message of code on a handle with its fields left as made.
  std::unique_ptr<TReceiveMessage> plain(uint16_t handle, uint16_t code, int* result) {
    std::unique_ptr<TReceiveMessage> m(TReceiveMessage::CreateMessage(handle, code));
    *result = m != nullptr ? hook.exec(m.get()) : -1;
    return m;
  }
  // The bytes the hooks wrote for the browser since the last call: the
  // messages of the batch without its count.
  std::string appended() {
    std::vector<char> bytes;
    static_cast<BufferWriter*>(conn->writer())->getMessageBuffer(&bytes);
    conn->writer()->clear();
    return bytes.size() > 4 ? std::string(bytes.data() + 4, bytes.size() - 4) : std::string();
  }

  TempDir web;
};

// The reply fields of an answered message as they go to the server.
inline std::string ToServer(TMessage* m) {
  codectest::Conn c;
  m->write_conn(&c.reader);
  return c.written();
}

// A message's binary form for the browser: code, handle and fields.
inline std::string ToBrowser(TMessage* m) {
  const std::string f = codectest::frame(m);
  return f;
}


using Maker = TObjectHook* (*)(ControlRig&, uint16_t id);
template <class M>
TObjectHook* Make(ControlRig& r, uint16_t id) {
  return r.make<M>(id);
}

struct KindCase {
  const char* kind;
  Maker make;
  std::vector<uint16_t> forwarded;  // result 1
  std::vector<uint16_t> kept;       // result 0: never reach the browser
};

// Every code of a case on a fresh hook of its kind, fields as made.
inline void CheckCodes(const KindCase& c) {
  ControlRig r;
  uint16_t id = 10;
  for (bool forwarded : {true, false}) {
    for (uint16_t code : forwarded ? c.forwarded : c.kept) {
      TObjectHook* h = c.make(r, ++id);
      ASSERT_NE(h, nullptr);
      ASSERT_NE(h->kind, nullptr);
      EXPECT_STREQ(h->kind->className, c.kind);
      int result = -1;
      r.plain(id, code, &result);
      EXPECT_EQ(result, forwarded ? 1 : 0) << c.kind << " code 0x" << std::hex << code;
    }
  }
}

using hooks_test::MethodCall;

inline void Fill(tStringList& list, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) list.AddString(t.c_str());
}

}  // namespace control_test

// A root hook with its terminal and an unconnected connection, the thread
// never running: the tests play the server's part by handing messages to
// the hook and read back the bounds the hooks wrote for the browser.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "browser_double.h"
#include "lib/codec/buffer_writer.h"
#include "lib/hooks/object_hook.h"
#include "lib/hooks/window_hooks.h"
#include "lib/terminal_connection.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "lib_base/tvalue.h"
#include "remote/messages.h"

namespace hooks_test {

struct Bounds {
  uint16_t handle;
  int16_t left, top, width, height;
  bool operator==(const Bounds& o) const {
    return handle == o.handle && left == o.left && top == o.top && width == o.width && height == o.height;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Bounds& b) {
  return os << "{" << b.handle << ": " << b.left << "," << b.top << " " << b.width << "x" << b.height << "}";
}

inline ContextMessageExecConnect& Filled(ContextMessageExecConnect& c) {
  terminal_test::FillConnect(c, "demo", "", 0);
  return c;
}

struct Rig {
  explicit Rig(int32_t viewportWidth = 1024, int32_t viewportHeight = 768)
      : browser(Filled(connect), false),
        hook(&browser, "t1", "demo", "env", "tcp", 768, 1024, viewportHeight, viewportWidth, 17, "", 0, "", false,
             false) {
    thread = hook.getThread();
    EXPECT_FALSE(thread->openConnection());  // no host: the connection exists but stays closed
    conn = thread->connection();
  }

  // A server message on a handle, its fields set by fill; the hook's result.
  template <class M, class F>
  int server(uint16_t handle, F fill) {
    auto* m = static_cast<M*>(TReceiveMessage::CreateMessage(handle, M::kCode));
    fill(*m);
    const int r = hook.exec(m);
    delete m;
    return r;
  }
  template <class M>
  int server(uint16_t handle) {
    return server<M>(handle, [](M&) {});
  }
  // The message after the hook had it, with the hook's result.
  template <class M, class F>
  std::unique_ptr<M> ask(uint16_t handle, int* result, F fill) {
    std::unique_ptr<M> m(static_cast<M*>(TReceiveMessage::CreateMessage(handle, M::kCode)));
    fill(*m);
    *result = hook.exec(m.get());
    return m;
  }
  template <class M>
  std::unique_ptr<M> ask(uint16_t handle, int* result) {
    return ask<M>(handle, result, [](M&) {});
  }
  template <class M = MESSAGE_MS_CREATEPANEL>
  int create(uint16_t id, uint16_t owner) {
    return server<M>(1, [&](M& m) {
      m.ID = id;
      m.ownerID = owner;
    });
  }
  int attach(uint16_t id, uint16_t to) {
    return server<MESSAGE_MS_SETPARENTWINDOW>(id, [&](MESSAGE_MS_SETPARENTWINDOW& m) { m.handle = to; });
  }
  int bounds(uint16_t id, int16_t l, int16_t t, int16_t w, int16_t h) {
    return server<MESSAGE_MS_SETBOUNDS>(id, [&](MESSAGE_MS_SETBOUNDS& m) {
      m.nLeft = l;
      m.nTop = t;
      m.nWidth = w;
      m.nHeight = h;
    });
  }
  int align(uint16_t id, int32_t a) {
    return server<MESSAGE_MS_SETALIGN>(id, [&](MESSAGE_MS_SETALIGN& m) { m.nalign = a; });
  }
  // A 640 x 480 panel 10 holding workspace 11, whose client area holds
  // panel 12; then dialog 3 of the workspace, not yet placed.
  TModalDialogHook* dialogOfWorkspace() {
    create(10, 0);
    bounds(10, 0, 0, 640, 480);
    create<MESSAGE_MS_CREATEWORKSPACE>(11, 0);
    attach(11, 10);
    create(12, 11);
    attach(12, 11);
    create<MESSAGE_MS_CREATEDIALOG>(3, 11);
    return as<TModalDialogHook>(3);
  }
  TObjectHook* at(uint16_t handle) {
    auto it = hook.handleMap.find(handle);
    return it != hook.handleMap.end() ? it->second : nullptr;
  }
  template <class H>
  H* as(uint16_t handle) {
    return dynamic_cast<H*>(at(handle));
  }

  // The SETBOUNDS messages written for the browser since the last call;
  // anything else in the batch fails the test.
  std::vector<Bounds> written() {
    std::vector<char> bytes;
    static_cast<BufferWriter*>(conn->writer())->getMessageBuffer(&bytes);
    conn->writer()->clear();
    std::vector<Bounds> out;
    if (bytes.size() < 4) return out;
    uint32_t count;
    std::memcpy(&count, bytes.data(), 4);
    size_t p = 4;
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t code;
      std::memcpy(&code, bytes.data() + p, 2);
      if (code != MS_SETBOUNDS || p + 13 > bytes.size()) {
        ADD_FAILURE() << "unexpected code " << code << " written for the browser";
        break;
      }
      Bounds b{};
      std::memcpy(&b.handle, bytes.data() + p + 2, 2);
      std::memcpy(&b.left, bytes.data() + p + 5, 2);
      std::memcpy(&b.top, bytes.data() + p + 7, 2);
      std::memcpy(&b.width, bytes.data() + p + 9, 2);
      std::memcpy(&b.height, bytes.data() + p + 11, 2);
      out.push_back(b);
      p += 13;
    }
    return out;
  }

  ContextMessageExecConnect connect;
  terminal_test::BrowserDouble browser;
  TerminalMessageHook hook;
  TerminalThread* thread = nullptr;
  TToskelConnectionSocket* conn = nullptr;
};

inline Bounds BoundsOf(TObjectHook* h) { return {h->componentHandle, h->left, h->top, h->width, h->height}; }

// The browser's method call on a handle with numeric parameters.
inline std::unique_ptr<ORH_MESSAGE_MS_SRVMETHODCALL> MethodCall(uint16_t handle, int32_t method,
                                                                 const std::vector<double>& values) {
  std::unique_ptr<ORH_MESSAGE_MS_SRVMETHODCALL> m(new ORH_MESSAGE_MS_SRVMETHODCALL(handle));
  m->methodID = method;
  for (double v : values) {
    auto* var = new tVariant();
    var->ValueType('N');
    var->value.n = v;
    m->params.Add(var);
  }
  return m;
}

}  // namespace hooks_test

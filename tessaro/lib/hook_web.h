// The base of every hook: the object that handles the messages of one
// component handle (the terminal's own hook, its service hooks, the component
// factory and the component hooks).
#pragma once

#include <atomic>
#include <cstdint>

class TReceiveMessage;

class TMessageHookWeb {
 public:
  TMessageHookWeb(uint16_t handle, TMessageHookWeb* parent);
  virtual ~TMessageHookWeb();
  TMessageHookWeb(const TMessageHookWeb&) = delete;
  TMessageHookWeb& operator=(const TMessageHookWeb&) = delete;

  // 1: the message goes on to the browser; 0: handled here (a reply the
  // server awaits then goes out with the fields as the hook left them).
  virtual int exec(TReceiveMessage* msg);
  virtual int loadImage();
  // Hands the message to the browser's web agent: the parent's answer, 0
  // without a parent.
  virtual int sendToAgent(TReceiveMessage* msg);

  // Whether the message belongs to the browser's web agent.
  bool agentExec(TReceiveMessage* msg);

  // The terminal hook is held by the terminal and by its thread. Each lets go
  // once; the first only marks the hook, the second is told to delete it.
  // An atomic exchange, as the two let go on different threads.
  bool release() { return released.exchange(1, std::memory_order_acq_rel) != 0; }
  bool isReleased() const { return released.load(std::memory_order_acquire) != 0; }

  uint16_t componentHandle;
  TMessageHookWeb* parent;
  std::atomic<uint8_t> released;
};

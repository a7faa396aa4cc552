// The raw relay behind a pass-through WebSocket: the browser's bytes go to the
// application server unchanged and the server's bytes come back as binary
// frames. The terminal thread runs the relay loop; it waits on the server
// socket and on a wake-up descriptor together, so a byte from either side is
// forwarded as soon as it is readable. Memory is bounded both ways: a turn
// reads at most kTurnBytes, at most kBrowserFrames frames wait for a slow
// browser (the server socket is not read meanwhile), and at most
// kServerBacklog bytes wait for a slow server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class tConnnErrorException;
namespace Tessaro {
class Context_Manager_t;
}

class PassthroughRelay {
 public:
  // Milliseconds of some monotonic clock; tests put their own in.
  using Clock = int64_t (*)();
  static void setClockForTesting(Clock clock);
  static int64_t now();

  static constexpr size_t kTurnBytes = 256 * 1024;
  static constexpr int kBrowserFrames = 8;
  static constexpr size_t kServerBacklog = 4 * 1024 * 1024;
  // The longest the loop sleeps without a wake-up, so that a changed clock
  // is seen; nothing on the data path waits for it.
  static constexpr int kIdleWaitMs = 1000;

  explicit PassthroughRelay(int32_t pingSeconds);
  ~PassthroughRelay();
  PassthroughRelay(const PassthroughRelay&) = delete;
  PassthroughRelay& operator=(const PassthroughRelay&) = delete;

  // Counts the relay as live until its finish: the module's stop waits for
  // live relays before the framework they use goes. Called before its thread
  // starts.
  void arm();
  // Stops every live relay and waits, bounded, until all finished.
  static bool stopAll(int64_t boundMs);

  // The browser WebSocket the relay answers on; set before run.
  void setBrowser(Tessaro::Context_Manager_t* manager, uint64_t contextId);
  // A blocking connect; the socket is non-blocking afterwards. No TLS.
  bool connect(const std::string& host, int32_t port);
  // The relay loop, on the terminal thread, until either side ends it; then
  // both sides are closed.
  void run();

  // Any thread. Browser bytes for the server, in order; queued while the
  // connection is being made or the server is slow. False when the relay
  // stopped (the bytes are dropped). A backlog past kServerBacklog or a
  // failed write saves error 8 and stops the relay.
  bool send(const void* data, size_t size);
  // Ends the relay; the loop closes both sides.
  void stop();
  bool stopped() const { return stop_.load(std::memory_order_acquire); }
  // A frame of the relay reached the browser's connection.
  void browserWritten();
  // The error a send saved, handed over once (the caller owns it).
  tConnnErrorException* takeError();
  // Closes what the loop did not: the server socket and, once a browser was
  // set, its WebSocket. Idempotent; on the terminal thread or with no loop.
  void finish();

 private:
  enum class Take { Done, Gone };
  // Runs work on the browser context while it is taken (locked, status 1).
  template <class Work>
  Take withBrowser(Work work);
  void ping();
  bool flushToServer();  // under lock_; false on a failed write
  void failSend();       // under lock_
  bool readServer(bool& closed);
  void wake();
  void drainBrowser();
  void closeBrowser();

  std::mutex lock_;  // out_, fd_, error_
  int fd_ = -1;
  bool connected_ = false;
  std::string out_;
  size_t outAt_ = 0;
  tConnnErrorException* error_ = nullptr;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> inFlight_{0};
  std::atomic<bool> draining_{false};
  std::atomic<int64_t> lastActivity_;
  const int64_t pingMs_;
  Tessaro::Context_Manager_t* manager_ = nullptr;
  uint64_t contextId_ = 0;
  bool browserClosed_ = false;
  std::vector<char> buffer_;
};

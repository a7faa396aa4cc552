// The raw relay behind a pass-through WebSocket: the browser's bytes go to the
// application server unchanged and the server's bytes come back as binary
// frames. The terminal thread runs the relay loop; it waits on the server
// socket and on a wake-up descriptor together, so a byte from either side is
// forwarded as soon as it is readable.
//
// A plain (non-TLS) browser socket is the relay's own from the first data
// message on (adoptBrowser): the loop reads its frames, answers its pings
// and its close, and writes the server's frames to it, with no engine,
// context or pooled message on the way. Memory is bounded both ways: a turn
// reads at most kTurnBytes; while kBrowserBacklog bytes wait for a slow
// browser the server is not read, and while kTurnBytes wait for a slow
// server the browser is not read. A browser that reads slowly still sends:
// it is read while the server's bytes wait for it, and only pongs it has
// not taken (kBrowserBacklog of them) stop its reading.
//
// A text message goes on as its bytes come, its UTF-8 checked across frames
// and reads (a code point they split going once whole) and a "data:" URL
// decoded on the way (WsTextStream, as on TLS); no message is kept whole. What a relay's buffers grew to for a burst goes
// back once nothing has happened for a while.
//
// Whatever ends a relay but its browser (or the module's stop), the browser
// hears why in a close frame before its connection goes: 1000 when the
// server ended its stream, 1011 when the server could not be reached
// (within kConnectBoundMs, the browser served meanwhile), broke off or
// failed a write, and when the browser of an adopted socket sent nothing,
// or took none of the bytes written to it, for the idle time (a TLS
// connection's idle time is the engine's). The browser's silence counts
// unless the relay holds it back for its server, its bytes waiting unread;
// held back by the pongs it leaves unread, it is silent.
//
// A TLS browser connection stays with the engine: the bytes of the
// browser's messages come through send() as the HTTP layer reads them (a
// message is never kept whole), the server's go out through its context. At
// most kBrowserFrames frames wait for a slow browser, which holds none of the
// browser's input (the pongs the connection owes it are bounded there);
// once kTurnBytes wait for a slow server the connection reads no more of
// the browser, in the middle of a message too, until they drained: with the
// reads begun before, what waits stays below kServerBacklog.
//
// On either road the close frame is the last frame the browser gets: what
// the relay read of its server before the close was queued goes ahead of
// it, and once it is queued (on TLS by the HTTP layer too, refusing a
// message of the browser's) the server is read no more.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tsk/http_websocket.h"
#include "tsk/lnx_socket.h"

class tConnnErrorException;
namespace Tessaro {
class Context_Manager_t;
struct PassthroughHandOver;
}

class PassthroughRelay {
 public:
  // Milliseconds of some monotonic clock; tests put their own in.
  using Clock = int64_t (*)();
  static void setClockForTesting(Clock clock);
  static int64_t now();
  // The most bytes one relay held for its server since the last reset
  // (tests: a relay holds no more than its bound).
  static size_t mostHeldForServer(bool reset = false);
  // How many times a relay saw its server's end (a read of the end or of an
  // error, or a failed write) since the last reset (tests: wait for that
  // rather than for a relay's own end, which may wait for its browser).
  static size_t serverEndsSeen(bool reset = false);

  static constexpr size_t kTurnBytes = 256 * 1024;
  // A relay's read buffers start this small and double while reads fill
  // them, up to kTurnBytes: an idle relay holds little, and one that has
  // been idle for kIdleGiveBackMs goes back to that.
  static constexpr size_t kFirstBytes = 4 * 1024;
  static constexpr int64_t kIdleGiveBackMs = 250;
  static constexpr int kBrowserFrames = 8;
  // The most that waits for a slow server: kTurnBytes and what the reads
  // of the browser begun before its hold bring.
  static constexpr size_t kServerBacklog = 4 * 1024 * 1024;
  static constexpr size_t kBrowserBacklog = kTurnBytes;
  // The longest the loop sleeps without a wake-up, so that a changed clock
  // is seen; nothing on the data path waits for it.
  static constexpr int kIdleWaitMs = 1000;
  // The longest the server's connection may take to be made, all its
  // addresses together, on the relay's clock: the bound a program's link
  // gives its TLS handshake, far below the kernel's two minutes.
  static constexpr int64_t kConnectBoundMs = 30000;
  // Within that bound an attempt that does not answer is renewed this long
  // after it began, when every address of the relay has a place of its own:
  // the kernel resends a SYN a second after it, then ever more rarely, so a
  // server whose accept queue was full would be reached long after it has
  // room, or not in time. An answer may take up to this long.
  static constexpr int64_t kRedialMs = 5000;
  // The next of the server's addresses gets its turn this long after the
  // one before it started while that one still waits, and at once when it
  // failed (RFC 8305's connection attempt delay): a silent first address
  // costs a fraction of a second, not the bound.
  static constexpr int64_t kNextAddressMs = 250;
  // The attempts a relay always may have open at once: with the browser's
  // socket, the relay's copy of it and its wake-up, a plain relay dialing
  // with these holds five descriptors, as many as it holds once it runs
  // (its epoll and the server's socket in their place); on TLS four. Its
  // attempts beyond them are taken from the host's dial share while it
  // lasts, one more for each further address, and given back as they close.
  static constexpr size_t kMostAttempts = 2;
  // The host's dial share, its attempts beyond each relay's kMostAttempts:
  // a sixteenth of the descriptor soft limit, at most kMostDialShare (64 at
  // a limit of 1,024). A host with room dials every address of a name at
  // its turn and keeps an attempt on each; one short of descriptors holds
  // each relay to its places.
  static constexpr size_t kDialShareOf = 16;
  static constexpr size_t kMostDialShare = 4096;
  // With more addresses than places, the places go round them: an attempt
  // gives its place to the next address's turn once it has lived this long,
  // its SYN and the kernel's first resend (a second later) out, and not
  // before. Each address then has such an attempt once every this long
  // times the addresses per place (four addresses on two: a SYN at least
  // every 2 s), to the bound's end.
  static constexpr int64_t kAttemptLifeMs = 1500;
  // A share other than the descriptor limit's (tests: 0 holds every relay
  // to kMostAttempts); a negative one sets the limit's back.
  static void setDialShareForTesting(int share);
  // The attempts the relays hold beyond their kMostAttempts now.
  static size_t dialExtrasHeld();
  // Called with an unanswered attempt's socket just before the relay closes
  // it to give its place to another (tests read what the kernel did with
  // it); nullptr: none.
  using AttemptEndHook = void (*)(int fd);
  static void setAttemptEndHookForTesting(AttemptEndHook hook);

  // One of the server's addresses, to connect a socket of its family to.
  struct Address {
    sockaddr_storage address{};
    socklen_t size = 0;
    int family = 0;
    int protocol = 0;
  };
  // The server's addresses in the order to try them (getaddrinfo's unless a
  // test put its own in; nullptr: getaddrinfo's again).
  using Resolver = std::vector<Address> (*)(const std::string& host, int32_t port);
  static void setResolverForTesting(Resolver resolver);
  // Called with the size of each read of the server's bytes, before they go
  // on to the browser (nullptr: none), on either road; a test holds the
  // relay there to see what may pass those bytes meanwhile.
  using ServerReadHook = void (*)(size_t got);
  static void setServerReadHookForTesting(ServerReadHook hook);
  // Called on the TLS road before each take of the browser's context for a
  // read of the server's bytes (nullptr: none); a test holds the relay
  // there to let the HTTP layer go first.
  using ServerTakeHook = void (*)(PassthroughRelay& relay);
  static void setServerTakeHookForTesting(ServerTakeHook hook);
  // On the TLS road: the browser's WebSocket has its close frame queued, or
  // is gone.
  bool browserCloseQueued();
  // The time between an adopted socket's close going out and its hand-over
  // to its connection's end (tests; 0: none).
  static void setHandOverDelayForTesting(int64_t ms);

  explicit PassthroughRelay(int32_t pingSeconds);
  ~PassthroughRelay();
  PassthroughRelay(const PassthroughRelay&) = delete;
  PassthroughRelay& operator=(const PassthroughRelay&) = delete;

  // Counts the relay as live until disarm: the module's stop waits for
  // live relays before the framework they use goes. Called before its thread
  // starts; false once the module stops, when no relay may start.
  bool arm();
  // No longer counted as live: its thread is done with the framework (the
  // log included, where the end of a relay that failed is written).
  void disarm();
  // The relay's place among its client's programs, given back when it
  // finishes (or goes without having run).
  void holdUntilFinished(std::shared_ptr<void> place) { place_ = std::move(place); }
  // Stops every live relay and waits, bounded, until all finished; no relay
  // is armed from then until allowAll.
  static bool stopAll(int64_t boundMs);
  // Relays may start again (the module starts).
  static void allowAll();
  // The bytes of memory the buffers of all live relays hold, as each relay
  // last counted them (after a busy time, once it went idle).
  static size_t heldByLive();
  // Live relays not stopped yet (tests: ends under way are not counted).
  static size_t runningLive();

  // The browser WebSocket the relay answers on; set before run.
  void setBrowser(Tessaro::Context_Manager_t* manager, uint64_t contextId);
  // Before the thread starts: the relay serves the browser's socket itself
  // (it owns hand.socket), the first message and the bytes read past it
  // going first.
  void adoptBrowser(Tessaro::PassthroughHandOver& hand);
  // A relay that never ran gives the adopted socket back, unclosed.
  void releaseBrowser();
  // Makes the server connection (no TLS), on the terminal thread, within
  // kConnectBoundMs: the server's addresses in turn, each while the ones
  // before it still wait, an attempt kept on each (renewed while none
  // answers) while the host's dial share lasts, else the relay's places
  // (kMostAttempts and what the share gave) going round the addresses; the
  // first connection made is the server's, the others are closed.
  // Meanwhile stop() ends the wait at once and an adopted browser is
  // served: its messages wait for the server (bounded as ever), its pings
  // and its close are answered.
  // False when the relay ends: the server not reached in time, or at all
  // (1011 owed), the browser's close or its end, or stop().
  bool connect(const std::string& host, int32_t port);
  // The relay loop, on the terminal thread, until either side ends it; then
  // both sides are closed.
  void run();

  // Any thread. Browser bytes for the server, in order, as many as come;
  // queued while the connection is being made or the server is slow (the
  // browser held back from kTurnBytes on). False when the relay stopped
  // (the bytes are dropped). A failed write saves error 8 and stops the
  // relay.
  bool send(const void* data, size_t size);
  // Ends the relay; the loop closes both sides.
  void stop();
  bool stopped() const { return stop_.load(std::memory_order_acquire); }
  // A frame of the relay reached the browser's connection.
  void browserWritten();
  // The browser's connection is to read no more for now, between messages
  // or within one: kTurnBytes of its bytes wait for the server. The loop
  // lets it go on once they drained.
  bool holdsBrowser() const { return holding_.load(); }
  // The error a send saved, handed over once (the caller owns it).
  tConnnErrorException* takeError();
  // Closes what the loop did not: the server socket and, once a browser was
  // set, its WebSocket, after the close frame it is owed. Idempotent; on the
  // terminal thread or with no loop.
  void finish();

 private:
  // How long a close frame the host chose to send has to go out, and its
  // connection then lingers: the browser may still be sending meanwhile.
  static constexpr int64_t kCloseBoundMs = 10000;
  enum class Take { Done, Gone };
  // Runs work on the browser context while it is taken (locked, status 1).
  template <class Work>
  Take withBrowser(Work work);
  void ping();
  // The close frame the browser is owed (the first reason given wins).
  void endWith(uint16_t code);
  // Writes the close frame owed, once: on an adopted socket within the
  // bound of a close, through the context otherwise, whose connection ends
  // once the frame is out (waited for, bounded).
  void sayHowItEnded();
  // Lets the held browser connection read again once its bytes drained;
  // false: the relay ends.
  bool releaseDrained();
  bool flushToServer();  // under lock_; false on a failed write
  void failSend();       // under lock_
  bool readServer(bool& closed);
  void wake();
  void drainBrowser();
  // The HTTP layer's close frame is queued on the browser's WebSocket: the
  // server is read no more, and the relay ends with the connection (or
  // stop()).
  void awaitBrowserEnd();
  // Ends the browser's WebSocket through its context; lingerMs > 0: its
  // connection lingers so long (write side shut, what comes dropped).
  void closeBrowser(int lingerMs = 0, const std::string& rest = std::string());
  // The buffers a burst grew go back to their first size, bar what still
  // waits in them; counts what is held.
  void giveBack();
  // held_: the bytes of the buffers now (their blocks, used or not).
  void countHeld();

  // How the connect ended: made, failed on every address, the bound ran
  // out, or the relay ends without it.
  enum class Dial { Made, Failed, TooLong, Ended };
  // A connection being made to one of the server's addresses.
  struct Attempt {
    Address to;
    int fd = -1;          // the attempt under way (-1: none)
    int64_t since = 0;    // when it started, on the relay's clock
    bool failed = false;  // refused or failed: not tried again
  };
  // A fresh attempt on a, which has none open; made: connected at once.
  // False: the address refused at once.
  bool redial(Attempt& a, bool& made);
  // Makes the attempts on the server's addresses until one connects (its
  // socket in `made`, the others left for the caller to close) or `until`
  // on the relay's clock, serving the browser meanwhile. extras: the places
  // beyond kMostAttempts taken from the host's share (the caller gives
  // them back once the attempts are closed).
  Dial awaitDial(std::vector<Attempt>& attempts, int64_t until, int& made, size_t& extras);

  // The loop of an adopted browser socket, on the terminal thread.
  void runOwn();
  // The sockets' events (epoll bits); false: the relay ends.
  bool turn(uint32_t serverEvents, uint32_t browserEvents);
  // Now and then: pings, the session kept in use, the bound of a close;
  // false: the relay ends.
  bool tick();
  // browserTook_: now (t) when the browser took some of the relay's bytes
  // since it was last asked, or took all.
  void noteTaken(int64_t t);
  // The bytes the browser took (acknowledged) of those written to it.
  uint64_t takenByBrowser() const;
  bool readServerOwn(bool& drained);
  bool readBrowser(bool& drained);
  bool takeFrames();
  bool toServer(const char* data, size_t size);
  bool toBrowser(int opcode, const char* data, size_t size);
  bool flushToBrowser();
  // The browser broke the WebSocket's rules: the close frame says why.
  bool failBrowser(uint16_t code);
  // Queues the close frame (once); the relay's loop ends then, and the
  // frame has boundMs (on the steady clock) to go out (see flushOwn).
  void closing(uint16_t code, int64_t boundMs = kCloseBoundMs);
  // The most to wait now for the close frame's way out: 0 or less once its
  // bound passed or, for a browser refused (Tessaro::wsRefusal), once it has
  // taken nothing of what waits for it (Tessaro::peerTakes) for an answer's
  // linger.
  int64_t closeLeft();
  // An adopted socket's end, after closing(): what waits for the browser
  // goes, the close frame last, while what the browser still sends is read
  // and dropped (counted in dropped); true once all is out, false when the
  // bound of a close passed, the browser failed or the module stops. Closed
  // with the browser's bytes unread, the connection would reset and the
  // browser lose what it has not read yet, the close among it.
  bool flushOwn(uint64_t& dropped);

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
  std::atomic<bool> holding_{false};
  std::atomic<int64_t> lastActivity_;
  std::atomic<uint16_t> endCode_{0};  // the close frame owed (0: none)
  const int64_t pingMs_;
  Tessaro::Context_Manager_t* manager_ = nullptr;
  uint64_t contextId_ = 0;
  bool browserClosed_ = false;
  bool browserClosing_ = false;  // its close frame queued (TLS; awaitBrowserEnd)
  std::vector<char> buffer_;
  std::shared_ptr<void> place_;
  std::atomic<size_t> held_{0};

  // Adopted browser socket (relay thread only once it runs).
  int browserFd_ = -1;
  std::vector<char> in_;  // the browser's bytes not yet taken
  size_t inAt_ = 0;
  size_t inEnd_ = 0;
  bool inFrame_ = false;
  Tessaro::WsFrameHead frame_;
  uint64_t frameDone_ = 0;
  bool inMessage_ = false;
  bool text_ = false;
  uint64_t messageBytes_ = 0;
  uint64_t messageLimit_ = 0;
  int64_t idleMs_ = 0;        // browser silence that ends the relay (0: never)
  int64_t browserHeard_ = 0;  // when the browser last sent a byte (relay clock)
  // The bytes the browser's socket accepted, all roads; of them, those the
  // browser had taken (acknowledged) when it last took any, and when.
  uint64_t toBrowserAccepted_ = 0;
  uint64_t browserTaken_ = 0;
  int64_t browserTook_ = 0;
  // The text message being read (its UTF-8, a sequence not yet whole, its
  // data URL's form), and what of it goes on next (a read's bytes at most).
  Tessaro::WsTextStream textStream_;
  std::string textPiece_;
  std::string control_;
  std::string toBrowser_;  // frames the browser's socket did not take yet
  size_t toBrowserAt_ = 0;
  uint64_t toBrowserBase_ = 0;  // bytes of the stream to the browser before toBrowser_
  // Where each frame with bytes still in toBrowser_ begins and ends,
  // counted as toBrowserAccepted_ counts: a close owes the browser the rest
  // of the one its socket took part of (cutFrameRest), and nothing after it.
  std::deque<std::pair<uint64_t, uint64_t>> frameEnds_;
  std::string cutFrameRest() const;
  // The pongs not written yet: where each ends in that stream, its size.
  std::deque<std::pair<uint64_t, size_t>> answers_;
  size_t answersWaiting_ = 0;
  // Once set, only what waits for the browser goes out, until the bound.
  bool closing_ = false;
  uint16_t closeCode_ = 0;  // the close frame's code
  int64_t closeBy_ = 0;
  // The browser's taking during the close (Tessaro::peerTakes, on
  // toBrowserAccepted_): it goes on to its socket's linger.
  Tessaro::PeerTaking closeTaking_;
  // An idle rule ended it: its connection lingers as an answer's does,
  // giving way to a client being served (Handle_t::idleEnded), then ends in
  // order, the system sending what its browser has not taken.
  bool idleEnded_ = false;
  std::function<void()> keepAlive_;
  bool browserSpoke_ = false;
  bool serverReadable_ = true;
  bool browserReadable_ = true;
  // A side reported its end (or an error): it is read until the read says so.
  bool serverHup_ = false;
  bool browserHup_ = false;
};

#include "lib/passthrough_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/json_context.h"
#include "core/json_session.h"
#include "lib/terminal_thread.h"
#include "lib_base/services.h"
#include "lib_comm/connerror.h"
#include "tsk/context.h"
#include "tsk/handle.h"
#include "tsk/heap_release.h"
#include "tsk/lnx_engine.h"
#include "tsk/lnx_socket.h"
#include "tsk/message.h"

namespace {

// The clock of the close's bound and of the browser's taking, which its
// socket's linger goes on with.
int64_t steadyMs() { return Tessaro::lingerClockMs(); }

std::atomic<PassthroughRelay::Clock> clockFn{nullptr};

std::atomic<size_t> mostHeld{0};

std::atomic<size_t> serverEnds{0};

void noteHeld(size_t waiting) {
  size_t most = mostHeld.load(std::memory_order_relaxed);
  while (waiting > most && !mostHeld.compare_exchange_weak(most, waiting, std::memory_order_relaxed)) {
  }
}

// Writes what the socket takes now, from `done` on; false on a failed write
// (a full socket is not one).
bool sendWhatFits(int fd, const char* data, size_t size, size_t& done) {
  while (done < size) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

// The written head of a pending buffer goes once it is all of it or over
// half, so that the buffer neither grows without end nor moves every time.
void dropWritten(std::string& pending, size_t& at) {
  if (at == pending.size()) {
    pending.clear();
    at = 0;
  } else if (at > pending.size() / 2) {
    pending.erase(0, at);
    at = 0;
  }
}

// How long a turn keeps trying to take a browser context that another thread
// runs; the tries wait ever longer, from a tenth of a millisecond to 10 ms.
constexpr int64_t kTakeBoundMs = 10000;

// The next of those waits; false, without one, once `until` has passed.
bool backOff(int64_t& pauseUs, int64_t until) {
  if (steadyMs() >= until) return false;
  std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
  pauseUs = std::min<int64_t>(pauseUs * 2, 10000);
  return true;
}

// The browser's masking undone in place, a word at a time; offset: the
// position of data[0] in its frame's payload.
void unmask(char* data, size_t size, const unsigned char mask[4], uint64_t offset) {
  unsigned char m[8];
  for (int i = 0; i < 8; ++i) m[i] = mask[(offset + i) % 4];
  uint64_t word;
  std::memcpy(&word, m, 8);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= word;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < size; ++i) data[i] ^= static_cast<char>(m[i % 8]);
}

// A read buffer that a read filled grows (doubling, up to the bound) for the
// next: the buffer follows the bytes that come, not the most they could be.
void growFilled(std::vector<char>& buffer, size_t filled, size_t bound) {
  if (filled < buffer.size() || buffer.size() >= bound) return;
  buffer.resize(std::min(bound, std::max(PassthroughRelay::kFirstBytes, buffer.size() * 2)));
}

// A read buffer back to its first size once at most that much of it is in
// use (from `at` to `end`, moved to its start); the bytes it let go.
size_t shrinkRead(std::vector<char>& buffer, size_t& at, size_t& end) {
  const size_t before = buffer.capacity();
  if (before <= PassthroughRelay::kFirstBytes || end - at > PassthroughRelay::kFirstBytes) return 0;
  std::vector<char> small(PassthroughRelay::kFirstBytes);
  std::memcpy(small.data(), buffer.data() + at, end - at);
  end -= at;
  at = 0;
  buffer.swap(small);
  return before - buffer.capacity();
}

// A pending buffer that has all been written lets its block go; the bytes let go.
size_t shrinkPending(std::string& pending, size_t& at) {
  const size_t before = pending.capacity();
  if (at < pending.size() || before <= PassthroughRelay::kFirstBytes) return 0;
  std::string().swap(pending);
  at = 0;
  return before - pending.capacity();
}

// The live relays. Never destroyed: a relay's thread may still let go of
// its object while the process exits.
struct LiveRelays {
  std::mutex lock;
  std::condition_variable ended;
  std::set<PassthroughRelay*> relays;
  bool refusing = false;
};
LiveRelays& live() {
  static LiveRelays* const l = new LiveRelays;
  return *l;
}

// The module stops: a relay's end waits for no browser, within stopAll's bound.
bool allStopping() {
  LiveRelays& l = live();
  std::lock_guard<std::mutex> g(l.lock);
  return l.refusing;
}

}  // namespace

bool PassthroughRelay::arm() {
  LiveRelays& l = live();
  std::lock_guard<std::mutex> g(l.lock);
  if (l.refusing) return false;
  l.relays.insert(this);
  return true;
}

void PassthroughRelay::allowAll() {
  LiveRelays& l = live();
  std::lock_guard<std::mutex> g(l.lock);
  l.refusing = false;
}

bool PassthroughRelay::stopAll(int64_t boundMs) {
  LiveRelays& l = live();
  std::unique_lock<std::mutex> g(l.lock);
  l.refusing = true;
  for (PassthroughRelay* r : l.relays) r->stop();
  return l.ended.wait_for(g, std::chrono::milliseconds(boundMs), [&l] { return l.relays.empty(); });
}

size_t PassthroughRelay::heldByLive() {
  LiveRelays& l = live();
  std::lock_guard<std::mutex> g(l.lock);
  size_t n = 0;
  for (PassthroughRelay* r : l.relays) n += r->held_.load(std::memory_order_relaxed);
  return n;
}

size_t PassthroughRelay::runningLive() {
  LiveRelays& l = live();
  std::lock_guard<std::mutex> g(l.lock);
  return static_cast<size_t>(
      std::count_if(l.relays.begin(), l.relays.end(), [](const PassthroughRelay* r) { return !r->stopped(); }));
}

void PassthroughRelay::disarm() {
  LiveRelays& l = live();
  std::lock_guard<std::mutex> g(l.lock);
  if (l.relays.erase(this) > 0) l.ended.notify_all();
}

void PassthroughRelay::setClockForTesting(Clock clock) { clockFn.store(clock); }

size_t PassthroughRelay::mostHeldForServer(bool reset) {
  return reset ? mostHeld.exchange(0) : mostHeld.load();
}

size_t PassthroughRelay::serverEndsSeen(bool reset) {
  return reset ? serverEnds.exchange(0) : serverEnds.load();
}

int64_t PassthroughRelay::now() {
  Clock c = clockFn.load();
  return c != nullptr ? c() : steadyMs();
}

PassthroughRelay::PassthroughRelay(int32_t pingSeconds)
    : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      lastActivity_(now()),
      pingMs_(static_cast<int64_t>(pingSeconds > 0 ? pingSeconds : 20) * 1000) {}

PassthroughRelay::~PassthroughRelay() {
  disarm();
  if (fd_ >= 0) ::close(fd_);
  if (browserFd_ >= 0) ::close(browserFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  delete error_;
}

void PassthroughRelay::setBrowser(Tessaro::Context_Manager_t* manager, uint64_t contextId) {
  manager_ = manager;
  contextId_ = contextId;
}

void PassthroughRelay::adoptBrowser(Tessaro::PassthroughHandOver& hand) {
  browserFd_ = hand.socket;
  fcntl(browserFd_, F_SETFL, fcntl(browserFd_, F_GETFL) | O_NONBLOCK);
  const int one = 1;
  setsockopt(browserFd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  messageLimit_ = hand.messageLimit;
  keepAlive_ = std::move(hand.keepAlive);
  idleMs_ = static_cast<int64_t>(std::max(0, hand.idleSeconds)) * 1000;
  in_.resize(std::max(kFirstBytes, hand.leftover.size()));
  std::memcpy(in_.data(), hand.leftover.data(), hand.leftover.size());
  inEnd_ = hand.leftover.size();
  std::lock_guard<std::mutex> g(lock_);
  lastActivity_.store(now());
  browserHeard_ = now();
  browserTook_ = browserHeard_;
  // The first message, when the HTTP layer read it whole (an older road);
  // mostly the relay reads it, from its head on, with the rest.
  out_.clear();
  if (hand.firstSize > 0) out_.assign(reinterpret_cast<const char*>(hand.first), hand.firstSize);
  outAt_ = 0;
}

void PassthroughRelay::releaseBrowser() {
  browserFd_ = -1;
  keepAlive_ = nullptr;
}

namespace {

std::atomic<PassthroughRelay::Resolver> resolverFn{nullptr};

// The server's addresses in getaddrinfo's order (or the test's); none when
// the name does not resolve.
std::vector<PassthroughRelay::Address> serverAddresses(const std::string& host, int32_t port) {
  if (PassthroughRelay::Resolver resolve = resolverFn.load()) return resolve(host, port);
  std::vector<PassthroughRelay::Address> all;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return all;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    PassthroughRelay::Address to;
    if (a->ai_addrlen > sizeof to.address) continue;
    std::memcpy(&to.address, a->ai_addr, a->ai_addrlen);
    to.size = a->ai_addrlen;
    to.family = a->ai_family;
    to.protocol = a->ai_protocol;
    all.push_back(to);
  }
  freeaddrinfo(list);
  return all;
}

// The host's dial share as a test set it (negative: the descriptor
// limit's), and the attempts the relays took from it.
std::atomic<int> dialShareSet{-1};
std::atomic<size_t> dialExtras{0};

std::atomic<PassthroughRelay::AttemptEndHook> attemptEndHook{nullptr};

std::atomic<PassthroughRelay::ServerReadHook> serverReadHook{nullptr};

std::atomic<PassthroughRelay::ServerTakeHook> serverTakeHook{nullptr};

std::atomic<int64_t> handOverDelayMs{0};

// The share within the descriptor soft limit as it is now (a test, or the
// host, may change it).
size_t dialShare() {
  const int set = dialShareSet.load();
  if (set >= 0) return static_cast<size_t>(set);
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return PassthroughRelay::kMostDialShare;
  return static_cast<size_t>(
      std::min<uint64_t>(r.rlim_cur / PassthroughRelay::kDialShareOf, PassthroughRelay::kMostDialShare));
}

// One more attempt for a relay, counted in `extras`, while the share lasts.
bool takeDialExtra(size_t& extras) {
  const size_t share = dialShare();
  size_t n = dialExtras.load();
  while (n < share) {
    if (dialExtras.compare_exchange_weak(n, n + 1)) {
      ++extras;
      return true;
    }
  }
  return false;
}

// A relay's extra attempts, given back however its dial ends.
struct HeldExtras {
  size_t n = 0;
  HeldExtras() = default;
  HeldExtras(const HeldExtras&) = delete;
  HeldExtras& operator=(const HeldExtras&) = delete;
  ~HeldExtras() { dialExtras.fetch_sub(n); }
};

// An attempt that has not answered gives its place up: closed (the test's
// hook seeing it first).
void endAttempt(int& fd) {
  if (PassthroughRelay::AttemptEndHook hook = attemptEndHook.load()) hook(fd);
  ::close(fd);
  fd = -1;
}

}  // namespace

void PassthroughRelay::setResolverForTesting(Resolver resolver) { resolverFn.store(resolver); }

void PassthroughRelay::setDialShareForTesting(int share) { dialShareSet.store(share < 0 ? -1 : share); }

size_t PassthroughRelay::dialExtrasHeld() { return dialExtras.load(); }

void PassthroughRelay::setAttemptEndHookForTesting(AttemptEndHook hook) { attemptEndHook.store(hook); }

void PassthroughRelay::setServerReadHookForTesting(ServerReadHook hook) { serverReadHook.store(hook); }

void PassthroughRelay::setServerTakeHookForTesting(ServerTakeHook hook) { serverTakeHook.store(hook); }

void PassthroughRelay::setHandOverDelayForTesting(int64_t ms) { handOverDelayMs.store(ms); }

bool PassthroughRelay::connect(const std::string& host, int32_t port) {
  // Told apart from the engine's threads in listings, from its connect on.
  pthread_setname_np(pthread_self(), "tsk-relay");
  std::vector<Attempt> attempts;
  if (port >= 0 && port <= 65535) {
    for (const Address& to : serverAddresses(host, port)) attempts.push_back(Attempt{to});
  }
  if (attempts.empty()) {
    endWith(1011);
    return false;
  }
  // One bound for all the addresses: a server that drops the connection's
  // SYNs (its accept queue full) would keep each for two minutes.
  const int64_t until = now() + kConnectBoundMs;
  int fd = -1;
  HeldExtras extras;
  const Dial dial = awaitDial(attempts, until, fd, extras.n);
  // The attempts that lost, or all of them; their places go back after.
  for (Attempt& a : attempts) {
    if (a.fd >= 0 && a.fd != fd) ::close(a.fd);
  }
  if (dial != Dial::Made) {
    // Ended by its browser (answered already) or by stop(): nothing owed.
    if (dial == Dial::Ended) {
      stop_.store(true, std::memory_order_release);
    } else {
      endWith(1011);
    }
    return false;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard<std::mutex> g(lock_);
  fd_ = fd;
  connected_ = true;
  // Bytes the browser sent while the connection was being made go first.
  if (!flushToServer()) return true;
  if (outAt_ < out_.size()) wake();
  return true;
}

bool PassthroughRelay::redial(Attempt& a, bool& made) {
  made = false;
  const int fd = ::socket(a.to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, a.to.protocol);
  // No descriptor now: the address is tried again at a later turn.
  if (fd < 0) return true;
  made = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.to.address), a.to.size) == 0;
  if (!made && errno != EINPROGRESS && errno != EINTR) {
    ::close(fd);
    return false;
  }
  a.fd = fd;
  a.since = now();
  return true;
}

PassthroughRelay::Dial PassthroughRelay::awaitDial(std::vector<Attempt>& attempts, int64_t until, int& made,
                                                   size_t& extras) {
  // The frames that came with the first message are taken once the first
  // SYN is out: a close among them still leaves a server that answers at
  // once what the browser sent before it.
  bool framesTaken = browserFd_ < 0;
  size_t next = 0;         // the first address not tried yet
  int64_t nextAt = now();  // when it gets its turn
  std::vector<pollfd> fds(2 + attempts.size());
  for (;;) {
    // The relay ends once stopped, or once the browser's close (or the rule
    // it broke) is answered, which is at once, or at the bound of a close.
    // A connection made by then still takes what the browser sent before;
    // no attempt starts after the close.
    const int64_t closeLeftMs = closing_ ? closeLeft() : 0;
    const bool ending = stopped() || (closing_ && (toBrowserAt_ == toBrowser_.size() || closeLeftMs <= 0));
    if (!ending && !closing_ && now() >= until) return Dial::TooLong;
    int64_t left = closing_ ? closeLeftMs : until - now();
    if (!ending && !closing_) {
      const int64_t t = now();
      const auto answered = [](int fd) {
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) != 0;
      };
      const auto open = [&attempts] {
        return static_cast<size_t>(
            std::count_if(attempts.begin(), attempts.end(), [](const Attempt& a) { return a.fd >= 0; }));
      };
      // The places taken from the host's share that no attempt holds now (one
      // refused, or no descriptor for it) go back. Given back here rather than
      // as an attempt closes, a renewal's close and reopen keeps its place.
      while (extras > 0 && open() < kMostAttempts + extras) {
        --extras;
        dialExtras.fetch_sub(1);
      }
      size_t alive = 0;  // the addresses not refused, those not tried yet among them
      for (const Attempt& a : attempts) alive += a.failed ? 0 : 1;
      // Addresses no more than the places each keep one: an attempt that has
      // not answered for kRedialMs is renewed, a fresh SYN instead of the
      // kernel's next, seconds away. One answered since the last wait is
      // taken by the next one.
      if (alive <= kMostAttempts + extras) {
        for (Attempt& a : attempts) {
          if (a.fd < 0) continue;
          if (t - a.since < kRedialMs) {
            left = std::min(left, a.since + kRedialMs - t);
            continue;
          }
          if (answered(a.fd)) continue;
          endAttempt(a.fd);
        }
      }
      // Whose turn it is: the first address not tried yet, once the one
      // before had its delay, failed, or none is open; once each had its
      // turn, the one whose last attempt began the longest ago (an address
      // with a place of its own renews its own). With every place open the
      // turn takes one more from the host's share; with the share spent (a
      // host short of descriptors) the oldest gives its place to the turn
      // once it has lived kAttemptLifeMs, unless it answered meanwhile (the
      // wait below takes it), and the turn waits till then. Going round
      // rather than keeping the first addresses' attempts serves every
      // address alike, to the bound's end: the first is as likely the silent
      // one (an unreachable route of the preferred family). So each address
      // has an attempt that lives to its resent SYN once every
      // kAttemptLifeMs times the addresses per place.
      while (made < 0) {
        Attempt* a = nullptr;
        if (next < attempts.size()) {
          if (t < nextAt && open() > 0) {
            left = std::min(left, nextAt - t);
            break;
          }
          a = &attempts[next];
        } else {
          for (Attempt& c : attempts) {
            if (!c.failed && c.fd < 0 && (a == nullptr || c.since < a->since)) a = &c;
          }
          if (a == nullptr) break;
        }
        if (open() >= kMostAttempts + extras && !takeDialExtra(extras)) {
          Attempt* oldest = nullptr;
          for (Attempt& c : attempts) {
            if (c.fd >= 0 && (oldest == nullptr || c.since < oldest->since)) oldest = &c;
          }
          if (t - oldest->since < kAttemptLifeMs) {
            left = std::min(left, oldest->since + kAttemptLifeMs - t);
            break;
          }
          if (answered(oldest->fd)) break;
          endAttempt(oldest->fd);
        }
        if (next < attempts.size()) {
          ++next;
          nextAt = t + kNextAddressMs;
        }
        bool at = false;
        if (!redial(*a, at)) {
          // Refused at once: the next address does not wait for it.
          a->failed = true;
          nextAt = t;
          continue;
        }
        if (at) made = a->fd;
        // No descriptor now: the address has its turn again soon.
        if (a->fd < 0) {
          left = std::min<int64_t>(left, kIdleWaitMs);
          break;
        }
      }
      const bool waiting = open() > 0;
      // Some SYN is out, or a connection made at once.
      if (!framesTaken && (waiting || made >= 0)) {
        framesTaken = true;
        if (!takeFrames()) return Dial::Ended;
      }
      if (made >= 0) return Dial::Made;
      bool untried = next < attempts.size();
      for (const Attempt& a : attempts) untried = untried || !a.failed;
      if (!untried) return Dial::Failed;
    }
    const int wait = ending ? 0 : static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, kIdleWaitMs)));
    size_t waitingForServer;
    {
      std::lock_guard<std::mutex> g(lock_);
      waitingForServer = out_.size() - outAt_;
    }
    // The browser is read under runOwn's bounds; a side not watched is -1.
    const bool reading = !ending && browserFd_ >= 0 && !closing_ && waitingForServer < kTurnBytes &&
                         answersWaiting_ < kBrowserBacklog;
    const bool writing = !ending && browserFd_ >= 0 && toBrowserAt_ < toBrowser_.size();
    fds[0] = {wakeFd_, POLLIN, 0};
    fds[1] = {reading || writing ? browserFd_ : -1,
              static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0};
    for (size_t i = 0; i < attempts.size(); ++i) fds[2 + i] = {attempts[i].fd, POLLOUT, 0};
    const int r = ::poll(fds.data(), fds.size(), wait);
    if (r < 0 && errno != EINTR) return Dial::Ended;
    for (size_t i = 0; r > 0 && i < attempts.size(); ++i) {
      Attempt& a = attempts[i];
      if (a.fd < 0 || fds[2 + i].revents == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error == 0) {
        made = a.fd;
        return Dial::Made;
      }
      // Refused or unreachable: the next address gets its turn at once.
      ::close(a.fd);
      a.fd = -1;
      a.failed = true;
      nextAt = now();
    }
    if (ending) return Dial::Ended;
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    // A browser that went, without a close or with a failed write, ends it.
    if ((fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) && writing && !flushToBrowser()) return Dial::Ended;
    bool drained = false;
    if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) && reading && !readBrowser(drained)) return Dial::Ended;
  }
}

void PassthroughRelay::wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void PassthroughRelay::stop() {
  stop_.store(true, std::memory_order_release);
  wake();
}

void PassthroughRelay::browserWritten() {
  int n = inFlight_.load();
  while (n > 0 && !inFlight_.compare_exchange_weak(n, n - 1)) {
  }
  // Only a loop held back by the browser, or waiting for its last frames,
  // needs the news.
  if (n >= kBrowserFrames || (n == 1 && draining_.load())) wake();
}

tConnnErrorException* PassthroughRelay::takeError() {
  std::lock_guard<std::mutex> g(lock_);
  tConnnErrorException* e = error_;
  error_ = nullptr;
  return e;
}

void PassthroughRelay::endWith(uint16_t code) {
  // A relay stopped from outside (its browser gone, the module's stop) owes nothing.
  if (stopped()) return;
  uint16_t none = 0;
  endCode_.compare_exchange_strong(none, code);
}

void PassthroughRelay::failSend() {
  serverEnds.fetch_add(1, std::memory_order_relaxed);
  endWith(1011);
  delete error_;
  error_ = new tConnnErrorException(8, TerminalThread::kSource, 604);
  stop_.store(true, std::memory_order_release);
  wake();
}

bool PassthroughRelay::flushToServer() {
  if (!sendWhatFits(fd_, out_.data(), out_.size(), outAt_)) {
    failSend();
    return false;
  }
  dropWritten(out_, outAt_);
  return true;
}

bool PassthroughRelay::send(const void* data, size_t size) {
  if (stopped()) return false;
  std::lock_guard<std::mutex> g(lock_);
  if (stopped()) return false;
  lastActivity_.store(now());
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  // The usual case writes straight through, on the caller's thread.
  if (connected_ && fd_ >= 0 && outAt_ == out_.size() && !sendWhatFits(fd_, bytes, size, done)) {
    failSend();
    return false;
  }
  if (done == size) return true;
  out_.append(bytes + done, size - done);
  const size_t waiting = out_.size() - outAt_;
  noteHeld(waiting);
  // The browser's connection reads no more while kTurnBytes wait, in the
  // middle of a message too (its bytes come as they arrive), as an adopted
  // socket is not read: the loop lets it go on once they drained. What the
  // reads begun before the hold bring comes on top, never refused.
  if (waiting >= kTurnBytes) holding_.store(true);
  // The loop waits for the socket to take the rest.
  if (connected_) wake();
  return true;
}

template <class Work>
PassthroughRelay::Take PassthroughRelay::withBrowser(Work work) {
  if (manager_ == nullptr || browserClosed_) return Take::Gone;
  int64_t pause = 100;  // microseconds
  const int64_t until = steadyMs() + kTakeBoundMs;
  for (;;) {
    if (manager_->findContext(contextId_) == nullptr) return Take::Gone;
    // The frames go out on this thread while it holds the context, and a
    // frame sent whole is completed here too: no engine thread is woken for
    // it. A frame the socket cannot take whole waits for the engine.
    Tessaro::OwnWrites writes;
    if (Tessaro::Context_t* c = manager_->findContextToRun(contextId_, true)) {
      c->status.store(Tessaro::CTX_IDLE);
      auto* json = dynamic_cast<Tessaro::JSON_Context*>(c);
      if (json != nullptr) work(*json);
      if (c->status.load() == Tessaro::CTX_IDLE) writes.complete(c);
      if (c->status.load() != Tessaro::CTX_FREE) c->status.store(Tessaro::CTX_IDLE);
      c->unlock();
      return json != nullptr ? Take::Done : Take::Gone;
    }
    if (!backOff(pause, until)) return Take::Gone;
  }
}

void PassthroughRelay::ping() {
  // The time the ping went out: the browser may see it, and time move on,
  // before the write returns.
  const int64_t sent = now();
  bool ok = true;
  const Take t = withBrowser([&](Tessaro::JSON_Context& c) {
    // Nothing goes after the close frame (the HTTP layer would drop the
    // ping, never to be written): the relay waits for the connection's end.
    if (c.webSocketClosing()) {
      browserClosing_ = true;
      return;
    }
    static const char kEmpty[1] = {0};
    inFlight_.fetch_add(1);
    ok = c.writeWS(0, Tessaro::HTTP_CONNECTION_KEEP_ALIVE, kEmpty, 0, Tessaro::LP_HTTP::WS_PING);
  });
  // A browser that is gone, or that cannot be had for seconds, ends the relay.
  if (t != Take::Done || !ok) stop();
  lastActivity_.store(sent);
}

bool PassthroughRelay::releaseDrained() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (out_.size() - outAt_ >= kTurnBytes) return true;
  }
  if (!holding_.exchange(false)) return true;
  bool ok = true;
  // Taken here, after the hold that the browser's context set when it
  // handed the bytes over: the hold is always let go after it was set.
  const Take t = withBrowser([&](Tessaro::JSON_Context& c) { ok = c.holdInput(false); });
  return t == Take::Done && ok;
}

bool PassthroughRelay::browserCloseQueued() {
  bool queued = true;
  withBrowser([&](Tessaro::JSON_Context& c) { queued = c.webSocketClosing(); });
  return queued;
}

bool PassthroughRelay::readServer(bool& closed) {
  closed = false;
  bool ok = true;
  if (ServerTakeHook hook = serverTakeHook.load()) hook(*this);
  // Read while the context is held, and written in the same hold: bytes the
  // relay has are never waiting for the context while the HTTP layer, which
  // holds it meanwhile, writes a close frame (refusing a message of the
  // browser's) that would go ahead of them.
  const Take t = withBrowser([&](Tessaro::JSON_Context& c) {
    // The HTTP layer queued its close frame (it refused a message of the
    // browser's) in a hold of its own before this one: no frame goes after
    // it, and what the server sends from now on is the relay's to drop. It
    // is left unread: the relay reads its server no more.
    if (c.webSocketClosing()) {
      browserClosing_ = true;
      return;
    }
    size_t got = 0;
    while (got < buffer_.size()) {
      const ssize_t n = ::recv(fd_, buffer_.data() + got, buffer_.size() - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<size_t>(n);
        // Less than asked for: the socket is drained for now.
        if (got < buffer_.size()) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The server closed the stream, or the read failed: what came before
      // still goes to the browser, then the close frame that tells which.
      endWith(n == 0 ? 1000 : 1011);
      serverEnds.fetch_add(1, std::memory_order_relaxed);
      closed = true;
      break;
    }
    if (got == 0) return;
    if (ServerReadHook hook = serverReadHook.load()) hook(got);
    inFlight_.fetch_add(1);
    ok = c.writeWS(0, Tessaro::HTTP_CONNECTION_KEEP_ALIVE, buffer_.data(), got, Tessaro::LP_HTTP::WS_BINARY);
    growFilled(buffer_, got, kTurnBytes);
  });
  return t == Take::Done && ok;
}

void PassthroughRelay::run() {
  buffer_.resize(kFirstBytes);
  if (browserFd_ >= 0) {
    runOwn();
    stop_.store(true, std::memory_order_release);
    finish();
    return;
  }
  for (;;) {
    if (stopped()) break;
    if (holding_.load() && !releaseDrained()) break;
    const int64_t t = now();
    if (t - lastActivity_.load() > pingMs_) ping();
    if (stopped()) break;
    if (browserClosing_) {
      awaitBrowserEnd();
      break;
    }
    bool wantOut;
    {
      std::lock_guard<std::mutex> g(lock_);
      wantOut = outAt_ < out_.size();
    }
    const bool wantIn = inFlight_.load() < kBrowserFrames;
    pollfd fds[2] = {{fd_, static_cast<short>((wantIn ? POLLIN : 0) | (wantOut ? POLLOUT : 0)), 0},
                     {wakeFd_, POLLIN, 0}};
    const int64_t due = lastActivity_.load() + pingMs_ + 1 - now();
    const int wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(due, kIdleWaitMs)));
    const int r = ::poll(fds, 2, wait);
    if (r < 0 && errno != EINTR) break;
    if (r == 0 && wait > 0) giveBack();
    if (r <= 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    if (stopped()) break;
    if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
      std::lock_guard<std::mutex> g(lock_);
      if (outAt_ < out_.size() && !flushToServer()) break;
    }
    if (wantIn && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      bool closed = false;
      if (!readServer(closed)) break;
      if (closed) {
        drainBrowser();
        break;
      }
      if (browserClosing_) {
        awaitBrowserEnd();
        break;
      }
    }
  }
  stop_.store(true, std::memory_order_release);
  finish();
}

void PassthroughRelay::awaitBrowserEnd() {
  // The connection ends once the close frame and what went before it are
  // written, as long as the browser takes to read them: ended meanwhile,
  // the relay would take from it what it has not read yet.
  while (!stopped() && !allStopping() && manager_->findContext(contextId_) != nullptr) {
    pollfd p{wakeFd_, POLLIN, 0};
    if (::poll(&p, 1, kIdleWaitMs) > 0) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
  }
}

void PassthroughRelay::drainBrowser() {
  // The server's last bytes reach the browser before its WebSocket closes;
  // a browser that takes them not within the bound loses them.
  const int64_t until = steadyMs() + kTakeBoundMs;
  draining_.store(true);
  while (inFlight_.load() > 0 && !stopped()) {
    const int64_t left = until - steadyMs();
    if (left <= 0) return;
    pollfd p{wakeFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kIdleWaitMs))) > 0) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
  }
}

void PassthroughRelay::sayHowItEnded() {
  const uint16_t code = endCode_.exchange(0);
  if (code == 0) return;
  if (browserFd_ >= 0) {
    // Written, with what waits before it, as the connection ends (flushOwn).
    closing(code);
    return;
  }
  // Held back for the server, the browser would wait on its writes and never
  // read the close: what it still sends is read again, and dropped.
  holding_.store(false);
  const auto close = [&](Tessaro::JSON_Context& c) {
    c.holdInput(false);
    c.closeWebSocket(code);
  };
  if (withBrowser(close) != Take::Done) return;
  int64_t pause = 100;  // microseconds
  const int64_t until = steadyMs() + kTakeBoundMs;
  while (manager_->findContext(contextId_) != nullptr && !allStopping() && backOff(pause, until)) {
  }
}

void PassthroughRelay::finish() {
  sayHowItEnded();
  {
    std::lock_guard<std::mutex> g(lock_);
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      fd_ = -1;
    }
    connected_ = false;
  }
  // The relay's own descriptor only: the connection itself is the context's
  // to end. What the browser sent that the relay did not read goes first:
  // closed with it unread, the connection would be reset, and the browser
  // lose what it has not taken yet of the last frames, the close among them.
  int lingerMs = 0;
  std::string rest;
  if (browserFd_ >= 0) {
    uint64_t dropped = 0;
    // The close frame out in time, the connection's end lingers for the
    // rest of the bound (see Tessaro::SocketClose).
    if (closing_ && flushOwn(dropped)) lingerMs = static_cast<int>(std::max<int64_t>(1, closeBy_ - steadyMs()));
    // One the idle rule ended lingers as an answer's connection does,
    // whether or not its close frame went out.
    if (idleEnded_) lingerMs = std::max(lingerMs, 1);
    // A frame its socket took part of goes whole at the linger, ahead of
    // anything (see Tessaro::SocketClose); what follows it is dropped.
    if (lingerMs > 0) rest = cutFrameRest();
    Tessaro::readAndDrop(browserFd_, dropped);
    ::close(browserFd_);
    browserFd_ = -1;
    if (const int64_t delay = handOverDelayMs.load(); delay > 0 && lingerMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  closeBrowser(lingerMs, rest);
  // Its place among the programs goes back with its sockets.
  place_.reset();
}

bool PassthroughRelay::flushOwn(uint64_t& dropped) {
  bool reading = true;  // until the browser's end (or a failure, or too much)
  while (!allStopping()) {
    if (!flushToBrowser()) return false;
    if (toBrowserAt_ == toBrowser_.size()) {
      // The socket's linger goes on from the browser's taking as it is: the
      // take that let the last bytes in is dated here.
      if (Tessaro::wsRefusal(closeCode_))
        Tessaro::peerTakes(browserFd_, static_cast<int64_t>(toBrowserAccepted_), closeTaking_, steadyMs());
      return true;
    }
    if (reading) reading = Tessaro::readAndDrop(browserFd_, dropped);
    const int64_t wait = closeLeft();
    if (wait <= 0) return false;
    pollfd fds[2] = {{browserFd_, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait)) < 0 && errno != EINTR) return false;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
  }
  return false;
}

void PassthroughRelay::closeBrowser(int lingerMs, const std::string& rest) {
  if (manager_ == nullptr || browserClosed_) return;
  browserClosed_ = true;
  // The WebSocket ends the way one that its peer closed ends: an empty read
  // runs through the context, whose end closes its connection at once.
  int64_t pause = 100;  // microseconds
  const int64_t until = steadyMs() + kTakeBoundMs;
  for (;;) {
    if (manager_->findContext(contextId_) == nullptr) return;
    Tessaro::CONTEXT_TO_RUN run(manager_, contextId_, Tessaro::Context_t::SIDE_TOSKEL, true, false, false);
    if (run.getResult() == 0) {
      Tessaro::Context_t* c = run.getContext();
      const uint64_t handle = c->primaryHandle.load();
      if (Tessaro::Handle_t* h = manager_->findHandle(handle)) {
        if (lingerMs > 0) {
          h->oweRest(rest);
          h->lingerMs = lingerMs;
          h->lingerOnClose = true;
          // A browser refused for breaking the rules gives its place up
          // first, and lingers only while it takes what waits for it.
          h->lingerYields = Tessaro::wsRefusal(closeCode_);
          // From the browser's last take on: what it takes during the
          // hand-over counts.
          h->lingerTookAtMs = closeTaking_.atMs;
          h->lingerUntaken = static_cast<int64_t>(toBrowserAccepted_) - closeTaking_.took;
        }
        h->idleEnded = idleEnded_;
      }
      if (auto* json = dynamic_cast<Tessaro::JSON_Context*>(c)) json->disconnect();
      Tessaro::Message_t* m = c->endOfStreamMessage(manager_, handle);
      if (m == nullptr) return;
      run.execute(m);
      m->freeForUse();
      return;
    }
    if (run.getResult() != 4 || !backOff(pause, until)) return;
  }
}

// ---------------------------------------------------------------------------
// An adopted browser socket.

void PassthroughRelay::runOwn() {
  // Its own epoll: the sockets stay registered (edge-triggered), so a wait
  // costs no setting up of the watch on each of them.
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  constexpr uint64_t kServer = 0, kBrowser = 1, kWake = 2;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = kServer;
  bool ok = epoll_ctl(ep, EPOLL_CTL_ADD, fd_, &ev) == 0;
  ev.data.u64 = kBrowser;
  ok = ok && epoll_ctl(ep, EPOLL_CTL_ADD, browserFd_, &ev) == 0;
  ev.events = EPOLLIN;
  ev.data.u64 = kWake;
  ok = ok && epoll_ctl(ep, EPOLL_CTL_ADD, wakeFd_, &ev) == 0;
  // The bytes that came with the first message go first.
  ok = ok && takeFrames() && turn(0, 0);
  int64_t nextTick = 0;
  int64_t lastEvent = steadyMs();
  while (ok) {
    const int64_t s = steadyMs();
    if (s >= nextTick) {
      if (!tick()) break;
      nextTick = s + kIdleWaitMs / 4;
    }
    // Pings are due on the injectable clock: checked at least every tick.
    // (A relay closing has left this loop: its end goes on in finish().)
    const int64_t wait =
        std::max<int64_t>(0, std::min<int64_t>(lastActivity_.load() + pingMs_ + 1 - now(), kIdleWaitMs / 4));
    epoll_event events[3];
    const int n = epoll_wait(ep, events, 3, static_cast<int>(wait));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) {
      nextTick = 0;
      if (steadyMs() - lastEvent >= kIdleGiveBackMs) giveBack();
      continue;
    }
    lastEvent = steadyMs();
    uint32_t server = 0, browser = 0;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kServer) server = events[i].events;
      if (events[i].data.u64 == kBrowser) browser = events[i].events;
      if (events[i].data.u64 == kWake) {
        uint64_t v;
        (void)!::read(wakeFd_, &v, sizeof v);
      }
    }
    ok = turn(server, browser);
    countHeld();
  }
  ::close(ep);
}

void PassthroughRelay::countHeld() {
  size_t held = buffer_.capacity();
  {
    std::lock_guard<std::mutex> g(lock_);
    held += out_.capacity();
  }
  if (browserFd_ >= 0) held += in_.capacity() + toBrowser_.capacity() + control_.capacity() + textPiece_.capacity();
  held_.store(held, std::memory_order_relaxed);
}

void PassthroughRelay::giveBack() {
  size_t released = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    released += shrinkPending(out_, outAt_);
  }
  // The server's bytes are read into buffer_ and go on in the same turn.
  size_t none = 0, empty = 0;
  released += shrinkRead(buffer_, none, empty);
  if (browserFd_ >= 0) {
    released += shrinkRead(in_, inAt_, inEnd_);
    const size_t before = toBrowserAt_;
    released += shrinkPending(toBrowser_, toBrowserAt_);
    toBrowserBase_ += before - toBrowserAt_;
    textPiece_.clear();
    released += shrinkPending(textPiece_, none);
  }
  countHeld();
  // The allocator keeps freed blocks below its mapping threshold: a
  // megabyte let go is worth handing back to the system, here, as the relay
  // is idle (a worker started from this thread would bear its name).
  if (released >= (size_t{1} << 20)) Tessaro::tsk::releaseFreeHeapHere();
}

bool PassthroughRelay::tick() {
  if (stopped() || closing_) return false;
  const int64_t t = now();
  // Without an idle time nothing here could end the relay: the lock and the
  // socket's queue are not asked.
  if (idleMs_ > 0) {
    size_t waitingForServer;
    {
      std::lock_guard<std::mutex> g(lock_);
      waitingForServer = out_.size() - outAt_;
    }
    // Bytes of the browser's wait unread while the relay holds it back for
    // its server: it is not silent, whatever it last sent. Held back by the
    // pongs it leaves unread, it is: that costs the browser, not its relay.
    if (browserReadable_ && waitingForServer >= kTurnBytes) browserHeard_ = t;
    noteTaken(t);
    // A browser that sends nothing, not even the answers to the pings, or
    // that takes nothing of what waits for it, for the idle time is gone: its
    // relay ends as its receive timer would have, telling it so if it still
    // reads. One that took nothing for so long takes no close frame either:
    // it has it only if its socket takes it now.
    const bool tookNothing = t - browserTook_ > idleMs_;
    if (t - browserHeard_ > idleMs_ || tookNothing) {
      closing(1011, tookNothing ? 0 : kCloseBoundMs);
      idleEnded_ = true;
      return false;
    }
  }
  if (t - lastActivity_.load() > pingMs_) {
    lastActivity_.store(t);
    if (keepAlive_) keepAlive_();
    if (!toBrowser(0x9, nullptr, 0)) return false;
  }
  if (browserSpoke_ && keepAlive_) {
    // The session is in use while its browser speaks.
    browserSpoke_ = false;
    keepAlive_();
  }
  return true;
}

uint64_t PassthroughRelay::takenByBrowser() const {
  // Those its socket accepted less those still queued there, not
  // acknowledged by the browser.
  int queued = 0;
  if (ioctl(browserFd_, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  return toBrowserAccepted_ - static_cast<uint64_t>(queued);
}

void PassthroughRelay::noteTaken(int64_t t) {
  const uint64_t taken = takenByBrowser();
  if ((toBrowserAt_ == toBrowser_.size() && taken == toBrowserAccepted_) || taken != browserTaken_) {
    browserTaken_ = taken;
    browserTook_ = t;
  }
}

bool PassthroughRelay::turn(uint32_t serverEvents, uint32_t browserEvents) {
  if (stopped()) return false;
  if ((browserEvents & EPOLLOUT) && !flushToBrowser()) return false;
  if (serverEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
    std::lock_guard<std::mutex> g(lock_);
    if (outAt_ < out_.size() && !flushToServer()) return false;
  }
  if (serverEvents & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) serverReadable_ = true;
  if (browserEvents & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) browserReadable_ = true;
  if (serverEvents & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) serverHup_ = true;
  if (browserEvents & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) browserHup_ = true;
  for (;;) {
    // Closing, the relay's loop is done: the connection ends in finish().
    if (closing_) return false;
    bool progress = false;
    if (serverReadable_ && toBrowser_.size() - toBrowserAt_ < kBrowserBacklog) {
      bool drained = false;
      if (!readServerOwn(drained)) return false;
      serverReadable_ = !drained;
      progress = true;
    }
    if (closing_) continue;
    size_t waitingForServer;
    {
      std::lock_guard<std::mutex> g(lock_);
      waitingForServer = out_.size() - outAt_;
    }
    // The browser is read while the server's bytes wait for it, but not
    // while kBrowserBacklog bytes of answers do: pongs to the pings of a
    // browser that reads nothing would pile up.
    if (browserReadable_ && waitingForServer < kTurnBytes && answersWaiting_ < kBrowserBacklog) {
      bool drained = false;
      if (!readBrowser(drained)) return false;
      browserReadable_ = !drained;
      progress = true;
    }
    if (!progress || stopped()) return !stopped();
  }
}

int64_t PassthroughRelay::closeLeft() {
  const int64_t s = steadyMs();
  const int64_t left = closeBy_ - s;
  if (left <= 0 || !Tessaro::wsRefusal(closeCode_)) return std::min<int64_t>(left, kIdleWaitMs);
  // A refused browser's close goes on only while it takes what waits for
  // it, looked at often enough to date a take within a look.
  if (!Tessaro::peerTakes(browserFd_, static_cast<int64_t>(toBrowserAccepted_), closeTaking_, s)) return 0;
  return std::min<int64_t>({left, closeTaking_.atMs + Tessaro::lingerMs() - s, Tessaro::kLingerLookMs});
}

void PassthroughRelay::closing(uint16_t code, int64_t boundMs) {
  if (closing_) return;
  closing_ = true;
  closeCode_ = code;
  closeBy_ = steadyMs() + boundMs;
  closeTaking_ = Tessaro::watchPeer(browserFd_, static_cast<int64_t>(toBrowserAccepted_), steadyMs());
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  (void)toBrowser(0x8, payload, sizeof payload);
}

bool PassthroughRelay::readServerOwn(bool& drained) {
  size_t got = 0;
  uint16_t closed = 0;
  drained = false;
  while (got < buffer_.size()) {
    const ssize_t n = ::recv(fd_, buffer_.data() + got, buffer_.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      // Less than asked for: drained, and new bytes are reported anew; not
      // the end of the stream, though, if it came in the same report.
      drained = got < buffer_.size() && !serverHup_;
      if (drained) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      drained = true;
      break;
    }
    // The server closed the stream, or the read failed: what came before
    // still goes to the browser, then the close frame that tells which.
    closed = n == 0 ? 1000 : 1011;
    break;
  }
  if (got > 0) {
    if (ServerReadHook hook = serverReadHook.load()) hook(got);
    if (!toBrowser(0x2, buffer_.data(), got)) return false;
  }
  growFilled(buffer_, got, kTurnBytes);
  if (closed != 0) {
    serverEnds.fetch_add(1, std::memory_order_relaxed);
    closing(closed);
  }
  return true;
}

bool PassthroughRelay::toBrowser(int opcode, const char* data, size_t size) {
  unsigned char head[10];
  const size_t h = Tessaro::writeWsFrameHead(head, true, opcode, size);
  size_t sent = 0;
  if (toBrowserAt_ == toBrowser_.size()) {
    // The usual case: straight to the socket, head and payload in one call.
    iovec v[2] = {{head, h}, {const_cast<char*>(data), size}};
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = size > 0 ? 2 : 1;
    for (;;) {
      const ssize_t n = ::sendmsg(browserFd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent = static_cast<size_t>(n);
        toBrowserAccepted_ += sent;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    toBrowserBase_ += toBrowser_.size();
    toBrowser_.clear();
    toBrowserAt_ = 0;
  }
  if (sent < h) {
    toBrowser_.append(reinterpret_cast<const char*>(head) + sent, h - sent);
    sent = h;
  }
  if (sent - h < size) toBrowser_.append(data + (sent - h), size - (sent - h));
  if (toBrowserAt_ < toBrowser_.size()) {
    const uint64_t end = toBrowserAccepted_ + (toBrowser_.size() - toBrowserAt_);
    frameEnds_.emplace_back(end - h - size, end);
  }
  return true;
}

std::string PassthroughRelay::cutFrameRest() const {
  // The first frame the socket did not take whole: owed only when it took
  // part of it (began before what the socket accepted).
  if (frameEnds_.empty() || toBrowserAt_ >= toBrowser_.size()) return std::string();
  const auto [begin, end] = frameEnds_.front();
  if (begin >= toBrowserAccepted_ || end <= toBrowserAccepted_) return std::string();
  const size_t left = static_cast<size_t>(std::min<uint64_t>(end - toBrowserAccepted_, toBrowser_.size() - toBrowserAt_));
  return toBrowser_.substr(toBrowserAt_, left);
}

bool PassthroughRelay::flushToBrowser() {
  const size_t from = toBrowserAt_;
  const bool ok = sendWhatFits(browserFd_, toBrowser_.data(), toBrowser_.size(), toBrowserAt_);
  toBrowserAccepted_ += toBrowserAt_ - from;
  while (!frameEnds_.empty() && frameEnds_.front().second <= toBrowserAccepted_) frameEnds_.pop_front();
  if (!ok) return false;
  const size_t before = toBrowserAt_;
  dropWritten(toBrowser_, toBrowserAt_);
  toBrowserBase_ += before - toBrowserAt_;
  const uint64_t written = toBrowserBase_ + toBrowserAt_;
  while (!answers_.empty() && answers_.front().first <= written) {
    answersWaiting_ -= answers_.front().second;
    answers_.pop_front();
  }
  return true;
}

bool PassthroughRelay::toServer(const char* data, size_t size) {
  if (size == 0) return true;
  lastActivity_.store(now());
  browserSpoke_ = true;
  std::lock_guard<std::mutex> g(lock_);
  size_t done = 0;
  // While the connection is being made, all of it waits.
  if (connected_ && outAt_ == out_.size() && !sendWhatFits(fd_, data, size, done)) {
    failSend();
    return false;
  }
  // Bounded: the browser is not read while kTurnBytes wait here.
  if (done < size) {
    out_.append(data + done, size - done);
    noteHeld(out_.size() - outAt_);
  }
  return true;
}

bool PassthroughRelay::readBrowser(bool& drained) {
  drained = false;
  if (inAt_ > 0) {
    std::memmove(in_.data(), in_.data() + inAt_, inEnd_ - inAt_);
    inEnd_ -= inAt_;
    inAt_ = 0;
  }
  // Full of a frame's head not yet whole: room for the rest.
  growFilled(in_, inEnd_, kTurnBytes);
  for (;;) {
    const size_t room = in_.size() - inEnd_;
    if (room == 0) {
      // Never so while frames are taken as they come; a guard all the same.
      drained = true;
      return true;
    }
    const ssize_t n = ::recv(browserFd_, in_.data() + inEnd_, room, MSG_DONTWAIT);
    if (n > 0) {
      inEnd_ += static_cast<size_t>(n);
      browserHeard_ = now();
      drained = static_cast<size_t>(n) < room && !browserHup_;
      growFilled(in_, inEnd_, kTurnBytes);
      return takeFrames();
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      drained = true;
      return true;
    }
    // The browser went without a close frame: the server's connection ends.
    return false;
  }
}

bool PassthroughRelay::failBrowser(uint16_t code) {
  // A browser that broke the rules is owed no more time than an HTTP
  // answer's linger once it takes nothing; while it takes what was queued
  // for it before the close frame, its close has the bound of any (flushOwn).
  closing(code);
  return true;
}

bool PassthroughRelay::takeFrames() {
  while (!closing_) {
    auto* in = reinterpret_cast<unsigned char*>(in_.data()) + inAt_;
    const uint64_t n = inEnd_ - inAt_;
    if (!inFrame_) {
      // The same rules as the HTTP layer's reader of the browser's frames.
      const size_t header = Tessaro::readWsFrameHead(in, n, frame_);
      if (n < 2) return true;
      const int op = frame_.opcode;
      const bool control = op >= 0x8;
      if (frame_.rsv != 0) return failBrowser(1002);
      if (op != 0x0 && op != 0x1 && op != 0x2 && op != 0x8 && op != 0x9 && op != 0xA) return failBrowser(1002);
      if (control && !frame_.fin) return failBrowser(1002);
      if (op == 0x0 && !inMessage_) return failBrowser(1002);
      if ((op == 0x1 || op == 0x2) && inMessage_) return failBrowser(1002);
      if (control && frame_.length > 125) return failBrowser(1002);
      // A browser masks every frame it sends.
      if (!frame_.masked) return failBrowser(1002);
      if (header == 0) return true;
      if (frame_.length > Tessaro::kWsLengthMax) return failBrowser(1002);
      if (!control && !Tessaro::wsMessageFits(messageBytes_, frame_.length, messageLimit_)) return failBrowser(1009);
      if (op == 0x1 || op == 0x2) {
        text_ = op == 0x1;
        if (text_) textStream_.reset();
      }
      if (control) {
        control_.clear();
      } else {
        messageBytes_ += frame_.length;
        inMessage_ = true;
      }
      inFrame_ = true;
      frameDone_ = 0;
      inAt_ += header;
      continue;
    }
    const uint64_t take = std::min<uint64_t>(frame_.length - frameDone_, n);
    char* bytes = reinterpret_cast<char*>(in);
    if (frame_.masked) unmask(bytes, take, frame_.mask, frameDone_);
    if (frame_.opcode >= 0x8) {
      control_.append(bytes, take);
    } else if (text_) {
      // On to the server as it comes, checked as it passes; the end of the
      // message is where the last frame's bytes end.
      const char* going = nullptr;
      size_t size = 0;
      const bool ends = frame_.fin && frameDone_ + take == frame_.length;
      if (!textStream_.take(bytes, take, ends, going, size, textPiece_)) return failBrowser(1007);
      if (!toServer(going, size)) return false;
    } else if (!toServer(bytes, take)) {
      return false;
    }
    frameDone_ += take;
    inAt_ += take;
    if (frameDone_ < frame_.length) return true;  // the rest is on its way
    inFrame_ = false;
    switch (frame_.opcode) {
      case 0x8: {
        const int answer = Tessaro::wsCloseAnswer(control_.data(), control_.size());
        if (answer <= 0) return failBrowser(answer < 0 ? 1007 : 1002);
        // The browser ends the relay: its close is answered, the server's
        // connection closes.
        closing(static_cast<uint16_t>(answer));
        return true;
      }
      case 0x9: {
        if (!toBrowser(0xA, control_.data(), control_.size())) return false;
        // Counted until written, behind whatever of the server's waits.
        const uint64_t end = toBrowserBase_ + toBrowser_.size();
        if (end > toBrowserBase_ + toBrowserAt_) {
          answers_.emplace_back(end, 2 + control_.size());
          answersWaiting_ += 2 + control_.size();
        }
        continue;
      }
      case 0xA:
        continue;
      default:
        break;
    }
    if (!frame_.fin) continue;
    inMessage_ = false;
    messageBytes_ = 0;
  }
  return true;
}

// Concurrent browser sessions against the gateway, each running the stand-in's
// dialog round trip over and over: click the button, get the message box,
// answer it, get the click's completion. A WebSocket client of its own (the
// binary browser form, acknowledging every response), one epoll loop for all
// sessions. With --direct the same round trip runs straight against the
// stand-in over the client protocol, which gives the latency the gateway adds.
//
//   sessions_bench --port P --sessions N [--seconds S] [--host-pid PID] [--direct]
//                  [--paced] [--idle S [--spread T]] [--storm disconnect|abandon]
//
// --storm: N sessions click and stay at the message box; one more session
// (the observer) is open beside them. Then all N end at once: "disconnect"
// sends each program's disconnect and closes its socket; "abandon" leaves
// them silent, for the host's sweep to close once they have been idle for
// its session_timeout. The observer clicks every
// 200 ms meanwhile; printed are its slowest round trip from the storm until
// the N programs' threads have left the host (--host-pid), and how long that
// took.
//
// Closed loop (the default): every session runs the round trip as fast as it
// can. --paced: one round trip a second per session, their starts spread over
// the second. --idle S: the sessions stay open and quiet for S seconds (with
// --host-pid the host's CPU and context switches are read from /proc over
// that time), then each runs one round trip, their starts spread over T
// seconds (10 by default).
//
// Prints one line: sessions, round trips, round trips/s, p50 and p99 of the
// round trip in microseconds, with --host-pid the host's resident memory
// before the sessions, with them, and per session, and after --idle the
// host's CPU (percent of one core) and context switches per second.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <queue>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr uint16_t kCreateDialog = 0x0207, kCreateButton = 0x0028, kSetText = 0x00F2, kShow = 0x00F7;
constexpr uint16_t kMessageBox = 0x809C, kMethodCall = 0x0429, kClick = 0x8021, kRemoteStarted = 0x823E;
constexpr uint16_t kSetBounds = 0x00C6, kSetFocus = 0x00D6, kSetEnabled = 0x00D4, kReturn = 0xC16E;
constexpr uint16_t kButton = 3;

// ---- bytes ---------------------------------------------------------------

struct Out {
  Bytes b;
  Out& u8(unsigned v) { b.push_back(uint8_t(v)); return *this; }
  Out& u16(unsigned v) { return u8(v & 0xFF).u8(v >> 8); }
  Out& u32(uint32_t v) { for (int i = 0; i < 4; ++i) u8((v >> (8 * i)) & 0xFF); return *this; }
  Out& text(const std::string& s) { u32(uint32_t(s.size())); b.insert(b.end(), s.begin(), s.end()); return *this; }
};

struct In {
  const unsigned char* p;
  size_t n, at = 0;
  bool ok = true;
  In(const unsigned char* data, size_t size) : p(data), n(size) {}
  bool need(size_t k) { if (!ok || n - at < k) ok = false; return ok; }
  unsigned u8() { return need(1) ? p[at++] : 0; }
  unsigned u16() { if (!need(2)) return 0; unsigned v = p[at] | p[at + 1] << 8; at += 2; return v; }
  uint32_t u32() { if (!need(4)) return 0; uint32_t v = 0; for (int i = 0; i < 4; ++i) v |= uint32_t(p[at + i]) << (8 * i); at += 4; return v; }
  std::string text() { uint32_t k = u32(); if (!need(k)) return {}; std::string s(reinterpret_cast<const char*>(p + at), k); at += k; return s; }
  void skip(size_t k) { if (need(k)) at += k; }
};

// ---- the browser's side ----------------------------------------------------

Bytes startCommand() { return Out().u8(1).u32(0).b; }
Bytes pollingCommand(const std::string& s) { return Out().u8(4).text(s).b; }
Bytes ackCommand(const std::string& s, const std::string& t, const std::string& id) {
  return Out().u8(2).u8(6).text(s).text(t).text(id).b;
}
Bytes connectCommand(const std::string& s, const std::string& t) {
  Out o;
  o.u8(2).u8(1).text(s).text(t).text("ISO-8859-1").text("bench").text("").text("").text("").u32(0);
  o.text("").text("").u32(0).text("").text("").u8(0);
  for (int i = 0; i < 5; ++i) o.u32(i < 4 ? 800 : 0);
  return o.b;
}
Bytes sendCommand(const std::string& s, const std::string& t, const std::string& promise, uint16_t comp, uint16_t code,
                  const Bytes& fields) {
  Out o;
  o.u8(2).u8(2).text(s).text(t).text(promise).u16(comp).u16(code);
  o.b.insert(o.b.end(), fields.begin(), fields.end());
  return o.b;
}
Bytes startFields() {  // MS_REMOTESTARTED: rtype 1, program "bench", the rest empty
  Out o;
  o.u32(1).u32(0).text("bench").u32(0).u8(0).text("").text("").u32(0).u16(0).u32(800).u32(600).u32(0);
  return o.b;
}
Bytes respondCommand(const std::string& s, const std::string& t, const std::string& id, int32_t nreturn) {
  return Out().u8(2).u8(3).text(s).text(t).text(id).u16(1).u16(kMessageBox).u32(uint32_t(nreturn)).b;
}

// Skips one message's fields; false for a code it does not know.
bool skipFields(In& in, uint16_t code) {
  switch (code) {
    case kCreateDialog: case kCreateButton: in.skip(4); return true;
    case kSetText: in.text(); return true;
    case kShow: case kClick: case kRemoteStarted: return true;
    case kMessageBox: in.text(); in.text(); in.skip(4); return true;
    case kSetBounds: in.skip(9); return true;
    case kSetFocus: in.skip(2); return true;
    case kSetEnabled: in.skip(1); return true;
    case kMethodCall: {
      in.skip(4);
      uint32_t n = in.u32();
      for (uint32_t i = 0; i < n && in.ok; ++i) {
        unsigned t = in.u8();
        if (t == 'C' || t == 'I' || t == 'D') in.text();
        else if (t == 'L') in.skip(1);
        else if (t == 'N') in.skip(8);
      }
      return true;
    }
    default: return false;
  }
}

struct Frame {
  int status = 0;
  unsigned kind = 0;
  std::string session, thread, id, promise;
  bool box = false, dialog = false, error = false;
};

bool decodeFrame(const Bytes& f, Frame& out) {
  In in(f.data(), f.size());
  out.status = int16_t(in.u16());
  std::string text = in.text();
  out.kind = in.u8();
  if (!in.ok) return false;
  if (out.kind == 0) {
    size_t q = text.find('\'');
    size_t e = q == std::string::npos ? q : text.find('\'', q + 1);
    if (e != std::string::npos) out.session = text.substr(q + 1, e - q - 1);
    return true;
  }
  if (out.kind == 3) return true;
  out.thread = in.text();
  out.id = in.text();
  if (out.kind == 2) {
    out.promise = in.text();
    uint16_t code = uint16_t(in.u16());
    in.u16();
    if (!skipFields(in, code)) return in.ok;
  }
  uint32_t count = in.u32();
  for (uint32_t i = 0; i < count && in.ok; ++i) {
    uint16_t code = uint16_t(in.u16());
    in.u16();
    if (code == kMessageBox) out.box = true;
    if (code == kShow) out.dialog = true;
    if (code == kMethodCall) out.error = true;
    if (!skipFields(in, code)) break;
  }
  return in.ok;
}

// ---- the client protocol, for the direct baseline ---------------------------

Bytes frame(const std::vector<std::pair<uint16_t, std::pair<uint16_t, Bytes>>>& msgs) {
  Out pack;
  pack.u16(0xAB21).u32(0);
  for (auto& m : msgs) {
    pack.u32(uint32_t(4 + m.second.second.size())).u16(m.first).u16(m.second.first);
    pack.b.insert(pack.b.end(), m.second.second.begin(), m.second.second.end());
  }
  uint32_t n = uint32_t(pack.b.size());
  for (int i = 0; i < 4; ++i) pack.b[2 + i] = uint8_t(n >> (8 * i));
  Out f;
  f.u32(n);  // the packs of this round trip stay below the compression threshold
  f.b.insert(f.b.end(), pack.b.begin(), pack.b.end());
  return f.b;
}

// ---- connections -------------------------------------------------------------

enum class State { Connecting, Handshake, Starting, Opening, Ready, WaitBox, WaitEnd, AtBox, Done, Failed };

struct Session {
  int fd = -1;
  int number = 0;
  State state = State::Connecting;
  Clock::time_point due;  // paced: the next click
  Bytes in, out;
  size_t outAt = 0;
  std::string session, thread;
  int promises = 0;
  std::string clickPromise;
  Clock::time_point t0;
  bool holdAtBox = false;  // storm: stays at the box once it shows
};

class Bench {
 public:
  Bench(int port, int sessions, bool direct) : port_(port), direct_(direct), sessions_(size_t(sessions)) {}

  bool open() {
    ep_ = epoll_create1(0);
    return ep_ >= 0 && topUp();
  }

  // Runs the loop until every session is ready (or has failed), or the limit.
  int establish(int seconds) {
    auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until && ready_ + failed_ < int(sessions_.size())) {
      if (!topUp()) break;
      turn(50);
    }
    return ready_;
  }

  void measure(int seconds) {
    measuring_ = true;
    for (Session& s : sessions_)
      if (s.state == State::Ready) click(s);
    auto start = Clock::now();
    auto until = start + std::chrono::seconds(seconds);
    while (Clock::now() < until) turn(20);
    measuring_ = false;
    elapsed_ = std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Every session clicks once per period, the first clicks spread evenly
  // over the first period; with once set, each clicks a single time.
  void pace(double seconds, std::chrono::microseconds period, bool once) {
    const auto start = Clock::now();
    const size_t n = sessions_.size();
    dueQueue_ = {};
    for (size_t i = 0; i < n; ++i) {
      sessions_[i].due = start + period * long(i) / long(n);
      if (sessions_[i].state == State::Ready) dueQueue_.push({sessions_[i].due, i});
    }
    period_ = period;
    once_ = once;
    measuring_ = true;
    pacing_ = true;
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
      auto now = Clock::now();
      if (now >= until) break;
      if (once && dueQueue_.empty() && outstanding() == 0) break;
      while (!dueQueue_.empty() && dueQueue_.top().first <= now) {
        Session& s = sessions_[dueQueue_.top().second];
        dueQueue_.pop();
        if (s.state == State::Ready) click(s);
      }
      long wait = 20;
      if (!dueQueue_.empty())
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(dueQueue_.top().first - Clock::now()).count();
      turn(int(std::max<long>(0, std::min<long>(wait, 20))));
    }
    measuring_ = false;
    pacing_ = false;
    elapsed_ = std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Runs the loop without traffic (pings are still answered).
  void idle(int seconds) {
    auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) turn(100);
  }

  // Storm: every session but the last clicks and stays at the box.
  int holdAtBox(int seconds) {
    for (size_t i = 0; i + 1 < sessions_.size(); ++i) {
      Session& s = sessions_[i];
      if (s.state != State::Ready) continue;
      s.holdAtBox = true;
      click(s);
    }
    const int want = ready_ - 1;
    auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until && atBox_ < want) turn(50);
    return atBox_;
  }

  // Storm: the sessions at the box end at once (with a disconnect of their
  // programs), or fall silent.
  void endAtBox(bool disconnect) {
    for (size_t i = 0; i + 1 < sessions_.size(); ++i) {
      Session& s = sessions_[i];
      if (s.state != State::AtBox) continue;
      epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
      s.state = State::Done;
      if (!disconnect) continue;  // left open and silent until the end
      // The browser sends its disconnect as text (the binary form has none).
      const std::string json =
          "{\"action\":\"execute\",\"event\":\"disconnect\",\"session\":\"" + s.session + "\",\"thread\":\"" + s.thread + "\"}";
      sendFrame(s, Bytes(json.begin(), json.end()), 0x81);
      ::close(s.fd);
      s.fd = -1;
    }
  }

  // Storm: the observer (the last session) clicks every period until done()
  // says so or the limit; its round trips go to latencies.
  template <typename Done>
  double observe(std::chrono::milliseconds period, int limitSeconds, Done done) {
    Session& s = sessions_.back();
    measuring_ = true;
    // One click per period, none on the heels of the last.
    pacing_ = true;
    once_ = true;
    const auto start = Clock::now();
    const auto limit = start + std::chrono::seconds(limitSeconds);
    auto next = start;
    double finished = -1;
    while (Clock::now() < limit) {
      const auto now = Clock::now();
      if (finished < 0 && done()) finished = std::chrono::duration<double>(now - start).count();
      // A round trip under way is waited for, even after the end.
      if (finished >= 0 && s.state != State::WaitBox && s.state != State::WaitEnd) break;
      if (s.state == State::Ready && now >= next) {
        click(s);
        next = now + period;
      }
      turn(5);
    }
    // A click still unanswered at the limit counts with what it has waited.
    if (s.state == State::WaitBox || s.state == State::WaitEnd)
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s.t0).count());
    measuring_ = false;
    pacing_ = false;
    return finished;
  }

  int outstanding() const {
    int n = 0;
    for (const Session& s : sessions_) n += s.state == State::WaitBox || s.state == State::WaitEnd ? 1 : 0;
    return n;
  }

  void close() {
    for (Session& s : sessions_)
      if (s.fd >= 0) ::close(s.fd);
    if (ep_ >= 0) ::close(ep_);
  }

  std::vector<double> latencies;
  double elapsed_ = 0;
  // Sessions are opened a wave at a time: a burst of thousands of
  // connections overflows the listener's backlog, and the connections the
  // kernel drops then are reset, which measures the backlog, not the host.
  static constexpr int kOpening = 64;
  bool topUp() {
    while (opened_ < sessions_.size() && int(opened_) - ready_ - failed_ < kOpening) {
      if (!openOne(opened_)) return false;
      ++opened_;
    }
    return true;
  }
  bool openOne(size_t i) {
    Session& s = sessions_[i];
    s.number = int(i);
    s.thread = "b" + std::to_string(i);
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return false;
    int on = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return false;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    e.data.u64 = i;
    epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &e);
    return true;
  }
  size_t opened_ = 0;
  int ready_ = 0, failed_ = 0, atBox_ = 0;
  std::string firstFailure;

 private:
  void turn(int ms) {
    epoll_event events[256];
    int n = epoll_wait(ep_, events, 256, ms);
    for (int i = 0; i < n; ++i) {
      Session& s = sessions_[events[i].data.u64];
      if (s.state == State::Failed) continue;
      if (events[i].events & EPOLLOUT) writable(s);
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable(s);
    }
  }

  void fail(Session& s, const std::string& why) {
    if (s.state == State::Ready) --ready_;
    s.state = State::Failed;
    ++failed_;
    if (firstFailure.empty()) firstFailure = "session " + std::to_string(s.number) + ": " + why;
    epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
  }

  void queue(Session& s, const Bytes& b) {
    s.out.insert(s.out.end(), b.begin(), b.end());
    writable(s);
  }

  // A masked binary WebSocket frame.
  void sendFrame(Session& s, const Bytes& payload, unsigned char first = 0x82) {
    Bytes f;
    f.push_back(first);
    if (payload.size() < 126) {
      f.push_back(uint8_t(0x80 | payload.size()));
    } else {
      f.push_back(0x80 | 126);
      f.push_back(uint8_t(payload.size() >> 8));
      f.push_back(uint8_t(payload.size()));
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.insert(f.end(), mask, mask + 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i % 4]);
    queue(s, f);
  }

  void writable(Session& s) {
    if (s.state == State::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(s, std::string("connect: ") + strerror(err));
      if (direct_) {
        Bytes login(134, 0);
        memcpy(login.data(), "--KORBELMUNT--", 14);
        login[15] = 1;
        s.state = State::Handshake;
        queue(s, login);
      } else {
        std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        s.state = State::Handshake;
        queue(s, Bytes(req.begin(), req.end()));
      }
      return;
    }
    while (s.outAt < s.out.size()) {
      ssize_t w = send(s.fd, s.out.data() + s.outAt, s.out.size() - s.outAt, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN) return;
        return fail(s, std::string("send: ") + strerror(errno));
      }
      s.outAt += size_t(w);
    }
    s.out.clear();
    s.outAt = 0;
  }

  void readable(Session& s) {
    unsigned char buf[65536];
    for (;;) {
      ssize_t r = recv(s.fd, buf, sizeof buf, 0);
      if (r == 0) return fail(s, "closed by the server");
      if (r < 0) {
        if (errno == EAGAIN) break;
        return fail(s, std::string("recv: ") + strerror(errno));
      }
      s.in.insert(s.in.end(), buf, buf + r);
    }
    if (direct_) return directInput(s);
    if (s.state == State::Handshake) {
      std::string head(s.in.begin(), s.in.end());
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (head.compare(0, 12, "HTTP/1.1 101") != 0) return fail(s, "no WebSocket: " + head.substr(0, head.find('\r')));
      s.in.erase(s.in.begin(), s.in.begin() + long(end + 4));
      s.state = State::Starting;
      sendFrame(s, startCommand());
    }
    // Whole frames of the server (unmasked).
    for (;;) {
      if (s.in.size() < 2) return;
      unsigned op = s.in[0] & 0x0F;
      uint64_t len = s.in[1] & 0x7F;
      size_t at = 2;
      if (len == 126) {
        if (s.in.size() < 4) return;
        len = uint64_t(s.in[2]) << 8 | s.in[3];
        at = 4;
      } else if (len == 127) {
        if (s.in.size() < 10) return;
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | s.in[2 + i];
        at = 10;
      }
      if (s.in.size() - at < len) return;
      Bytes payload(s.in.begin() + long(at), s.in.begin() + long(at + len));
      s.in.erase(s.in.begin(), s.in.begin() + long(at + len));
      if (op == 9) {  // ping: pong with the same payload
        Bytes f;
        f.push_back(0x8A);
        f.push_back(uint8_t(0x80 | payload.size()));
        const unsigned char mask[4] = {0, 0, 0, 0};
        f.insert(f.end(), mask, mask + 4);
        f.insert(f.end(), payload.begin(), payload.end());
        queue(s, f);
        continue;
      }
      if (op == 8) return fail(s, "WebSocket closed by the server");
      if (op != 2) continue;
      frameIn(s, payload);
      if (s.state == State::Failed) return;
    }
  }

  void frameIn(Session& s, const Bytes& payload) {
    Frame f;
    if (!decodeFrame(payload, f)) return fail(s, "unreadable frame");
    if (f.kind == 3) return;  // acknowledgement of our command
    if (f.kind == 0) {
      if (s.state == State::Starting && (f.status == 91 || f.status == 81)) {
        s.session = f.session;
        s.state = State::Opening;
        sendFrame(s, pollingCommand(s.session));
        sendFrame(s, connectCommand(s.session, s.thread));
        sendFrame(s, sendCommand(s.session, s.thread, "p" + std::to_string(++s.promises), 1, kRemoteStarted,
                                 startFields()));
      } else if (f.status == 99 || f.status == 90) {
        fail(s, "session ended, status " + std::to_string(f.status));
      }
      return;
    }
    sendFrame(s, ackCommand(s.session, f.thread, f.id));
    if (f.error) return fail(s, "error report from the gateway");
    switch (s.state) {
      case State::Opening:
        if (f.dialog) {
          s.state = State::Ready;
          ++ready_;
          if (measuring_) click(s);
        }
        break;
      case State::WaitBox:
        if (f.box && s.holdAtBox) {
          s.state = State::AtBox;
          ++atBox_;
        } else if (f.box) {
          s.state = State::WaitEnd;
          sendFrame(s, respondCommand(s.session, s.thread, "a" + std::to_string(++s.promises), 6));
        }
        break;
      case State::WaitEnd:
        if (f.kind == 2 && f.promise == s.clickPromise) roundTripDone(s);
        break;
      default:
        break;
    }
  }

  void click(Session& s) {
    s.state = State::WaitBox;
    s.t0 = Clock::now();
    if (direct_) {
      queue(s, frame({{kButton, {kClick, {}}}}));
      return;
    }
    s.clickPromise = "p" + std::to_string(++s.promises);
    sendFrame(s, sendCommand(s.session, s.thread, s.clickPromise, kButton, kClick, {}));
  }

  void roundTripDone(Session& s) {
    if (measuring_) latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s.t0).count());
    s.state = State::Ready;
    if (pacing_) {
      if (!once_) {
        // Fixed rate; a session that fell behind clicks again at once.
        s.due += period_;
        dueQueue_.push({s.due, size_t(s.number)});
      }
      return;
    }
    if (measuring_) click(s);
  }

  // The stand-in straight: login answer, then the packs of the round trip.
  void directInput(Session& s) {
    if (s.state == State::Handshake) {
      if (s.in.size() < 539) return;
      if (s.in[17] != 0) return fail(s, "login refused");
      s.in.erase(s.in.begin(), s.in.begin() + 539);
      s.state = State::Ready;
      ++ready_;
      if (measuring_) click(s);
    }
    for (;;) {
      if (s.in.size() < 4) return;
      uint32_t word = uint32_t(s.in[0]) | uint32_t(s.in[1]) << 8 | uint32_t(s.in[2]) << 16 | uint32_t(s.in[3]) << 24;
      if (word & 0x80000000u) return fail(s, "compressed pack (not expected in this round trip)");
      if (s.in.size() - 4 < word) return;
      Bytes pack(s.in.begin() + 4, s.in.begin() + 4 + long(word));
      s.in.erase(s.in.begin(), s.in.begin() + 4 + long(word));
      // The last message of the pack decides.
      size_t at = 6, lastAt = 0;
      while (at + 8 <= pack.size()) {
        uint32_t len = uint32_t(pack[at]) | uint32_t(pack[at + 1]) << 8 | uint32_t(pack[at + 2]) << 16 |
                       uint32_t(pack[at + 3]) << 24;
        lastAt = at;
        at += 4 + len;
      }
      uint16_t code = uint16_t(pack[lastAt + 6] | pack[lastAt + 7] << 8);
      if (s.state == State::WaitBox && code == kMessageBox) {
        s.state = State::WaitEnd;
        Out nreturn;
        nreturn.u32(6);
        queue(s, frame({{1, {kReturn, nreturn.b}}}));
      } else if (s.state == State::WaitEnd && code == kReturn) {
        roundTripDone(s);
      }
    }
  }

  int port_;
  bool direct_;
  std::vector<Session> sessions_;
  int ep_ = -1;
  bool measuring_ = false;
  bool pacing_ = false;
  bool once_ = false;
  std::chrono::microseconds period_{1000000};
  // Paced: the sessions' next clicks, earliest first.
  using Due = std::pair<Clock::time_point, size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> dueQueue_;
};

// The host's CPU time (user and system, clock ticks) and context switches
// (all its threads), from /proc.
struct HostLoad {
  long long ticks = -1;
  long long switches = 0;
};

HostLoad hostLoad(int pid) {
  HostLoad h;
  {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are
    // the 14th and 15th of the line.
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return h;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = at + 2; i <= stat.size(); ++i) {
      if (i == stat.size() || stat[i] == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += stat[i];
      }
    }
    if (fields.size() > 12) h.ticks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
  }
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(tasks + "/" + e->d_name + "/status");
      std::string line;
      while (std::getline(f, line)) {
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) h.switches += std::atoll(line.c_str() + 24);
        if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0) h.switches += std::atoll(line.c_str() + 27);
      }
    }
    closedir(d);
  }
  return h;
}

int hostThreads(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

long residentKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Established TCP connections to the port (the programs' connections to the
// application server; the stand-in's own ends have it as their local port).
int connectionsTo(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      const size_t colon = remote.rfind(':');
      if (state == "01" && colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, sessions = 100, seconds = 10, hostPid = 0, idleSeconds = 0, spread = 10, appPort = 0;
  bool direct = false, paced = false;
  std::string storm;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool value = i + 1 < argc;
    if (a == "--port" && value) port = atoi(argv[++i]);
    else if (a == "--sessions" && value) sessions = atoi(argv[++i]);
    else if (a == "--seconds" && value) seconds = atoi(argv[++i]);
    else if (a == "--host-pid" && value) hostPid = atoi(argv[++i]);
    else if (a == "--direct") direct = true;
    else if (a == "--paced") paced = true;
    else if (a == "--idle" && value) idleSeconds = atoi(argv[++i]);
    else if (a == "--spread" && value) spread = atoi(argv[++i]);
    else if (a == "--storm" && value) storm = argv[++i];
    else if (a == "--appserver-port" && value) appPort = atoi(argv[++i]);
    else {
      fprintf(stderr,
              "usage: sessions_bench --port P --sessions N [--seconds S] [--host-pid PID] [--direct] [--paced] "
              "[--idle S [--spread T]] [--storm disconnect|abandon [--appserver-port P]]\n");
      return 2;
    }
  }
  if (port <= 0 || sessions <= 0) return 2;
  if (!storm.empty()) {
    if (storm != "disconnect" && storm != "abandon") return 2;
    Bench bench(port, sessions + 1, false);
    if (!bench.open()) return 1;
    const int ready = bench.establish(60 + sessions / 20);
    const int atBox = ready > 1 ? bench.holdAtBox(60) : 0;
    if (atBox < sessions)
      fprintf(stderr, "sessions_bench: %d of %d sessions at the box; first failure: %s\n", atBox, sessions,
              bench.firstFailure.c_str());
    if (atBox == 0) return 1;
    // The programs at the box hold a thread each in the host.
    const int with = hostPid > 0 ? hostThreads(hostPid) : -1;
    const int connected = appPort > 0 ? connectionsTo(appPort) : -1;
    const auto stormStart = Clock::now();
    bench.endAtBox(storm == "disconnect");
    // The programs have ended once their server connections are gone; the
    // host's threads may take longer (a pool that grew keeps its idle
    // threads a while), watched for a further 10 s at most.
    double ended = -1, back = -1;
    bench.observe(std::chrono::milliseconds(200), 150, [&] {
      const double now = std::chrono::duration<double>(Clock::now() - stormStart).count();
      if (ended < 0 && (appPort <= 0 || connectionsTo(appPort) <= connected - atBox)) ended = now;
      if (back < 0 && (hostPid <= 0 || hostThreads(hostPid) <= with - atBox)) back = now;
      return ended >= 0 && (back >= 0 || now > ended + 10);
    });
    double slowest = 0;
    for (double l : bench.latencies) slowest = std::max(slowest, l);
    const int after = hostPid > 0 ? hostThreads(hostPid) : -1;
    bench.close();
    printf("gateway storm-%s sessions=%d at_box=%d clicks=%zu max_rtt_ms=%.1f programs_ended_s=%.2f "
           "threads_back_s=%.2f threads_with=%d threads_after=%d\n",
           storm.c_str(), sessions, atBox, bench.latencies.size(), slowest / 1000.0, ended, back, with, after);
    return ended >= 0 ? 0 : 1;
  }
  const long before = hostPid > 0 ? residentKiB(hostPid) : -1;
  Bench bench(port, sessions, direct);
  if (!bench.open()) {
    fprintf(stderr, "sessions_bench: cannot open the connections\n");
    return 1;
  }
  // Many sessions take a while to open: the host starts a program for each.
  const int ready = bench.establish(60 + sessions / 20);
  const long with = hostPid > 0 ? residentKiB(hostPid) : -1;
  if (ready < sessions)
    fprintf(stderr, "sessions_bench: %d of %d sessions ready; first failure: %s\n", ready, sessions,
            bench.firstFailure.c_str());
  if (ready == 0) {
    bench.close();
    return 1;
  }
  HostLoad idleStart, idleEnd;
  double idleElapsed = 0;
  const char* mode = "closed";
  if (idleSeconds > 0) {
    mode = "idle";
    // A moment for the opening to settle before the quiet is measured.
    bench.idle(2);
    const auto t0 = Clock::now();
    if (hostPid > 0) idleStart = hostLoad(hostPid);
    bench.idle(idleSeconds);
    if (hostPid > 0) idleEnd = hostLoad(hostPid);
    idleElapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // Then one round trip each, the starts spread over the given time.
    bench.pace(spread + 60, std::chrono::microseconds(int64_t(spread) * 1000000), true);
  } else if (paced) {
    mode = "paced";
    bench.pace(seconds, std::chrono::microseconds(1000000), false);
  } else {
    bench.measure(seconds);
  }
  const long after = hostPid > 0 ? residentKiB(hostPid) : -1;
  bench.close();
  const double rate = double(bench.latencies.size()) / bench.elapsed_;
  const double p50 = percentile(bench.latencies, 0.50), p99 = percentile(bench.latencies, 0.99);
  printf("%s %s sessions=%d ready=%d round_trips=%zu rate=%.0f/s p50_us=%.0f p99_us=%.0f", direct ? "direct" : "gateway",
         mode, sessions, ready, bench.latencies.size(), rate, p50, p99);
  if (hostPid > 0)
    printf(" rss_before_kib=%ld rss_with_kib=%ld rss_per_session_kib=%.1f rss_after_kib=%ld", before, with,
           double(with - before) / ready, after);
  if (hostPid > 0 && idleSeconds > 0 && idleStart.ticks >= 0 && idleEnd.ticks >= 0) {
    const double hz = double(sysconf(_SC_CLK_TCK));
    printf(" idle_cpu_pct=%.2f idle_ctxsw_per_s=%.0f", 100.0 * double(idleEnd.ticks - idleStart.ticks) / hz / idleElapsed,
           double(idleEnd.switches - idleStart.switches) / idleElapsed);
  }
  printf("\n");
  return bench.failed_ > 0 ? 1 : 0;
}

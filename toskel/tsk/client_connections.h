// The connections one client address holds at once, counted at accept: each
// holds a descriptor and, on TLS, tens of kilobytes before any request, so
// that one address cannot take every descriptor and much memory of the host
// with connections it leaves idle. An IPv6 address counts by its /64 (one
// subscriber gets a whole one); an IPv4 address, also mapped into IPv6, as
// itself.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Tessaro {

class ClientConnections {
 public:
  // peer: the address in text form (IPv4 for one mapped into IPv6).
  using Unbounded = std::function<bool(const std::string& peer)>;
  using Report = std::function<void(const std::string& line)>;
  // Ends one connection of the peer's client that needs its place no more
  // (one lingering after its last answer), giving its place back: false
  // when it has none.
  using Reclaim = std::function<bool(const sockaddr* peer)>;

  // perClient 0: no bound. unbounded: peers never bounded (the proxies in
  // front of the host, whose connections carry many clients). report: where
  // the refusals are told, once a minute per client.
  void configure(size_t perClient, Unbounded unbounded, Report report);

  // A place for one more connection of the peer, given back when the last
  // copy of the result goes; null beyond the bound. At the bound, reclaim
  // (when given) may first free a place of the client's that no answer
  // needs any more. An address of another family than IPv4 or IPv6 is not
  // counted (an empty place).
  std::shared_ptr<void> admit(const sockaddr* peer, const Reclaim& reclaim = nullptr);

  size_t ofClient(const sockaddr* peer);

  // What the bound counts an address as, and its text ("prefix::/64" for IPv6).
  using Key = std::array<unsigned char, 16>;
  static bool keyOf(const sockaddr* peer, Key& key, std::string* peerText, std::string* clientText);

 private:
  struct Count {
    size_t connections = 0;
    int64_t toldAt = 0;  // seconds of the steady clock
    bool told = false;
  };
  // Shared with the places handed out: a handle may close its socket after
  // the manager that counted it has gone.
  struct State {
    std::mutex lock;
    size_t perClient = 0;
    Unbounded unbounded;
    Report report;
    std::map<Key, Count> counts;
  };
  static void give(State& state, const Key& key);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace Tessaro

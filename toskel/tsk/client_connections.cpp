#include "tsk/client_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

namespace Tessaro {

namespace {

int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Refusals of one client are told at most this often.
constexpr int64_t kTellEverySeconds = 60;

}  // namespace

void ClientConnections::configure(size_t perClient, Unbounded unbounded, Report report) {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->perClient = perClient;
  state_->unbounded = std::move(unbounded);
  state_->report = std::move(report);
}
bool ClientConnections::keyOf(const sockaddr* peer, Key& key, std::string* peerText, std::string* clientText) {
  if (peer == nullptr) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  key.fill(0);
  bool v4 = false;
  if (peer->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(peer);
    std::memcpy(key.data(), kMapped, sizeof kMapped);
    std::memcpy(key.data() + 12, &a->sin_addr, 4);
    v4 = true;
  } else if (peer->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(peer);
    std::memcpy(key.data(), &a->sin6_addr, 16);
    v4 = std::memcmp(key.data(), kMapped, sizeof kMapped) == 0;
  } else {
    return false;
  }
  char text[INET6_ADDRSTRLEN] = "";
  if (v4) {
    inet_ntop(AF_INET, key.data() + 12, text, sizeof text);
    if (peerText != nullptr) *peerText = text;
    if (clientText != nullptr) *clientText = text;
    return true;
  }
  if (peerText != nullptr) {
    inet_ntop(AF_INET6, key.data(), text, sizeof text);
    *peerText = text;
  }
  // One subscriber gets a whole /64: its addresses are one client.
  std::memset(key.data() + 8, 0, 8);
  if (clientText != nullptr) {
    inet_ntop(AF_INET6, key.data(), text, sizeof text);
    *clientText = std::string(text) + "/64";
  }
  return true;
}

std::shared_ptr<void> ClientConnections::admit(const sockaddr* peer, const Reclaim& reclaim) {
  // A place points at something, so that a refusal (null) tells apart.
  static char token;
  static const std::shared_ptr<void> kUncounted(static_cast<void*>(&token), [](void*) {});
  std::string line;
  Report report;
  bool reclaimed = false;
  for (;;) {
    State& s = *state_;
    std::unique_lock<std::mutex> g(s.lock);
    if (s.perClient == 0) return kUncounted;
    Key key;
    std::string peerText, clientText;
    if (!keyOf(peer, key, &peerText, &clientText)) return kUncounted;
    if (s.unbounded && s.unbounded(peerText)) return kUncounted;
    Count& c = s.counts[key];
    if (c.connections < s.perClient) {
      ++c.connections;
      // The place goes back when the connection's socket closes.
      std::shared_ptr<State> state = state_;
      return std::shared_ptr<void>(static_cast<void*>(&token), [state, key](void*) { give(*state, key); });
    }
    // A place the client holds only to end a connection gently goes first,
    // once: freed outside the lock, which its giving back takes.
    if (!reclaimed && reclaim) {
      reclaimed = true;
      g.unlock();
      reclaim(peer);
      continue;
    }
    const int64_t now = steadySeconds();
    if (!c.told || now - c.toldAt >= kTellEverySeconds) {
      c.told = true;
      c.toldAt = now;
      line = "[WARN] Connections of " + clientText + " are closed at once: the client holds " +
             std::to_string(c.connections) + " already (MaxConnectionsPerClient)\n";
      report = s.report;
    }
    break;
  }
  // Told outside the lock: the log may take its time.
  if (!line.empty() && report) report(line);
  return nullptr;
}

size_t ClientConnections::ofClient(const sockaddr* peer) {
  Key key;
  if (!keyOf(peer, key, nullptr, nullptr)) return 0;
  std::lock_guard<std::mutex> g(state_->lock);
  auto it = state_->counts.find(key);
  return it == state_->counts.end() ? 0 : it->second.connections;
}

void ClientConnections::give(State& state, const Key& key) {
  std::lock_guard<std::mutex> g(state.lock);
  auto it = state.counts.find(key);
  if (it == state.counts.end()) return;
  if (it->second.connections > 0) --it->second.connections;
  if (it->second.connections == 0) state.counts.erase(it);
}

}  // namespace Tessaro

// The address a browser request comes from, as the bounds on what one client
// may hold count it. The socket's peer is the client unless the peer is one
// of the configured proxies: then the client is the address that proxy
// appended to X-Forwarded-For. A header from anyone else is not believed, so
// made-up values cannot spread one client over many counts.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace Tessaro {

class HTTP_Field_s;

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // IPv4 or IPv6 addresses separated by commas, semicolons or blanks; a word
  // that is no address is left out (see rejected()).
  explicit TrustedProxies(const std::string& list);

  bool empty() const { return addresses_.empty(); }
  size_t size() const { return addresses_.size(); }
  // An address in text form (an IPv4 address mapped into IPv6 is its IPv4
  // address); false for a text that is no address.
  bool contains(const std::string& address) const;
  // The words of the list that were no address, for the start-up log.
  const std::vector<std::string>& rejected() const { return rejected_; }

 private:
  std::vector<std::array<unsigned char, 16>> addresses_;
  std::vector<std::string> rejected_;
};

// The client address of a request. peer: the socket's remote address
// (address text, without port); forwarded: the request's X-Forwarded-For
// field or null. Only from a trusted peer is the field read: its entries are
// taken from the right, past those of further trusted proxies, and the first
// other entry is the client (one that is no address gives the peer). The
// result is written one way per address: an IPv4 address mapped into IPv6
// reads as IPv4.
std::string clientAddressOf(const std::string& peer, const HTTP_Field_s* forwarded, const TrustedProxies& trusted);

// What the bounds on one client count a client address as: an IPv6 address
// by its /64 network (written "prefix::/64"), since one subscriber is handed
// a whole /64; an IPv4 address, or a text that is no address, as itself.
std::string clientCountedAs(const std::string& address);

// The host's last places go only to clients that hold few: once it holds all
// but total / kReservedShare of them, a client that holds kFewHeld or more
// is refused, so that a handful of addresses that fill the host still leave
// a browser from another a place.
constexpr size_t kReservedShare = 10;
constexpr size_t kFewHeld = 4;
// The places of total (0: no bound) a client that holds held may take.
inline size_t placesOpenTo(size_t total, size_t held) {
  return held >= kFewHeld ? total - total / kReservedShare : total;
}

}  // namespace Tessaro

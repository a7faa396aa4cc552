#include "core/client_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "tsk/http_fields.h"
#include "utils/string.h"

namespace Tessaro {

namespace {

using AddressBytes = std::array<unsigned char, 16>;

// The address as 16 bytes, an IPv4 address in its IPv6-mapped form, so that
// both spellings of one peer compare equal. A bracketed IPv6 address is taken,
// and a zone ("fe80::1%eth0") names no other address: it is left out.
std::optional<AddressBytes> addressBytes(std::string text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const size_t zone = text.find('%');
  if (zone != std::string::npos && text.find(':') != std::string::npos) text.resize(zone);
  AddressBytes a{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

// One spelling per address (an IPv4-mapped one as plain IPv4); a text that
// is no address stays as it is.
std::string addressText(const std::string& text) {
  const std::optional<AddressBytes> a = addressBytes(text);
  if (!a) return text;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN] = "";
  if (std::memcmp(a->data(), kMapped, sizeof kMapped) == 0)
    inet_ntop(AF_INET, a->data() + 12, out, sizeof out);
  else
    inet_ntop(AF_INET6, a->data(), out, sizeof out);
  return out;
}

// The address part of an X-Forwarded-For entry: some proxies write the port
// the request came from, "192.0.2.7:51234" or "[2001:db8::7]:51234". A text
// with more than one colon and no brackets is an IPv6 address of its own.
std::string forwardedAddress(const std::string& entry) {
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    return close == std::string::npos ? entry : entry.substr(0, close + 1);
  }
  const size_t colon = entry.find(':');
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) return entry.substr(0, colon);
  return entry;
}

// The addresses of every X-Forwarded-For line, in order.
std::vector<std::string> forwardedEntries(const HTTP_Field_s& field) {
  std::vector<std::string> out;
  for (const std::string& value : field.values)
    for (const std::string& entry : utils::string::list_entries(value)) out.push_back(forwardedAddress(entry));
  return out;
}

}  // namespace

TrustedProxies::TrustedProxies(const std::string& list) {
  for (const std::string& word : utils::string::list_entries(list)) {
    if (std::optional<AddressBytes> a = addressBytes(word))
      addresses_.push_back(*a);
    else
      rejected_.push_back(word);
  }
}

bool TrustedProxies::contains(const std::string& address) const {
  const std::optional<AddressBytes> a = addressBytes(address);
  if (!a) return false;
  for (const AddressBytes& known : addresses_)
    if (known == *a) return true;
  return false;
}

std::string clientAddressOf(const std::string& peer, const HTTP_Field_s* forwarded, const TrustedProxies& trusted) {
  if (forwarded == nullptr || !trusted.contains(peer)) return addressText(peer);
  // Each proxy appends the address it took the request from: the rightmost
  // entry that no trusted proxy wrote is the client. Entries left of it are
  // whatever the client sent.
  const std::vector<std::string> entries = forwardedEntries(*forwarded);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (trusted.contains(*it)) continue;
    return addressText(addressBytes(*it) ? *it : peer);
  }
  // Only proxies: the leftmost of them reached the first one.
  return addressText(entries.empty() ? peer : entries.front());
}

}  // namespace Tessaro

namespace Tessaro {

std::string clientCountedAs(const std::string& address) {
  in6_addr v6;
  if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  // One subscriber gets a whole /64: its addresses are one client.
  std::memset(v6.s6_addr + 8, 0, 8);
  char out[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

}  // namespace Tessaro

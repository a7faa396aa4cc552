// The client address the per-client bounds count: X-Forwarded-For is read
// only from a trusted proxy, from the right, past further trusted proxies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client_address.h"
#include "tsk/http_fields.h"

namespace {

using Tessaro::clientAddressOf;
using Tessaro::HTTP_Field_s;
using Tessaro::TrustedProxies;

TEST(ClientAddress, TheForwardedEntryOfATrustedProxyIsTheClientAndNoOtherIs) {
  const TrustedProxies proxies("10.0.0.5; 10.0.0.6 ::1, fe80::5, not-an-address");
  ASSERT_EQ(proxies.size(), 4u);
  ASSERT_EQ(proxies.rejected(), std::vector<std::string>{"not-an-address"});
  struct Case {
    const char* peer;
    std::vector<std::string> lines;  // the field's lines; none: no field
    const char* client;
  } cases[] = {
      {"192.0.2.7", {}, "192.0.2.7"},
      {"192.0.2.7", {"198.51.100.1"}, "192.0.2.7"},  // not a proxy: the field is anyone's
      {"10.0.0.5", {}, "10.0.0.5"},
      {"10.0.0.5", {"198.51.100.1"}, "198.51.100.1"},
      {"::ffff:10.0.0.5", {"198.51.100.1"}, "198.51.100.1"},  // the same proxy over IPv6
      {"10.0.0.5", {"203.0.113.9, 198.51.100.1"}, "198.51.100.1"},
      {"10.0.0.5", {"203.0.113.9", "198.51.100.1"}, "198.51.100.1"},  // a line per proxy
      {"10.0.0.5", {"198.51.100.1, 10.0.0.6"}, "198.51.100.1"},  // through two proxies
      {"10.0.0.5", {"10.0.0.6,10.0.0.5"}, "10.0.0.6"},  // only proxies: the first of them
      {"10.0.0.5", {"198.51.100.1, unknown"}, "10.0.0.5"},  // no address: the proxy itself
      {"10.0.0.5", {" 2001:DB8::1 "}, "2001:db8::1"},
      {"10.0.0.5", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      {"::ffff:192.0.2.7", {}, "192.0.2.7"},
      {"::1", {"[2001:db8::2]"}, "2001:db8::2"},
      // Entries some proxies write with the port, or an address with its zone.
      {"10.0.0.5", {"198.51.100.1:51234"}, "198.51.100.1"},
      {"10.0.0.5", {"[2001:db8::2]:51234"}, "2001:db8::2"},
      {"10.0.0.5", {"fe80::1%eth0"}, "fe80::1"},
      {"10.0.0.5", {"[fe80::1%25eth0]:443"}, "fe80::1"},
      {"10.0.0.5", {"198.51.100.1:51234, 10.0.0.6:443"}, "198.51.100.1"},  // a proxy with its port
      {"fe80::5%eth0", {"198.51.100.1"}, "198.51.100.1"},  // the proxy's own address with its zone
      {"10.0.0.5", {"[2001:db8::2"}, "10.0.0.5"},  // no address: the proxy itself
  };
  for (const Case& c : cases) {
    HTTP_Field_s field("x-forwarded-for", "X-Forwarded-For");
    for (const std::string& line : c.lines) field.values.push_back(line);
    EXPECT_EQ(clientAddressOf(c.peer, c.lines.empty() ? nullptr : &field, proxies), c.client)
        << c.peer << " " << (c.lines.empty() ? "" : c.lines.back());
  }
}

TEST(ClientAddress, WithoutTrustedProxiesThePeerIsTheClient) {
  const TrustedProxies none("");
  EXPECT_TRUE(none.empty());
  HTTP_Field_s field("x-forwarded-for", "X-Forwarded-For");
  field.values.push_back("198.51.100.1");
  EXPECT_EQ(clientAddressOf("127.0.0.1", &field, none), "127.0.0.1");
}

TEST(ClientAddress, AnIPv6ClientIsCountedByItsSlash64) {
  const struct {
    const char* address;
    const char* counted;
  } cases[] = {
      {"198.51.100.1", "198.51.100.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"::1", "::/64"},
      {"fe80::1:2", "fe80::/64"},
      {"unknown", "unknown"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Tessaro::clientCountedAs(c.address), c.counted) << c.address;
}

}  // namespace

// The places of programs on the running module, over real sockets: the
// bounds on one client's programs count the client as the session bounds do
// (an IPv6 address by its /64); the host's last tenth of "MaxPrograms" goes
// only to clients that run few programs, so addresses that fill the host
// leave a browser from another one a place; a client refused at a full host
// is logged once while the host stays full; the refusals of the program
// bounds take the connect's one refusal path.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../gateway/running_module.h"
#include "lib/program_ledger.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/log_lines.h"

namespace gateway {
namespace {

// The module terminal's greeting: the program runs.
constexpr uint16_t kGreetingComp = 5;
constexpr int32_t kGreetingMethod = 77;

// A browser with a WebSocket session of its own, from a client that the
// trusted proxy 127.0.0.1 names in X-Forwarded-For (none: the socket's peer).
struct PlaceBrowser {
  std::unique_ptr<Client> socket;
  std::string session;
};

class ProgramPlaces : public RunningModule {
 protected:
  void begin(const std::string& settings) {
    port_ = start("MessageAck=0\nTrustedProxies=127.0.0.1\n" + settings);
    ASSERT_NE(port_, 0);
  }

  PlaceBrowser browserOf(const std::string& client) {
    PlaceBrowser b;
    b.socket = std::make_unique<Client>(port_);
    const std::string fields = client.empty() ? "" : "X-Forwarded-For: " + client + "\r\n";
    if (!b.socket->connected() || !b.socket->upgrade("/ws", fields)) return b;
    b.session = startSession(*b.socket);
    if (b.session.size() == 32u) b.socket->sendFrame(0x82, Bytes().u8(4).text(b.session).str());
    return b;
  }

  // A program's connect on the thread: "" when the program greeted its
  // browser, else the text of the report the browser was shown.
  std::string connectOn(PlaceBrowser& b, const std::string& thread) {
    if (b.session.size() != 32u) return "no session";
    b.socket->sendFrame(0x82, connectFrame(b.session, thread));
    for (int i = 0; i < 50; ++i) {
      const Frame f = b.socket->readFrame();
      if (!f.ok) break;
      BinaryResponse r;
      if (!readServerResponse(f, &r) || r.thread != thread) continue;
      for (const Call& c : r.calls) {
        if (c.comp == kGreetingComp && c.method == kGreetingMethod) return "";
        if (c.code == 0x0429 && c.method == 1) return c.firstText;
      }
    }
    return "no answer";
  }

  // The browser ends the program of the thread.
  void endProgram(PlaceBrowser& b, const std::string& thread) {
    b.socket->sendFrame(0x81, "{\"action\":\"execute\",\"event\":\"disconnect\",\"session\":\"" + b.session +
                                  "\",\"thread\":\"" + thread + "\"}");
  }

  uint16_t port_ = 0;
};

// The log tells text once.
void expectLoggedOnce(const LogCapture& log, const std::string& text) {
  EXPECT_EQ(support::linesWith(log.str(), text), 1u) << text << "\n" << log.str();
}

TEST_F(ProgramPlaces, AnIPv6ClientIsCountedByItsSlash64) {
  begin("MaxProgramsPerClient=2\n");
  LogCapture log;
  const struct {
    const char* client;
    const char* refusal;  // "" for a program that runs
  } programs[] = {
      {"2001:db8:1:1::1", ""},
      {"2001:db8:1:1::2", ""},
      {"2001:db8:1:1:ffff:1:2:3", "Too many programs of this client (at most 2)"},
      {"[2001:db8:1:1::4]:51234", "Too many programs of this client (at most 2)"},
      {"2001:db8:1:2::1", ""},  // the next /64: another subscriber
      {"10.0.5.1", ""},
  };
  std::vector<PlaceBrowser> browsers;
  for (const auto& p : programs) {
    SCOPED_TRACE(p.client);
    browsers.push_back(browserOf(p.client));
    EXPECT_EQ(connectOn(browsers.back(), "t1"), p.refusal);
  }
  EXPECT_EQ(ProgramLedger::get().ofClient("2001:db8:1:1::9"), 2u);
  EXPECT_EQ(ProgramLedger::get().ofClient("2001:db8:1:2::"), 1u);
  expectLoggedOnce(log, "Program not started for 2001:db8:1:1::/64: the client runs 2 programs already "
                        "(MaxProgramsPerClient)");
}

TEST_F(ProgramPlaces, TheHostsLastTenthIsKeptForClientsThatRunFewPrograms) {
  // MaxPrograms=20: 18 places for anyone, 2 for clients running fewer than 4.
  begin("MaxPrograms=20\nMaxProgramsPerClient=0\n");
  LogCapture log;
  PlaceBrowser many = browserOf("10.0.6.1");
  for (int i = 1; i <= 18; ++i) ASSERT_EQ(connectOn(many, "m" + std::to_string(i)), "") << i;
  const std::string full = "Too many programs on this server (at most 20)";
  EXPECT_EQ(connectOn(many, "m19"), full) << "a client running many took the last places";
  // A browser from another address starts its program at once; the next
  // one takes the last place, and the host is full for everyone.
  PlaceBrowser other = browserOf("10.0.6.2");
  EXPECT_EQ(connectOn(other, "t1"), "");
  PlaceBrowser third = browserOf("2001:db8:6::1");
  EXPECT_EQ(connectOn(third, "t1"), "");
  PlaceBrowser late = browserOf("10.0.6.4");
  EXPECT_EQ(connectOn(late, "t1"), full);
  EXPECT_EQ(connectOn(many, "m20"), full);
  EXPECT_EQ(ProgramLedger::get().counted(), 20u);
  EXPECT_EQ(ProgramLedger::get().ofClient("10.0.6.1"), 18u);
  expectLoggedOnce(log, "Program not started for 10.0.6.1: the host runs 18 programs already (MaxPrograms)");
}

TEST_F(ProgramPlaces, AClientRefusedAtAFullHostIsLoggedOnceWhileItStaysFull) {
  begin("MaxPrograms=2\nMaxProgramsPerClient=0\n");
  LogCapture log;
  PlaceBrowser running = browserOf("10.0.7.1");
  ASSERT_EQ(connectOn(running, "t1"), "");
  ASSERT_EQ(connectOn(running, "t2"), "");
  PlaceBrowser refused = browserOf("10.0.7.2");
  const std::string full = "Too many programs on this server (at most 2)";
  EXPECT_EQ(connectOn(refused, "t1"), full);
  // A program ends and another takes its place: the host stayed full.
  endProgram(running, "t1");
  ASSERT_TRUE(support::eventually([] { return ProgramLedger::get().counted() == 1u; }));
  ASSERT_EQ(connectOn(running, "t3"), "");
  EXPECT_EQ(connectOn(refused, "t2"), full);
  expectLoggedOnce(log, "Program not started for 10.0.7.2: the host runs 2 programs already (MaxPrograms)");
}

TEST_F(ProgramPlaces, TheProgramBoundsAreRefusedThroughTheConnectsOneRefusalPath) {
  // Like every refused connect, the session's bound is logged once per
  // session and counted per client: one client's many sessions, each at
  // its bound, do not fill the log.
  begin("MaxProgramsPerSession=1\n");
  LogCapture log;
  std::vector<PlaceBrowser> browsers;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    browsers.push_back(browserOf("10.0.8.1"));
    EXPECT_EQ(connectOn(browsers.back(), "t1"), "");
    EXPECT_EQ(connectOn(browsers.back(), "t2"), "Too many programs in this browser session (at most 1)");
    EXPECT_EQ(connectOn(browsers.back(), "t3"), "Too many programs in this browser session (at most 1)");
  }
  expectLoggedOnce(log, "refuses connects beyond 1 programs (MaxProgramsPerSession)");
}

}  // namespace
}  // namespace gateway

// What one anonymous browser session can make the running module hold, over
// real sockets: programs beyond "MaxProgramsPerSession" are refused (each
// would hold a terminal thread and a server connection).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../gateway/running_module.h"
#include "standin.h"
#include "support/proc_entries.h"

namespace gateway {
namespace {

int threadsHeld() { return countEntries("/proc/self/task"); }
int descriptorsHeld() { return countEntries("/proc/self/fd"); }

class SessionBounds : public RunningModule {
 protected:
  void SetUp() override {
    RunningModule::SetUp();
    // Real programs, against the application-server stand-in.
    Orvelle_Session::setTerminalFactory(nullptr);
  }
  uint16_t startWith(int appServerPort, const std::string& settings) {
    const std::filesystem::path web = dir_ / "web";
    std::filesystem::create_directories(web);
    const std::filesystem::path ini = dir_ / "tessaro.ini";
    std::ofstream(ini) << "[TESSARO]\nroot_dir=" << web.string() << "/\nPort=-1\n" << settings << "\n";
    uint16_t port = 0;
    EXPECT_EQ(Initialize_v2(appServerPort, ini.string().c_str(), &quietPrint), 1);
    EXPECT_EQ(Start_v2(&port), 1);
    return port;
  }
};

TEST_F(SessionBounds, ProgramsOfOneSessionBeyondTheBoundAreRefusedAndHoldNothing) {
  constexpr int kBound = 6;
  constexpr int kConnects = 60;
  appserver::StandIn server;
  const int appPort = server.start();
  ASSERT_GT(appPort, 0);
  const uint16_t port = startWith(appPort, "MessageAck=0\ngarbage_timeout=1\nMaxProgramsPerSession=" + std::to_string(kBound));
  auto owned = std::make_unique<Client>(port);
  Client& browser = *owned;
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.upgrade("/ws"));
  const std::string session = startSession(browser);
  ASSERT_EQ(session.size(), 32u);
  browser.sendFrame(0x82, Bytes().u8(4).text(session).str());
  const int threadsBefore = threadsHeld();
  const int descriptorsBefore = descriptorsHeld();

  for (int i = 0; i < kConnects; ++i) browser.sendFrame(0x82, connectFrame(session, "T" + std::to_string(i)));
  // Every connect beyond the bound is told so, on its own thread id.
  int refused = 0;
  for (int frames = 0; refused < kConnects - kBound && frames < 4 * kConnects; ++frames) {
    const Frame f = browser.readFrame();
    if (!f.ok) break;
    Reader r(f.payload);
    if (r.num<int16_t>() != 200) continue;
    r.text();
    BinaryResponse response;
    response.kind = r.num<uint8_t>();
    if (response.kind != 1) continue;
    readResponse(r, &response);
    for (const Call& c : response.calls)
      if (c.code == 0x0429 && c.method == 1 && c.firstText.find("Too many programs") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, kConnects - kBound);
  // The programs taken are logged in; nothing more is held for the others.
  // Each program holds its terminal thread and the stand-in's thread, and a
  // socket at both ends; the slack covers pools that grow once.
  const int threadsDuring = threadsHeld();
  const int descriptorsDuring = descriptorsHeld();
  EXPECT_LE(threadsDuring - threadsBefore, 2 * kBound + 8);
  EXPECT_LE(descriptorsDuring - descriptorsBefore, 2 * kBound + 8);
}

}  // namespace
}  // namespace gateway

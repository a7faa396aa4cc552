// The font widths a browser hands its program (the front-end's method call
// 33700) over real sockets: one program keeps a bounded number of fonts, and
// what it kept goes when the program ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "../gateway/running_module.h"
#include "lib/font_metrics_cache.h"
#include "standin.h"
#include "support/eventually.h"
#include "tsk/heap_release.h"

namespace gateway {
namespace {

constexpr int32_t kCacheFontPixSizes = 33700;
constexpr uint16_t kSrvMethodCall = 0x842A;
constexpr uint16_t kClick = 0x8021;

// A send of the font-width call naming `count` fonts from `first` on, each
// with 256 widths.
std::string fontWidthsFrame(const std::string& session, const std::string& thread, int first, int count) {
  Bytes b;
  b.u8(2).u8(2).text(session).text(thread).text("f" + std::to_string(first));
  b.u16(1).u16(kSrvMethodCall).i32(kCacheFontPixSizes).i32(count + 1).u8('C').text("px");
  std::string widths;
  for (int k = 0; k < 256; ++k) widths += (k > 0 ? "," : "") + std::to_string(k % 50 + 1);
  for (int i = first; i < first + count; ++i)
    b.u8('C').text(R"({"aSizes":[)" + widths + R"(],"cFontName":"Font )" + std::to_string(i) +
                   R"(","nSize":11,"lBold":false})");
  return b.str();
}

class FontCaches : public RunningModule {
 protected:
  void SetUp() override {
    RunningModule::SetUp();
    // A real program, against the application-server stand-in.
    Orvelle_Session::setTerminalFactory(nullptr);
  }
};

TEST_F(FontCaches, OneProgramKeepsABoundedNumberOfFontsAndTheyGoWithIt) {
  appserver::StandIn server;
  // The dialog on the start; a click ends the program.
  appserver::Script script = appserver::DialogScript();
  script.answers[kClick] = {{appserver::Msg{1, appserver::kQuit, {}}}};
  server.setScript(script);
  const int appPort = server.start();
  ASSERT_GT(appPort, 0);
  const uint16_t port = start("MessageAck=0", appPort);
  Client browser(port);
  ASSERT_TRUE(browser.upgrade("/ws"));
  const std::string session = startSession(browser);
  ASSERT_EQ(session.size(), 32u) << session;
  browser.sendFrame(0x82, Bytes().u8(4).text(session).str());
  const FontMetricsCache::Totals before = FontMetricsCache::totals();
  const int finished = server.finishedSessions();

  browser.sendFrame(0x82, connectFrame(session, "F"));
  browser.sendFrame(0x82, startFrame(session, "F", "demo", "p1"));
  ASSERT_TRUE(support::eventually([&] { return server.loginPackets().size() == 1; }));
  // Half as many fonts again as a program keeps, each new.
  const int offered = static_cast<int>(FontMetricsCache::kMaxFonts * 3 / 2);
  for (int first = 0; first < offered; first += 200)
    browser.sendFrame(0x82, fontWidthsFrame(session, "F", first, std::min(200, offered - first)));
  ASSERT_TRUE(support::eventually([&] {
    const FontMetricsCache::Totals now = FontMetricsCache::totals();
    return now.fonts - before.fonts + now.refused - before.refused == static_cast<uint64_t>(offered);
  })) << FontMetricsCache::totals().fonts;
  const FontMetricsCache::Totals held = FontMetricsCache::totals();
  EXPECT_EQ(held.fonts - before.fonts, FontMetricsCache::kMaxFonts);
  EXPECT_EQ(held.refused - before.refused, offered - FontMetricsCache::kMaxFonts);
  EXPECT_LE(held.bytes - before.bytes, FontMetricsCache::kMaxBytes);

  // The program ends: what its caches held goes, and the freed pages are
  // given back to the system by a release asked for once they went (one
  // asked for before, while the program ran, does not count).
  ASSERT_TRUE(support::eventually([] { return !Tessaro::tsk::heapReleasePending(); }));
  const uint64_t releases = Tessaro::tsk::heapReleaseCount();
  browser.sendFrame(0x82, Bytes().u8(2).u8(2).text(session).text("F").text("p2").u16(3).u16(kClick).str());
  ASSERT_TRUE(server.waitFinished(finished + 1, 30));
  EXPECT_TRUE(support::eventually([&] { return FontMetricsCache::totals().fonts == before.fonts; }))
      << FontMetricsCache::totals().fonts;
  EXPECT_EQ(FontMetricsCache::totals().bytes, before.bytes);
  EXPECT_TRUE(support::eventually([&] {
    return Tessaro::tsk::heapReleaseCount() > releases && !Tessaro::tsk::heapReleasePending();
  })) << Tessaro::tsk::heapReleaseCount() - releases << " releases since the caches were full";
}

}  // namespace
}  // namespace gateway

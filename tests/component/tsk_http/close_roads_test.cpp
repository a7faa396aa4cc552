// The handles a run lets go close where that run ends, whichever road it
// came by: an event on an engine thread, or a run another thread took (a
// terminal's, a timer's, a relay's, a notification's) and ended its own way.
// The peer reads its end of stream then, not whenever the context next runs;
// and what the run wrote last, off an engine thread, reaches it first.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_fixture.h"
#include "server_end.h"
#include "support/eventually.h"
#include "support/ws_frame.h"

namespace {

using namespace httptest;

// The WebSocket message on which the context lets its connection go, as a
// module's context does when its application ends the session.
const std::string kLetGoMessage = "let go";

class LettingGoContext : public TestContext {
 public:
  using TestContext::TestContext;
  int execMessage(Message_t* m) override {
    if (m->type == MSG_TYPE_READ && m->IoResult == 0 && m->transferred == kLetGoMessage.size() &&
        kLetGoMessage.compare(0, std::string::npos, m->data, m->transferred) == 0) {
      HandleClose(primaryHandle.load(), false);
      return Toskel::CONTEXT_EVALUATE_CONTINUE;
    }
    return TestContext::execMessage(m);
  }
};

class LettingGoManager : public TestManager {
 public:
  LettingGoManager(Message_Pool_t* mp, Handle_Pool_t* hp, Seen& seen) : TestManager(mp, hp, seen), seen_(seen) {}
  Context_t* allocNewContext(char) override { return new LettingGoContext(this, seen_); }

 private:
  Seen& seen_;
};

// A WebSocket past its upgrade, and the server's handle and context of it.
struct Upgraded {
  std::unique_ptr<Client> client;
  uint64_t handleId = 0;
  uint64_t contextId = 0;
};

// A road a run of the connection's context ends by: run lets the connection
// go during a run and ends that run the road's way, calling ended() right
// after the call that ends it there. Where the road goes on to another such
// call (evaluate is followed by verifyExecution, and verifyExecution of a run
// a thread took by the run's release), its thread still holds the context
// when ended() looks: each of them closes what was let go by itself, so
// that a caller of any of them alone leaves nothing open.
struct Road {
  const char* name;
  void (*run)(Context_Manager_t* manager, const Upgraded& c, const std::function<void()>& ended);
};

const Road kRoads[] = {
    {"an event on an engine thread",
     [](Context_Manager_t*, const Upgraded& c, const std::function<void()>& ended) {
       c.client->send(maskedFrame(0x81, kLetGoMessage));
       ended();
     }},
    {"a message a thread runs (a relay ending its peer): evaluate",
     [](Context_Manager_t* manager, const Upgraded& c, const std::function<void()>& ended) {
       CONTEXT_TO_RUN run(manager, c.contextId, Context_t::SIDE_TOSKEL, true, false, false);
       ASSERT_EQ(0, run.getResult());
       Context_t* context = run.getContext();
       context->HandleClose(c.handleId, false);
       Message_t* m = context->endOfStreamMessage(manager, c.handleId);
       ASSERT_NE(nullptr, m);
       const Toskel::Context_Evaluate_e result = context->evaluate(m);
       ended();
       run.verifyExecution(result);
       m->freeForUse();
     }},
    {"buffered input a thread runs: verifyExecution",
     [](Context_Manager_t* manager, const Upgraded& c, const std::function<void()>& ended) {
       CONTEXT_TO_RUN run(manager, c.contextId, Context_t::SIDE_TOSKEL, true, false, false);
       ASSERT_EQ(0, run.getResult());
       run.getContext()->HandleClose(c.handleId, false);
       run.verifyExecution(Toskel::CONTEXT_EVALUATE_DONE);
       ended();
     }},
    {"a run a thread took and gives back (FIND_LOCK_CONTEXT)",
     [](Context_Manager_t* manager, const Upgraded& c, const std::function<void()>& ended) {
       {
         CONTEXT_TO_RUN run(manager, c.contextId, Context_t::SIDE_APPLICATION, true, false, false);
         ASSERT_EQ(0, run.getResult());
         run.getContext()->HandleClose(c.handleId, false);
       }
       ended();
     }},
    {"a run a relay took (findContextToRun, unlock)",
     [](Context_Manager_t* manager, const Upgraded& c, const std::function<void()>& ended) {
       Context_t* context = manager->findContextToRun(c.contextId, true);
       ASSERT_NE(nullptr, context);
       context->HandleClose(c.handleId, false);
       if (context->status.load() != CTX_FREE) context->status = CTX_IDLE;
       context->unlock();
       ended();
     }},
};

class CloseRoads : public HttpServer {
 protected:
  void startLettingGo() {
    manager_ = new LettingGoManager(&messages_, &handles_, seen_);
    ASSERT_EQ(0, manager_->start(-1, 0, &stack_, nullptr, false));
    port_ = manager_->getPort();
  }
  Upgraded upgrade() {
    Upgraded u;
    u.client = std::make_unique<Client>(port_);
    u.client->send("GET /ws HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(101, u.client->read().status);
    if (Handle_t* h = serverEnd(handles_, u.client->fd())) {
      u.handleId = h->id.load();
      u.contextId = h->contextId.load();
    }
    return u;
  }
  // The road run on a thread of its own; true when the peer read its end of
  // stream (whatever frames came before it) by the road's end of the run.
  bool endsWhereTheRunEnds(const Road& road, const Upgraded& c) {
    bool ended = false;
    std::thread([&] {
      road.run(manager_, c, [&] { ended = c.client->closedByPeer(); });
    }).join();
    return ended;
  }
};

TEST_F(CloseRoads, ALetGoConnectionEndsWhereItsRunEnds) {
  startLettingGo();
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    Upgraded c = upgrade();
    ASSERT_NE(0u, c.contextId);
    EXPECT_TRUE(endsWhereTheRunEnds(road, c));
    // Nothing of it is left open on the server (an engine thread may still
    // be giving the handle back when the peer reads the end).
    EXPECT_TRUE(support::eventually([&] { return handles_.findHandleToUse(c.handleId) == nullptr; }, 10));
  }
  // Other connections are served as before.
  Upgraded after = upgrade();
  after.client->send(maskedFrame(0x81, "still here"));
  unsigned char first = 0;
  std::string back;
  ASSERT_TRUE(after.client->readFrame(&first, &back));
  EXPECT_EQ(0x81, first);
  EXPECT_EQ("still here", back);
}

// A thread that took the context writes a last message and a close frame,
// then lets the connection go: its writes wait for an engine thread, which
// cannot run the context meanwhile, so the end of the run sends them before
// it closes the socket. Both the runs given back and those unlocked.
TEST_F(CloseRoads, TheLastWritesOfAThreadReachThePeerBeforeTheEnd) {
  startLettingGo();
  using Holder = std::function<void(Context_Manager_t*, uint64_t, const std::function<void(Context_t*)>&)>;
  const struct {
    const char* name;
    Holder hold;
  } holders[] = {
      {"FIND_LOCK_CONTEXT",
       [](Context_Manager_t* manager, uint64_t id, const std::function<void(Context_t*)>& work) {
         CONTEXT_TO_RUN run(manager, id, Context_t::SIDE_APPLICATION, true, false, false);
         ASSERT_EQ(0, run.getResult());
         work(run.getContext());
       }},
      {"findContextToRun and unlock",
       [](Context_Manager_t* manager, uint64_t id, const std::function<void(Context_t*)>& work) {
         Context_t* context = manager->findContextToRun(id, true);
         ASSERT_NE(nullptr, context);
         work(context);
         if (context->status.load() != CTX_FREE) context->status = CTX_IDLE;
         context->unlock();
       }},
  };
  const std::string reason = "going away";
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    Upgraded c = upgrade();
    ASSERT_NE(0u, c.contextId);
    std::thread([&] {
      holder.hold(manager_, c.contextId, [&](Context_t* context) {
        auto* http = dynamic_cast<LP_HTTP*>(context->findProtocol(c.handleId, PROTOCOL_HTTP, PROTOCOL_NONE));
        ASSERT_NE(nullptr, http);
        http->writeOpCode(LP_HTTP::WS_TEXT);
        EXPECT_EQ(0, context->HandleWrite(c.handleId, "last words", 10));
        http->closeWebSocket(1001, reason);
        context->HandleClose(c.handleId, false);
      });
    }).join();
    // Every frame up to the end of the stream (a read that fails ends it).
    std::vector<std::pair<int, std::string>> frames;
    unsigned char first = 0;
    std::string payload;
    while (c.client->readFrame(&first, &payload)) frames.emplace_back(first, payload);
    const std::vector<std::pair<int, std::string>> expected = {{0x81, "last words"},
                                                               {0x88, std::string("\x03\xe9", 2) + reason}};
    EXPECT_EQ(expected, frames);
    EXPECT_TRUE(c.client->closedByPeer());
  }
}

}  // namespace

// The deferred deleter of received messages: what "done with it here"
// means for each kind of message, which messages a sweep frees, and lending
// a message to the browser session.
#include <gtest/gtest.h>

#include <vector>

#include "lib/terminal_connection.h"
#include "remote/message.h"

namespace {

// A received message that counts its deletion.
class Counted : public TReceiveMessage {
 public:
  // The flags are stored after the base constructor has run, so the test's value replaces whatever
  // that one set.
  Counted(uint16_t code, uint8_t receive, int* deaths) : TReceiveMessage(5, code), deaths_(deaths) {
    receiveFlags.store(receive);
  }
  // The counter is the test's own and must outlive the message, since the destructor writes
  // through the pointer.
  ~Counted() override { ++*deaths_; }

 private:
  int* deaths_;
};

}  // namespace

TEST(GarbageCollector, SetFreeableReleasesWaitingMessagesAndMarksTheRestDone) {
  struct Case {
    const char* name;
    uint16_t code;
    uint8_t receive;
    int level;  // -1: no modal level
    bool done;
    bool pending;
  };
  const Case cases[] = {
      {"plain", 0x00F2, 0, -1, true, true},
      {"server awaits a reply", 0x0485, TReceiveMessage::replyExpected, -1, false, false},
      {"modal code without a level", 0x809C, 0, -1, false, false},
      {"level still held", 0x00F2, 0, 1, false, false},
      {"level already released", 0x00F2, 0, 0, true, true},
  };
  for (const Case& c : cases) {
    int deaths = 0;
    // Level and counter are declared outside the inner scope so that both still exist when the
    // collector's destructor deletes the message.
    TModalLevel level{0};
    {
      GarbageCollector gc;
      auto* m = new Counted(c.code, c.receive, &deaths);
      // A level of -1 leaves modalLevel as constructed; 0 and 1 attach a counter that reads as
      // released or held.
      if (c.level >= 0) {
        level.store(static_cast<uint8_t>(c.level));
        m->modalLevel = &level;
      }
      gc.push(m);
      gc.setFreeable(m);
      EXPECT_EQ(m->hasFlags(TMessage::done), c.done) << c.name;
      EXPECT_EQ(m->hasFlags(TMessage::pending), c.pending) << c.name;
      // The hand-over is recorded in every case, even where the message isn't yet done.
      EXPECT_EQ(m->handedOver.load(), 1) << c.name;
    }
    EXPECT_EQ(deaths, 1) << c.name << ": the collector deletes what it still holds";
  }
}

TEST(GarbageCollector, RunFreesOnlyFinishedMessagesAndKeepsTheOthersInOrder) {
  int deaths = 0;
  GarbageCollector gc;
  auto* finished = new Counted(0x00F2, 0, &deaths);
  auto* notHandedOver = new Counted(0x00F2, 0, &deaths);
  auto* stillAwaited = new Counted(0x00F2, 0, &deaths);
  auto* finished2 = new Counted(0x00F7, 0, &deaths);
  for (auto* m : {finished, notHandedOver, stillAwaited, finished2}) gc.push(m);

  finished->setFlags(TMessage::done);
  finished->handedOver.store(1);
  // Done alone isn't enough: handedOver was never set here, so the sweep must keep the message.
  notHandedOver->setFlags(TMessage::done);
  stillAwaited->setFlags(TMessage::done | TMessage::waitReply);  // pending still set from its making
  stillAwaited->handedOver.store(1);
  finished2->setFlags(TMessage::done);
  finished2->handedOver.store(1);

  gc.run();
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(gc.size(), 2u);
  EXPECT_TRUE(gc.holds(notHandedOver));
  EXPECT_TRUE(gc.holds(stillAwaited));

  // With pending cleared, done and handedOver suffice although waitReply is still set, and the
  // third deletion follows.
  stillAwaited->clearFlags(TMessage::pending);
  gc.run();
  EXPECT_EQ(deaths, 3);
  EXPECT_FALSE(gc.holds(stillAwaited));
}

TEST(GarbageCollector, ALentMessageIsNotTheCollectorsToFree) {
  int deaths = 0;
  auto* lent = new Counted(0x809C, 6, &deaths);
  {
    GarbageCollector gc;
    gc.push(lent);
    EXPECT_TRUE(gc.lend(lent));
    // The first lend took the message out of the collector, so a second one finds nothing to give.
    EXPECT_FALSE(gc.lend(lent));
    EXPECT_FALSE(gc.holds(lent));
  }
  EXPECT_EQ(deaths, 0);
  // After lending, the collector's end leaves the message alive and the test has to delete it.
  delete lent;
  EXPECT_EQ(deaths, 1);
}

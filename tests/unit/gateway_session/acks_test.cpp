/*
 * Checks when a session lets go of a response it has written to the browser. Each test polls
 * first, so that the session has a connection to write on, then posts responses and reads their
 * ids back from the recorded frames. With acknowledgements on, one response is in flight at a time
 * and stays queued until its own id comes back; the next goes out on a later write. Recovery and
 * reconnect make the session write the unacknowledged response again, byte for byte.
 */
#include "fixtures.h"
#include "lib/codec/buffer_writer.h"

using namespace gwtest;

namespace {

class Acknowledgements : public GatewaySession {
 protected:
  // One empty binary response for thread t1; returns its id once written.
  void post() {
    BufferWriter w("ISO-8859-1");
    session_->sendResponse(&w, nullptr, "t1");
  }
  // The id is the fifth field of the frame, and the reads before it are there only to move the
  // cursor. Their types and order must match the layout, because a text takes four length bytes
  // even when it is empty.
  static std::string idOf(const Written& w) {
    Frame f(w.bytes);
    f.num<int16_t>();
    f.text();
    f.num<uint8_t>();
    f.text();
    return f.text();
  }
  void ack(const std::string& id) {
    ContextMessageExecAck a;
    a.responseId = id;
    // Connection 2 is the fixture's WebSocket.
    session_->onContextReadAck(2, &a);
  }
};

TEST_F(Acknowledgements, OnlyTheIdInFlightReleasesIt) {
  LogCapture printed;
  pollOnWebSocket();
  post();
  post();
  // The second response waits behind the first, yet both count as queued: the one in flight leaves
  // the queue only on its acknowledgement.
  ASSERT_EQ(ws_.writes.size(), 1u);
  const std::string first = idOf(ws_.writes[0]);

  ack("0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(printed.contains("WARN! currentResponse->uuid != promise"));
  EXPECT_EQ(session_->inFlightBufferIdForTest(), first);
  EXPECT_EQ(session_->queued(), 2u);

  ack(first);
  EXPECT_EQ(session_->queued(), 1u);
  EXPECT_TRUE(session_->inFlightBufferIdForTest().empty());
  session_->writeMessageToBrowser(&ws_);  // the connection's write notification
  ASSERT_EQ(ws_.writes.size(), 2u);
  const std::string second = idOf(ws_.writes[1]);
  EXPECT_NE(second, first);

  // The same acknowledgement again releases nothing.
  ack(first);
  EXPECT_TRUE(printed.contains("Received duplicated Ack: last (" + first + ") - current (" + first + ")"));
  EXPECT_EQ(session_->inFlightBufferIdForTest(), second);
  EXPECT_EQ(session_->queued(), 1u);
}

TEST_F(Acknowledgements, WithoutMessageAckEachResponseIsReleasedWhenWritten) {
  // Switched off before the poll and the first response, so that no response is ever held for an
  // acknowledgement.
  conns_.acks = false;
  pollOnWebSocket();
  post();
  EXPECT_EQ(ws_.writes.size(), 1u);
  EXPECT_TRUE(session_->isEmpty());
  EXPECT_TRUE(session_->inFlightBufferIdForTest().empty());
  post();
  ASSERT_EQ(ws_.writes.size(), 2u) << "nothing in flight blocks the next one";
  EXPECT_NE(idOf(ws_.writes[0]), idOf(ws_.writes[1]));
  EXPECT_TRUE(session_->isEmpty());
}

TEST_F(Acknowledgements, AnAcknowledgementWithNothingInFlightChangesNothing) {
  LogCapture printed;
  session_->onContextReadAck(2);  // implicit, nothing in flight
  ack("0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(printed.contains("WARN!"));
  EXPECT_TRUE(session_->isEmpty());
}

TEST_F(Acknowledgements, AResponseInFlightIsWrittenAgainOnRecoveryAndReconnect) {
  pollOnWebSocket();
  post();
  ASSERT_EQ(ws_.writes.size(), 1u);

  // Recovery clears the in-flight mark but keeps the response queued, so the next write sends it
  // again.
  session_->recoverLastMessage();
  EXPECT_TRUE(session_->inFlightBufferIdForTest().empty());
  session_->writeMessageToBrowser(&ws_);
  ASSERT_EQ(ws_.writes.size(), 2u);
  EXPECT_EQ(ws_.writes[1].bytes, ws_.writes[0].bytes) << "the same response, same id";

  session_->onConnectWebsocket(2);
  session_->writeMessageToBrowser(&ws_);
  ASSERT_EQ(ws_.writes.size(), 3u);
  EXPECT_EQ(ws_.writes[2].bytes, ws_.writes[0].bytes);

  // Three writes of one response share one id, so a single acknowledgement releases it.
  ack(idOf(ws_.writes[0]));
  EXPECT_TRUE(session_->isEmpty());
}

}  // namespace

// Message packs and frames on the wire, pinned with literal bytes.
#include <gtest/gtest.h>

#include <functional>

#include "lib_comm/apcompress.h"
#include "lib_comm/connerror.h"
#include "lib_comm/msgmanager.h"
#include "wire_util.h"

namespace {

// Records every message handed to the dispatch step; a test may answer one.
class RecordingManager : public tMsgManager {
 public:
  explicit RecordingManager(tSocketBase* s) : tMsgManager(s, 1) {}
  // The default is "not answered", which lets the manager go on to the next message of the pack.
  // onExec runs last, so a test can overwrite that.
  void ExecMsg(TMsgPack* m, unsigned char& answered) override {
    answered = 0;
    seen.push_back({m->Handle(), m->Code()});
    // Copies the payload bytes, so a test can still compare them after SendMsg has returned.
    fields.push_back(Bytes(m->Payload(), m->Payload() + m->PayloadSize()));
    if (onExec) onExec(m, answered);
  }
  void doAfterLastMsg() override { ++afterLast; }

  std::vector<std::pair<uint16_t, uint16_t>> seen;
  std::vector<Bytes> fields;
  std::function<void(TMsgPack*, unsigned char&)> onExec;
  int afterLast = 0;
};

TMsgPack Fields(const Bytes& b) {
  TMsgPack p;
  // Nothing is written for an empty vector, whose data() may be null.
  if (!b.empty()) p.Write(b.data(), uint32_t(b.size()), -1);
  return p;
}

// Runs f and expects the link failure with the given code.
template <class F>
void ExpectConnError(F f, int code) {
  // The failure is thrown as a pointer, so the handler has to delete it. The checks in the handler
  // are EXPECT, not ASSERT, because an ASSERT would return before the delete.
  try {
    f();
    ADD_FAILURE() << "no tConnnErrorException, expected code " << code;
  } catch (tConnnErrorException* e) {
    EXPECT_EQ(e->code, code);
    EXPECT_STREQ(e->file, MSGMANAGER_SOURCE);
    delete e;
  }
}

}  // namespace

TEST(FrameCompression, RoundTripAndZlibResults) {
  Bytes plain(3000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i % 7);
  // A zlib stream can be slightly longer than its input; the 64 spare bytes leave room for that.
  Bytes packed(plain.size() + 64);
  // Holds the buffer's capacity on the way in and the compressed length on the way out.
  uint32_t n = uint32_t(packed.size());
  ASSERT_EQ(ap_compress(packed.data(), &n, plain.data(), uint32_t(plain.size())), 0);
  EXPECT_LT(n, plain.size());
  // zlib's own expansion agrees: the output is a plain zlib stream.
  EXPECT_EQ(Inflate(packed.data(), n, plain.size()), plain);

  Bytes back(plain.size());
  uint32_t m = uint32_t(back.size());
  ASSERT_EQ(ap_uncompress(back.data(), &m, packed.data(), n), 0);
  EXPECT_EQ(m, plain.size());
  EXPECT_EQ(back, plain);

  // Four bytes cannot hold the stream, which gives zlib's Z_BUF_ERROR (-5). The contents of back
  // were compared above, so it can serve as scratch space.
  uint32_t tiny = 4;
  EXPECT_EQ(ap_compress(back.data(), &tiny, plain.data(), uint32_t(plain.size())), -5);
  // Damage in the middle can surface as invalid data, Z_DATA_ERROR (-3), or as output that no
  // longer fits, Z_BUF_ERROR (-5), so both are accepted.
  packed[n / 2] ^= 0x55;
  m = uint32_t(back.size());
  int r = ap_uncompress(back.data(), &m, packed.data(), n);
  EXPECT_TRUE(r == -3 || r == -5) << r;
  // The previous call may have changed m, so the capacity is set again.
  m = uint32_t(back.size());
  r = ap_uncompress(back.data(), &m, packed.data(), n - 3);
  EXPECT_TRUE(r == -3 || r == -5) << r;
}

TEST(ConnError, TextsOfTheTable) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {8, "Communication error: Sync error"},
      {10, "Communication error: Error connecting"},
      {14, "Communication error: Undefined"},
      {0, "Communication error: Undefined"},
      {-1, "Communication error: Undefined"},
      {17,
       "Communication error: Application Server didn't return valid data within the minimum wait time (TIMEOUT)."},
      {19, "Forced server disconnection"},
  };
  for (auto& c : cases) {
    // The constructor takes the code as a char. Codes without a text of their own, here 14, 0 and
    // -1, fall back to "Undefined".
    tConnnErrorException e(static_cast<char>(c.code), "x", 1);
    EXPECT_STREQ(e.text, c.text) << c.code;
  }
}

TEST(FrameWrite, PlainPackOfOneMessage) {
  SocketPair sp;
  RecordingManager m(sp.mine());
  TMsgPack staging = Fields(Hex("00 01 02 03 04 05 06 07 08 09"));
  // A reply carries BIT_END: it is flushed and nothing is read back.
  ASSERT_NE(m.SendMsg(2, 0xC16E, 0, &staging), nullptr);
  // SendMsg takes the fields out of the staging pack and leaves it empty.
  EXPECT_EQ(staging.PayloadSize(), 0u);
  // All numbers are little-endian. The frame word 0x18 (24) counts the pack but not itself; the
  // pack repeats 24 after its magic: 6 header bytes, a 4-byte message length and 14 message bytes.
  // Those 14 (0x0E) are handle, code and ten field bytes, again without the length word.
  EXPECT_EQ(sp.drain(), Hex("18 00 00 00"
                            "21 AB 18 00 00 00"
                            "0E 00 00 00 02 00 6E C1 00 01 02 03 04 05 06 07 08 09"));
  EXPECT_EQ(m.Status(), tMsgManager::kIdle);
  // Counts the pack only: 28 bytes went over the socket, 4 of them the frame's length word.
  EXPECT_EQ(m.bytesSent, 24u);
}

TEST(FrameWrite, QueuedMessagesTravelInOneFrame) {
  SocketPair sp;
  RecordingManager m(sp.mine());
  TMsgPack one = Fields(Hex("41 00"));
  ASSERT_NE(m.SendMsg(5, 0x00F2, 0, &one), nullptr);  // no commit: stays queued
  EXPECT_EQ(m.MsgPending(), 1u);
  EXPECT_TRUE(sp.drain().empty());
  // The commit argument flushes the queued message together with this one. The shared pack is 6 +
  // (4 + 6) + (4 + 4) = 24 bytes, with one header for both messages, in the order they were
  // queued.
  ASSERT_NE(m.SendMsg(1, 0x413A, 1, nullptr), nullptr);
  EXPECT_EQ(m.MsgPending(), 0u);
  EXPECT_EQ(sp.drain(), Hex("18 00 00 00 21 AB 18 00 00 00"
                            "06 00 00 00 05 00 F2 00 41 00"
                            "04 00 00 00 01 00 3A 41"));
}

TEST(FrameWrite, CompressedAbove128) {
  // Packs of 124 and 125 bytes: 124 + 4 fits a plain frame, 125 + 4 does not.
  for (uint32_t packLen : {124u, 125u}) {
    SocketPair sp;
    RecordingManager m(sp.mine());
    // Subtracts the pack header (6), the message length word (4) and handle plus code (4): 124
    // leaves 110 field bytes, 125 leaves 111.
    const uint32_t fieldLen = packLen - 6 - 4 - 4;
    Bytes fields(fieldLen, 0x5A);
    TMsgPack staging = Fields(fields);
    ASSERT_NE(m.SendMsg(1, 0x413A, 1, &staging), nullptr);
    Bytes pack = Cat({Hex("21 AB"), U32(packLen), U32(packLen - 6 - 4), Hex("01 00 3A 41"), fields});
    Bytes frame = sp.drain();
    if (packLen == 124) {
      EXPECT_EQ(frame, Cat({Hex("7C 00 00 00"), pack}));
      continue;
    }
    // Guards the subtraction and the iterator range below, which need the two leading length
    // words.
    ASSERT_GT(frame.size(), 8u);
    const uint32_t c = uint32_t(frame.size() - 8);
    // The top bit marks a compressed frame. The remaining bits count what follows: the 4-byte
    // expanded length, here 0x7D (125), and the c bytes of zlib data.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), Cat({U32(0x80000000u + c + 4), Hex("7D 00 00 00")}));
    EXPECT_EQ(Inflate(frame.data() + 8, c, packLen), pack);
  }
}

TEST(FrameRead, PackDispatchedAcknowledgedThenAnswered) {
  SocketPair sp;
  RecordingManager m(sp.mine());
  // The server's first pack: two messages, the last needing no reply; then
  // its answer, a reply to handle 3 with one 32-bit field.
  sp.put(Hex("19 00 00 00 21 AB 19 00 00 00"
             "07 00 00 00 02 00 F2 00 48 69 00"
             "04 00 00 00 02 00 F7 00"));
  // Both packs must be in the socket before SendMsg runs, since it sends and then reads for the
  // answer on this same thread.
  sp.put(Hex("12 00 00 00 21 AB 12 00 00 00"
             "08 00 00 00 03 00 6E C1 01 00 00 00"));
  TMsgPack* answer = m.SendMsg(3, 0x8021, 0, nullptr);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Code(), 0xC16E);
  EXPECT_EQ(answer->Handle(), 3);
  EXPECT_EQ(answer->PayloadSize(), 4u);
  EXPECT_EQ(answer->ReadMSInt(-1, 1), 1);
  ASSERT_EQ(m.seen.size(), 2u);
  EXPECT_EQ(m.seen[0], (std::pair<uint16_t, uint16_t>(2, 0x00F2)));
  EXPECT_EQ(m.fields[0], Hex("48 69 00"));
  EXPECT_EQ(m.seen[1], (std::pair<uint16_t, uint16_t>(2, 0x00F7)));
  // Our click, then the empty acknowledgement on the last message's handle.
  EXPECT_EQ(sp.drain(), Hex("0E 00 00 00 21 AB 0E 00 00 00 04 00 00 00 03 00 21 80"
                            "0E 00 00 00 21 AB 0E 00 00 00 04 00 00 00 02 00 3A 41"));
  // As with bytesSent, the 4-byte frame words are left out: 25 + 18 = 43.
  EXPECT_EQ(m.bytesRecv, 0x19u + 0x12u);
}

TEST(FrameRead, CompressedAndTrickledFramesReadWhole) {
  // The same answer as a compressed frame, then a plain one, each handed out
  // a byte or three at a time: the length words arrive split across reads.
  Bytes big(150, 0x33);
  Bytes pack1 = Cat({Hex("21 AB"), U32(6 + 4 + 4 + 150), U32(4 + 150), Hex("07 00 F2 00"), big});
  Bytes z = Deflate(pack1);
  Bytes frame1 = Cat({U32(0x80000000u + uint32_t(z.size()) + 4), U32(uint32_t(pack1.size())), z});
  Bytes frame2 = Hex("0E 00 00 00 21 AB 0E 00 00 00 04 00 00 00 07 00 3A 41");
  for (unsigned cap : {1u, 3u}) {
    SocketPair sp;
    // With a cap of 3 a length word arrives as 3 + 1 bytes, with a cap of 1 in four reads. The
    // manager is declared last, so it is destroyed before the sockets under it.
    TrickleSocket slow(sp.mine(), cap);
    RecordingManager m(&slow);
    sp.put(frame1);
    sp.put(frame2);
    TMsgPack* answer = m.SendMsg(7, 0x8021, 0, nullptr);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->Code(), 0x413A);
    // Only the message of the first pack is dispatched; the closing 0x413A is returned to the
    // caller instead.
    ASSERT_EQ(m.fields.size(), 1u);
    EXPECT_EQ(m.fields[0], big);
  }
}

TEST(FrameRead, EndMidPackEndsTheAnswer) {
  SocketPair sp;
  RecordingManager m(sp.mine());
  sp.put(Hex("1E 00 00 00 21 AB 1E 00 00 00"
             "04 00 00 00 02 00 F7 00"
             "04 00 00 00 01 00 3A 41"
             "04 00 00 00 02 00 F8 00"));
  TMsgPack* answer = m.SendMsg(1, 0x8021, 0, nullptr);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Code(), 0x413A);
  // Only the message before the end was dispatched; nothing was acknowledged.
  ASSERT_EQ(m.seen.size(), 1u);
  EXPECT_EQ(m.seen[0].second, 0x00F7);
  // Just our own click: 4 bytes of frame word, 6 of pack header, 4 of message length and 4 of
  // handle and code.
  EXPECT_EQ(sp.drain().size(), 18u);
}

TEST(FrameRead, AnsweredMessageEndsItsPack) {
  SocketPair sp;
  RecordingManager m(sp.mine());
  // Only the flag is set and nothing is sent, so any further bytes on the wire would come from the
  // manager itself.
  m.onExec = [](TMsgPack*, unsigned char& answered) { answered = 1; };
  sp.put(Hex("12 00 00 00 21 AB 12 00 00 00 08 00 00 00 02 00 9C 80 07 00 00 00"));
  sp.put(Hex("0E 00 00 00 21 AB 0E 00 00 00 04 00 00 00 01 00 3A 41"));
  ASSERT_NE(m.SendMsg(1, 0x8021, 0, nullptr), nullptr);
  EXPECT_EQ(m.afterLast, 1);
  // No acknowledgement: the answer went out with the message.
  EXPECT_EQ(sp.drain().size(), 18u);

  SocketPair sp2;
  RecordingManager m2(sp2.mine());
  m2.onExec = [](TMsgPack*, unsigned char& answered) { answered = 1; };
  // Two messages, 6 + 8 + 8 = 22 bytes (0x16). The first is reported as answered while another
  // still follows it, which the manager refuses with an assertion.
  sp2.put(Hex("16 00 00 00 21 AB 16 00 00 00 04 00 00 00 02 00 9C 80 04 00 00 00 02 00 F7 00"));
  ExpectAssert([&] { m2.SendMsg(1, 0x8021, 0, nullptr); },
               "tMsgManager: an answered message is not the last of its pack");
}

TEST(FrameRead, MalformedPacksAreSyncErrors) {
  // Each row breaks one length or magic rule. The oversized frame sends just two bytes of its
  // body, so it has to be refused on the announced length alone. The oversized expansion carries
  // twelve zero bytes that are no zlib stream; a sync error instead of the uncompress assertion
  // shows that the length is checked first.
  struct Case {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"bad magic", Hex("0E 00 00 00 21 AC 0E 00 00 00 04 00 00 00 01 00 3A 41")},
      {"pack length one less", Hex("0E 00 00 00 21 AB 0D 00 00 00 04 00 00 00 01 00 3A 41")},
      {"frame shorter than a pack header", Hex("04 00 00 00 21 AB 04 00")},
      {"announced beyond the cap", Cat({U32(tMsgManager::kMaxPackSize + 1), Hex("21 AB")})},
      {"compressed without payload", Hex("00 00 00 80")},
      {"compressed expanding beyond the cap", Cat({U32(0x80000010u), U32(tMsgManager::kMaxPackSize + 1), Bytes(12, 0)})},
      {"message longer than its pack", Hex("0E 00 00 00 21 AB 0E 00 00 00 09 00 00 00 01 00 3A 41")},
      {"message shorter than its header", Hex("0E 00 00 00 21 AB 0E 00 00 00 03 00 00 00 01 00 3A 41")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair sp;
    RecordingManager m(sp.mine());
    sp.put(c.frame);
    ExpectConnError([&] { m.SendMsg(1, 0x8021, 0, nullptr); }, 8);
    EXPECT_EQ(m.Status(), tMsgManager::kFailed);
    EXPECT_EQ(m.errorCode, 8);
    EXPECT_EQ(sp.mine()->Handle(), -1);  // the socket is closed
    // Only the first failure throws; the manager now fails quietly.
    EXPECT_EQ(m.SendMsg(1, 0x8021, 0, nullptr), nullptr);
    EXPECT_EQ(m.SendPack(m.DataPack()), -1);
  }
}

TEST(FrameRead, PeerClosingIsASyncError) {
  SocketPair sp;
  RecordingManager m(sp.mine());
  sp.put(Hex("0E 00 00"));  // half a length word, then the peer goes away
  // Must come after put, because closePeer closes the descriptor that put writes to.
  sp.closePeer();
  ExpectConnError([&] { m.SendMsg(1, 0x8021, 0, nullptr); }, 8);
}

TEST(FrameRead, HeaderOnlyPackAndBadCompressedPayloadAreAssertions) {
  {
    SocketPair sp;
    RecordingManager m(sp.mine());
    sp.put(Hex("06 00 00 00 21 AB 06 00 00 00"));
    ExpectAssert([&] { m.SendMsg(1, 0x8021, 0, nullptr); }, "Invalid ReadMSUint");
    // The lengths agree (6 and 6), so framing accepts the pack and the failure comes from reading
    // a message length that is not there. An assertion does not move the manager to kFailed as a
    // sync error does.
    EXPECT_NE(m.Status(), tMsgManager::kFailed);
  }
  {
    SocketPair sp;
    RecordingManager m(sp.mine());
    // The lengths are consistent: 4 + 5 bytes follow, announced to expand to 14. The payload does
    // not start with a valid zlib header, so the failure comes from the expansion itself.
    sp.put(Cat({U32(0x80000000u + 4 + 5), U32(14), Hex("01 02 03 04 05")}));
    ExpectAssert([&] { m.SendMsg(1, 0x8021, 0, nullptr); },
                 "[tMsgManager::ReceiveDataPack] Uncompress protocol buffer error.");
  }
}

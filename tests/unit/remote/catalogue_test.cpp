// The message model, both factories and the name table, checked against the
// checked-in table for every 16-bit code and against the protocol's fixed facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "remote/logmessages.h"
#include "remote/message.h"
#include "remote/messages.h"
#include "support/message_table.h"

namespace {

// The meaning of flags depends on dir: for "recv" it is the exact receiveFlags value, for "send"
// any nonzero value means the sender waits for a reply. Rows with another dir have no class. A row
// with named false must still yield "MSG_UNKNOWN" from the name table.
struct TableRow {
  std::string name, dir;
  int flags = 0;
  bool named = true;
};

// The table's rows by code.
std::map<uint16_t, TableRow> readTable() {
  std::map<uint16_t, TableRow> rows;
  for (auto& rec : support::messageTableRows(TESSARO_MESSAGE_TABLE)) {
    // A "-" in the flags column stands for 0; std::stoi would throw on it.
    TableRow r{rec["name"], rec["dir"], rec["flags"] == "-" ? 0 : std::stoi(rec["flags"]), rec["named"] == "y"};
    // Codes are parsed as hexadecimal. If two rows had the same code, the later one would replace
    // the earlier.
    rows[static_cast<uint16_t>(std::stoul(rec["code"], nullptr, 16))] = r;
  }
  return rows;
}

// The table holds names without suffixes. They are added in a fixed order, END before COMMIT, so
// 0xC16E with base MS_RETURN gives "MS_RETURN | BIT_END | BIT_COMMIT".
std::string displayName(uint16_t code, const std::string& base) {
  return base + ((code & BIT_END) ? " | BIT_END" : "") + ((code & BIT_COMMIT) ? " | BIT_COMMIT" : "");
}

// typeid names a global class by its length and its name.
std::string mangled(const std::string& cls) { return std::to_string(cls.size()) + cls; }

// A factory's object: the codec subclass of the row's name, with its code and handle.
void expectMade(const TMessage* m, const std::string& name, uint16_t code, uint16_t comp) {
  // A failed ASSERT leaves only this helper, so callers that go on to use the pointer wrap the
  // call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_NE(m, nullptr) << name;
  // Compares the dynamic type, not just a base class: for MS_QUIT the expected text is
  // "19ORH_MESSAGE_MS_QUIT".
  EXPECT_EQ(typeid(*m).name(), mangled("ORH_MESSAGE_" + name));
  EXPECT_EQ(m->msgCode, code) << name;
  EXPECT_EQ(m->comp, comp) << name;
}

TEST(Catalogue, EveryCodeMakesExactlyItsTableRow) {
  const auto table = readTable();
  ASSERT_FALSE(table.empty()) << "cannot read " << TESSARO_MESSAGE_TABLE;
  int receiveClasses = 0, sendClasses = 0, names = 0;
  // The counter is wider than a code, since a uint16_t would wrap from 0xFFFF to 0 and the loop
  // would not end.
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    const auto code = static_cast<uint16_t>(c);
    // The odd factor gives each code a different handle modulo 65536: code 1 gets 7919, code 9
    // gets 71271 - 65536 = 5735. A factory that mixed up code and handle would show.
    const uint16_t comp = static_cast<uint16_t>(c * 7919u);
    std::unique_ptr<TReceiveMessage> r(orh::ReceiveMessageFactory(code, comp));
    std::unique_ptr<TSendMessage> s(orh::SendMessageFactory(code, comp));
    const std::string name = TLogMessages::getMsgString(code);
    if (name != "MSG_UNKNOWN") ++names;
    auto it = table.find(code);
    if (it == table.end()) {
      // ASSERT stops at the first wrong code; otherwise one systematic error could print tens of
      // thousands of failures.
      ASSERT_EQ(r, nullptr) << std::hex << c;
      ASSERT_EQ(s, nullptr) << std::hex << c;
      ASSERT_EQ(name, "MSG_UNKNOWN") << std::hex << c;
      continue;
    }
    const TableRow& row = it->second;
    ASSERT_EQ(name, row.named ? displayName(code, row.name) : "MSG_UNKNOWN") << std::hex << c;
    if (row.dir == "recv") {
      ++receiveClasses;
      ASSERT_EQ(s, nullptr) << row.name;
      ASSERT_NO_FATAL_FAILURE(expectMade(r.get(), row.name, code, comp));
      EXPECT_EQ(r->msgFlags, TMessage::pending) << row.name;
      EXPECT_EQ(r->receiveFlags, row.flags) << row.name;
      EXPECT_EQ(r->handedOver, 0);
      EXPECT_EQ(r->modalLevel, nullptr);
    } else if (row.dir == "send") {
      ++sendClasses;
      ASSERT_EQ(r, nullptr) << row.name;
      ASSERT_NO_FATAL_FAILURE(expectMade(s.get(), row.name, code, comp));
      // A sent message starts as pending, plus waitReply when the row asks for it.
      EXPECT_EQ(s->msgFlags, TMessage::pending | (row.flags ? TMessage::waitReply : 0)) << row.name;
    } else {
      ASSERT_EQ(r, nullptr) << row.name;
      ASSERT_EQ(s, nullptr) << row.name;
    }
  }
  // The loop compares against the table alone, so a row dropped from table and factories together
  // would pass it. These fixed totals catch that. The name count also covers codes that have a
  // name but no class.
  EXPECT_EQ(receiveClasses, 1014);
  EXPECT_EQ(sendClasses, 191);
  EXPECT_EQ(names, 1316);
}

TEST(Catalogue, FactoryBoundaries) {
  // The factories match all 16 bits: 0x809C has a class, while 0x009C and 0xC09C, which differ
  // only in the top two bits, have none. Neighbours may differ in direction, as 0x8A8C (send) and
  // 0x8A8D (receive) do. The replies 0x413A and 0xC16E have names but no class.
  struct Case {
    uint16_t code;
    bool receive, send;
  } cases[] = {
      {0x0000, false, false}, {0x0001, false, true},  {0x009C, false, false}, {0xC09C, false, false},
      {0x809C, true, false},  {0x4166, false, false}, {0xC166, false, true},  {0x8A8C, false, true},
      {0x8A8D, true, false},  {0x8A8F, true, false},  {0x413A, false, false}, {0xC16E, false, false},
      {0x0005, false, false}, {0x04D4, false, false}, {0xFFFF, false, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TReceiveMessage> r(orh::ReceiveMessageFactory(c.code, 3));
    std::unique_ptr<TSendMessage> s(orh::SendMessageFactory(c.code, 3));
    EXPECT_EQ(r != nullptr, c.receive) << std::hex << c.code;
    EXPECT_EQ(s != nullptr, c.send) << std::hex << c.code;
  }
  std::unique_ptr<TSendMessage> action(orh::SendMessageFactory(0x0001, 1));
  EXPECT_NE(dynamic_cast<ORH_MESSAGE_MS_ACTION*>(action.get()), nullptr);
}

TEST(Catalogue, HandleIsStoredUnchanged) {
  // The values cover both ends of the unsigned range and the largest signed 16-bit value, so a
  // sign extension or a reserved zero would be noticed.
  for (uint16_t comp : {0, 1, 0x7FFF, 0xFFFF}) {
    std::unique_ptr<TReceiveMessage> r(orh::ReceiveMessageFactory(0x809C, comp));
    std::unique_ptr<TSendMessage> s(orh::SendMessageFactory(0x0001, comp));
    EXPECT_EQ(r->comp, comp);
    EXPECT_EQ(s->comp, comp);
  }
}

TEST(Catalogue, CreateMessageTakesHandleFirst) {
  // CreateMessage takes handle then code, the reverse of the factories. The handle 0x0485 is
  // itself a receive code, so swapped arguments would still build an object, but of another class;
  // hence the cast. The same holds for 0xC166 among the send codes below.
  std::unique_ptr<TReceiveMessage> r(TReceiveMessage::CreateMessage(0x0485, 0x809C));
  ASSERT_NE(dynamic_cast<ORH_MESSAGE_MS_MESSAGEBOX*>(r.get()), nullptr);
  EXPECT_EQ(r->comp, 0x0485);
  std::unique_ptr<TSendMessage> s(TSendMessage::CreateMessage(0xC166, 0x0001));
  ASSERT_NE(dynamic_cast<ORH_MESSAGE_MS_ACTION*>(s.get()), nullptr);
  EXPECT_EQ(s->comp, 0xC166);
  // Of the other direction, or unknown: nothing, with or without a reader.
  EXPECT_EQ(TReceiveMessage::CreateMessage(1, 0x0001), nullptr);
  EXPECT_EQ(TSendMessage::CreateMessage(1, 0x809C), nullptr);
  EXPECT_EQ(TReceiveMessage::CreateMessage(1, 0x0001, nullptr), nullptr);
  EXPECT_EQ(TSendMessage::CreateMessage(1, 0x809C, nullptr), nullptr);
  // A class without fields reads nothing from the stream.
  std::unique_ptr<TReceiveMessage> quit(TReceiveMessage::CreateMessage(2, 0x816D, nullptr));
  // The null reader is accepted here because this class has no fields to read.
  ASSERT_NE(dynamic_cast<ORH_MESSAGE_MS_QUIT*>(quit.get()), nullptr);
  EXPECT_EQ(quit->comp, 2);
}

TEST(Catalogue, ReceiveFlagsComeFromClassAndCodecSubclass) {
  // 0x809C's value 6 is both reply flags or-ed together, as the two direct constructions below
  // confirm; 0 means neither is set.
  struct Case {
    uint16_t code;
    uint8_t flags;
  } cases[] = {{0x809C, 6}, {0x0485, 2}, {0x816D, 0}, {0x8062, 2}, {0xA225, 6}, {0x820B, 0}};
  for (const Case& c : cases) {
    std::unique_ptr<TReceiveMessage> r(orh::ReceiveMessageFactory(c.code, 1));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->receiveFlags, c.flags) << std::hex << c.code;
  }
  // The message class sets replyExpected, its codec subclass replyFromBrowser.
  MESSAGE_MS_MESSAGEBOX plain(4);
  ORH_MESSAGE_MS_MESSAGEBOX codec(4);
  EXPECT_EQ(plain.receiveFlags, TReceiveMessage::replyExpected);
  EXPECT_EQ(codec.receiveFlags, TReceiveMessage::replyExpected | TReceiveMessage::replyFromBrowser);
  EXPECT_EQ(codec.msgCode, ORH_MESSAGE_MS_MESSAGEBOX::kCode);
  EXPECT_EQ(ORH_MESSAGE_MS_MESSAGEBOX::kCode, 0x809C);
}

TEST(Catalogue, SendFlag) {
  // The 25 classes whose sender does not await the answer.
  const uint16_t noWait[] = {0x0208, 0x0272, 0x0312, 0x2207, 0x220B, 0x8221, 0x8224, 0x8237, 0x8238,
                             0x8239, 0x8445, 0x8449, 0x844A, 0x844B, 0x844C, 0xA19D, 0xA1D7, 0xA1E7,
                             0xA1E9, 0xA1F3, 0xA1FC, 0xA1FD, 0xA246, 0xA252, 0xC166};
  int waiting = 0, notWaiting = 0;
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    std::unique_ptr<TSendMessage> s(orh::SendMessageFactory(static_cast<uint16_t>(c), 1));
    if (!s) continue;
    // The check runs in both directions: listed classes must lack waitReply and all other send
    // classes must have it.
    const bool listed = std::find(std::begin(noWait), std::end(noWait), c) != std::end(noWait);
    EXPECT_EQ(s->hasFlags(TMessage::waitReply), !listed) << std::hex << c;
    (listed ? notWaiting : waiting)++;
  }
  // 25 + 166 = 191, the number of send classes counted in the table test.
  EXPECT_EQ(notWaiting, 25);
  EXPECT_EQ(waiting, 166);
  std::unique_ptr<TSendMessage> closed(orh::SendMessageFactory(0xC166, 1));
  EXPECT_FALSE(closed->hasFlags(TMessage::waitReply));
  EXPECT_EQ(closed->msgFlags, TMessage::pending);
}

TEST(Catalogue, ModalMessagesAreExactlySeven) {
  const uint16_t modal[] = {0x805E, 0x8062, 0x809C, 0x8173, 0x836E, 0x83D9, 0x8478};
  int found = 0;
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    std::unique_ptr<TReceiveMessage> r(orh::ReceiveMessageFactory(static_cast<uint16_t>(c), 1));
    if (!r) continue;
    const bool listed = std::find(std::begin(modal), std::end(modal), c) != std::end(modal);
    EXPECT_EQ(r->isModalMessage(), listed) << std::hex << c;
    // Counted only after the null check, so a listed code without a receive class would leave the
    // total below seven.
    found += listed;
  }
  EXPECT_EQ(found, 7);
}

TEST(Catalogue, CanFreeTruthTable) {
  for (int bits = 0; bits < 32; ++bits) {
    // Each bit of the counter drives one input, so 0 to 31 covers all combinations.
    const bool done = bits & 1, wait = bits & 2, pending = bits & 4, handed = bits & 8, receive = bits & 16;
    std::unique_ptr<TMessage> m;
    if (receive) {
      auto* r = orh::ReceiveMessageFactory(0x809C, 1);
      // handedOver exists only on received messages, so it is set through the derived pointer
      // before m takes ownership as a plain TMessage.
      r->handedOver = handed ? 1 : 0;
      m.reset(r);
    } else {
      if (handed) continue;  // a sent message has no handedOver
      m.reset(orh::SendMessageFactory(0x0001, 1));
    }
    // New messages already start with flags such as pending, which would distort the rows that
    // expect them clear.
    m->clearFlags(TMessage::done | TMessage::waitReply | TMessage::pending);
    m->setFlags((done ? TMessage::done : 0) | (wait ? TMessage::waitReply : 0) | (pending ? TMessage::pending : 0));
    // A sent message can be freed once done. A received one must also be handed over and must not
    // be both waiting and pending: bits 27 (done, wait, handed, receive) gives true, and adding
    // pending (31) gives false.
    const bool expected = receive ? done && handed && !(wait && pending) : done;
    EXPECT_EQ(m->canFree(), expected) << "done " << done << " wait " << wait << " pending " << pending
                                      << " handed " << handed << " receive " << receive;
  }
}

TEST(Catalogue, NamesOfCodes) {
  // A class does not imply a name: 0x8A8C can be sent but reads "MSG_UNKNOWN". Lookup uses the
  // full code, so 0x009C is unknown although 0x809C is MS_MESSAGEBOX.
  struct Case {
    uint16_t code;
    const char* name;
  } cases[] = {
      {0x0000, "MSG_UNKNOWN"},
      {0x8A8C, "MSG_UNKNOWN"},
      {0x8A8F, "MSG_UNKNOWN"},
      {0x009C, "MSG_UNKNOWN"},
      {0xFFFF, "MSG_UNKNOWN"},
      {0x413A, "MS_ACKL | BIT_END"},
      {0x0485, "MS_FLUSHMESSAGES"},
      {0x809C, "MS_MESSAGEBOX | BIT_COMMIT"},
      {0xC16E, "MS_RETURN | BIT_END | BIT_COMMIT"},
      {0xC146, "MS_DBGDISCONNECT | BIT_END | BIT_COMMIT"},
      {0x0005, "MS_AGETSCLEAR"},  // a name without a class
      {0x823F, "RAS_CANCELDIAL | BIT_COMMIT"},
      {0x043E, "SMC_WRITE_DATA"},
  };
  for (const Case& c : cases) EXPECT_STREQ(TLogMessages::getMsgString(c.code), c.name) << std::hex << c.code;
  // Constant texts: the same pointer every time.
  EXPECT_EQ(TLogMessages::getMsgString(0x809C), TLogMessages::getMsgString(0x809C));
}

TEST(Catalogue, CodeConstantsAreFullCodes) {
  EXPECT_EQ(MS_QUIT, 0x816D);
  // The constant already contains the commit bit, so or-ing it in again changes nothing.
  EXPECT_EQ(MS_QUIT | BIT_COMMIT, 0x816D);
  EXPECT_EQ(MS_RETURN | BIT_END | BIT_COMMIT, 0xC16E);
  EXPECT_EQ(MS_ACKL, 0x413A);
  EXPECT_EQ(MS_FLUSHMESSAGES, 0x0485);
  EXPECT_EQ(MS_RMTUPD_DIRINFO, 0x8A8C);
}

}  // namespace

// The routing sets come from the table's route column; these are the sets the
// module routes by, so a slip in the column shows here.
TEST(Catalogue, RoutingSetsAreExactlyTheRoutedCodes) {
  // The sets may overlap: 0x805E is both routed to the agent and modal.
  const std::vector<uint16_t> agent = {0x0197, 0x019D, 0x03DF, 0x03E0, 0x03E1, 0x046A, 0x046B, 0x2259, 0x801E,
                                       0x805E, 0x8074, 0x8138, 0x8155, 0x81D6, 0x8471, 0x8477, 0xA208, 0xA24B};
  const std::vector<uint16_t> modal = {0x805E, 0x8062, 0x809C, 0x8173, 0x836E, 0x83D9, 0x8478};
  const std::vector<uint16_t> files = {0x0186, 0x8157, 0x815F, 0x8160, 0x8162, 0xA201};
  auto in = [](const std::vector<uint16_t>& set, uint16_t code) {
    return std::find(set.begin(), set.end(), code) != set.end();
  };
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    const auto code = static_cast<uint16_t>(c);
    // These two work on the bare code and run before the null check, so codes without a receive
    // class are tested too and must be in neither set.
    EXPECT_EQ(orh::routedToAgent(code), in(agent, code)) << std::hex << c;
    EXPECT_EQ(orh::isModalCode(code), in(modal, code)) << std::hex << c;
    std::unique_ptr<TReceiveMessage> r(orh::ReceiveMessageFactory(code, 1));
    if (r == nullptr) continue;
    EXPECT_EQ(r->isModalMessage(), in(modal, code)) << std::hex << c;
    int32_t handle = -5;
    // Needs a message object, so it covers receive classes only. The result says whether the
    // message carries a file handle; the value is tested separately below.
    EXPECT_EQ(orh::fileHandleOf(r.get(), &handle), in(files, code)) << std::hex << c;
  }
}

TEST(Catalogue, FileHandleIsReadFromTheMessage) {
  ORH_MESSAGE_MS_FILESEEK64 seek(1);
  // 0x12345 does not fit in 16 bits and -3 below is negative, so a narrowed or unsigned handle
  // would fail.
  seek.handle = 0x12345;
  ORH_MESSAGE_MS_GETFILESIZE size(1);
  size.handle = -3;
  int32_t handle = 0;
  ASSERT_TRUE(orh::fileHandleOf(&seek, &handle));
  EXPECT_EQ(handle, 0x12345);
  ASSERT_TRUE(orh::fileHandleOf(&size, &handle));
  EXPECT_EQ(handle, -3);
  ORH_MESSAGE_MS_MESSAGEBOX box(1);
  // A value set beforehand shows that a message without a file handle leaves the output untouched.
  handle = 7;
  EXPECT_FALSE(orh::fileHandleOf(&box, &handle));
  EXPECT_EQ(handle, 7);
}

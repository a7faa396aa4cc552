// The binary form of the browser's commands (WebSocket binary frames): every
// command, frames that give no command, declared lengths and counts larger
// than the frame (refused), the bound on a start's known sessions, the
// duplicate rule and the acknowledgement frame.
#include <gtest/gtest.h>

#include "parser_fixture.h"
#include "remote/messages.h"

using namespace gwtest;

namespace {

// Used as the session that has a registered terminal in the send and respond tests; other names
// stand for sessions the host does not know.
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

// Base for the tests of single frames. The parser keeps a pointer to the host, so the host is
// declared first and is destroyed last of the two. No terminal is registered here, which means
// that a send or respond can carry no message unless a derived fixture adds one.
class BinaryCommands : public ::testing::Test {
 protected:
  // The size travels with the data, so frames may hold zero bytes and may be empty. Both a refused
  // frame and one that is merely not taken arrive as an empty Command; parser.refused() tells them
  // apart.
  Command parse(const std::string& frame) { return Command(parser.parseBinary(frame.data(), frame.size())); }

  // Lays out a send: action 2, kind 2, three texts, two 16-bit numbers and then the message's own
  // fields unchanged. A text is a 4-byte length, low byte first, and its characters, so "s9", "T1"
  // and "P1" take 6 bytes each and a send without fields is 2 + 18 + 4 = 24 bytes long.
  static std::string send(const std::string& session, const std::string& thread, const std::string& promise,
                          uint16_t comp, uint16_t code, const std::string& fields = "") {
    return Bytes().u8(2).u8(2).t(session).t(thread).t(promise).u16(comp).u16(code).raw(fields);
  }
  // Has the same layout as a send except for kind 3 and the third text, which is the id of the
  // request and not a promise.
  static std::string respond(const std::string& session, const std::string& thread, const std::string& id,
                             uint16_t comp, uint16_t code, const std::string& fields = "") {
    return Bytes().u8(2).u8(3).t(session).t(thread).t(id).u16(comp).u16(code).raw(fields);
  }

  FakeHost host;
  Orvelle_CommandParser parser{&host};
  Printed printed;
};

TEST_F(BinaryCommands, ParseTable) {
  // For action 2 the second byte gives the kind; the other actions have none, so kind stays 0.
  // Where action is 0, no command is expected and the remaining columns carry no meaning.
  struct {
    const char* name;
    std::string frame;
    int action;  // 0: no command
    int kind;
    const char* session;
    const char* thread;
  } cases[] = {
      {"start", Bytes().u8(1).u32(2).t("s1").t("s2"), 1, 0, "", ""},
      {"polling", Bytes().u8(4).t("s1"), 4, 0, "s1", ""},
      {"connect", Bytes().u8(2).u8(1).t("s1").t("T1"), 2, 1, "s1", "T1"},
      {"send, unknown session", send("s9", "T1", "P1", 1, 11), 2, 2, "s9", "T1"},
      {"respond, unknown session", respond("s9", "T1", "R1", 1, 0x809C), 2, 3, "s9", "T1"},
      {"acknowledge", Bytes().u8(2).u8(6).t("s1").t("T1").t("resp-1"), 2, 6, "s1", "T1"},
      {"stop is not taken in this form", Bytes().u8(3).t("s1"), 0, 0, "", ""},
      {"disconnect is not taken in this form", Bytes().u8(2).u8(4).t("s1").t("T1"), 0, 0, "", ""},
      {"before-unload is not taken in this form", Bytes().u8(2).u8(5).t("s1").t("T1"), 0, 0, "", ""},
      {"action 0", Bytes().u8(0).t("s1"), 0, 0, "", ""},
      {"action 5", Bytes().u8(5).t("s1"), 0, 0, "", ""},
      {"action 255", Bytes().u8(255), 0, 0, "", ""},
      {"kind 0", Bytes().u8(2).u8(0), 0, 0, "", ""},
      {"kind 7", Bytes().u8(2).u8(7).t("s1"), 0, 0, "", ""},
      {"empty frame", std::string(), 0, 0, "", ""},
      {"execute without its kind", Bytes().u8(2), 0, 0, "", ""},
      // Short frames: what is missing reads as empty, but a length that was
      // given must fit.
      {"polling without its session", Bytes().u8(4), 4, 0, "", ""},
      {"polling cut inside the length", Bytes().u8(4).u8(3).u8(0), 0, 0, "", ""},
      {"acknowledge cut after the session", Bytes().u8(2).u8(6).t("s1"), 2, 6, "s1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectCommand(parse(c.frame), c.action, c.kind, c.session, c.thread);
  }
}

TEST_F(BinaryCommands, InvalidActionAndKindAreReported) {
  EXPECT_EQ(parse(Bytes().u8(9)), nullptr);
  EXPECT_TRUE(printed.has("Invalid ContextAction (9) on parseContextMessageBinary!\n"));
  EXPECT_EQ(parse(Bytes().u8(2).u8(8)), nullptr);
  EXPECT_TRUE(printed.has("Invalid ContextExecution (8) on parseContextMessageExecuteBinary\n"));
  // Empties the captured output, so the last check of this test covers the two silent refusals and
  // nothing printed earlier.
  printed.clear();
  // Stop, disconnect and before-unload are refused silently.
  EXPECT_EQ(parse(Bytes().u8(3)), nullptr);
  EXPECT_EQ(parse(Bytes().u8(2).u8(4)), nullptr);
  EXPECT_EQ(printed.str(), "");
}

TEST_F(BinaryCommands, StartListConvertsTexts) {
  Command cmd = parse(Bytes().u8(1).u32(3).t("s1").t("caf\xC3\xA9").t(""));
  auto* start = as<ContextMessageStart>(cmd);
  ASSERT_NE(start, nullptr);
  // The five UTF-8 bytes of the second text become four, with \xE9 as one byte, and the empty
  // third text stays in the list as an entry.
  EXPECT_EQ(start->sessions, (std::vector<std::string>{"s1", "caf\xE9", ""}));
}

// A start with n entries of the same text.
std::string startOf(int64_t count, int entries, const std::string& text = "") {
  // The count and the number of entries are separate arguments, so a frame can claim more than it
  // holds. Only the low 32 bits are written; a count of 0xFFFFFFFF is read back as negative.
  Bytes b;
  b.u8(1).u32(static_cast<uint64_t>(count));
  for (int i = 0; i < entries; ++i) b.t(text);
  return b;
}

TEST_F(BinaryCommands, StartBoundsItsKnownSessions) {
  // An empty entry still costs its 4 length bytes, so 262,143 of them and the 4-byte count make
  // 262,144 times 4 = 1,048,576 bytes behind the action byte.
  const std::string oneMiB = startOf(1 << 18, (1 << 18) - 1);  // 262,143 empty entries and the count
  struct {
    const char* name;
    std::string frame;
    // A value of 0 means a start command with an empty list, which is what a missing, zero or
    // negative count gives. The bound lies between the rows with 64 and 65 entries.
    int sessions;  // -1: no command
  } cases[] = {
      {"no count", Bytes().u8(1), 0},
      {"count 0", startOf(0, 0), 0},
      {"negative count", startOf(0xFFFFFFFF, 1, "s1"), 0},
      {"64 entries", startOf(64, 64, "0123456789abcdef0123456789abcdef"), 64},
      {"65 entries", startOf(65, 65, "s"), -1},
      {"a count of two billion", startOf(0x7FFFFFFF, 1, "s1"), -1},
      {"a frame of 1 MiB of empty entries", oneMiB, -1},
      {"more entries named than present", startOf(3, 2, "s"), -1},
      {"count without entries", startOf(5, 0), -1},
      {"an entry longer than the frame", Bytes().u8(1).u32(1).u32(0xFFFFFFF0).raw("abc"), -1},
      {"an entry one byte longer than the frame", Bytes().u8(1).u32(1).u32(4).raw("abc"), -1},
      {"cut inside an entry's length", Bytes().u8(1).u32(1).u8(2).u8(0), -1},
      {"bytes after the list", Bytes().u8(1).u32(1).t("s1").raw("xyz"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host lives through the whole loop, so errors of the previous case have to go before this
    // one is judged.
    host.errors.clear();
    expectStartBound(parse(c.frame), c.sessions, host.errors);
  }
}

TEST_F(BinaryCommands, CommandsWhoseLengthsRunPastTheFrameAreRefused) {
  // Each frame declares one length larger than what follows it; the same
  // frame without that overrun is taken (a field missing at the end reads as
  // empty).
  struct {
    const char* name;
    // The lengths range from one byte too many to 0xFFFFFFFF and 0x80000000, which would turn
    // negative in a signed comparison and seem to fit.
    std::string refused;
    std::string taken;
  } cases[] = {
      {"polling", Bytes().u8(4).u32(0xFFFFFFFF).raw("abc"), Bytes().u8(4).t("abc")},
      {"connect", Bytes().u8(2).u8(1).t("s1").t("T1").u32(10).raw("CP1252"), Bytes().u8(2).u8(1).t("s1").t("T1")},
      {"connect, last text", Bytes().u8(2).u8(1).t("s1").t("T1").t("c").t("p").t("e").t("w").t("a").u32(1).t("u")
                                 .t("h").u32(2).t("s").u32(3).raw("ep"),
       Bytes().u8(2).u8(1).t("s1").t("T1").t("c").t("p").t("e").t("w").t("a").u32(1).t("u").t("h").u32(2).t("s")},
      {"acknowledge", Bytes().u8(2).u8(6).t("s1").u32(0x80000000).raw("T"), Bytes().u8(2).u8(6).t("s1").t("T")},
      {"send, promise", Bytes().u8(2).u8(2).t("s9").t("T1").u32(3).raw("P"), send("s9", "T1", "P", 1, 11)},
      {"respond, id", Bytes().u8(2).u8(3).t("s9").t("T1").u32(3).raw("R"), respond("s9", "T1", "R", 1, 0x809C)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.errors.clear();
    EXPECT_EQ(parse(c.refused), nullptr);
    // One report for each refused frame: parsing ends at the first length that does not fit and
    // does not go on to complain about the fields behind it.
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_NE(host.errors[0].find("runs past the end of its frame"), std::string::npos) << host.errors[0];
    EXPECT_NE(parse(c.taken), nullptr);
    // Still the single error from the refused frame, so the shorter frame was taken without a
    // complaint.
    EXPECT_EQ(host.errors.size(), 1u);
  }
  // The respond in the last row is the last command taken, and its id is R.
  EXPECT_EQ(parser.lastReceivedId(), "R") << "only the commands taken count";

  // A text ends at its first zero byte; an identifier cut there would name
  // another one, so the command is refused.
  host.errors.clear();
  // The explicit length 5 keeps the zero byte and "cd" in the text; built from the literal alone,
  // the string would end after "ab".
  EXPECT_EQ(parse(Bytes().u8(4).t(std::string("ab\0cd", 5))), nullptr);
  EXPECT_TRUE(parser.refused());
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_NE(host.errors[0].find("NUL"), std::string::npos) << host.errors[0];
  Command whole = parse(Bytes().u8(4).t("ab"));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->session, "ab");
  // The refused mark belongs to the latest frame, so a good one clears it.
  EXPECT_FALSE(parser.refused());
}

TEST_F(BinaryCommands, ConnectFieldsInTheirOrder) {
  // Fields carry no tags and are known by position alone. Adding, dropping or swapping one shifts
  // the meaning of everything behind it, so writer and parser have to change together.
  const std::string frame = Bytes()
                                .u8(2)
                                .u8(1)
                                .t("s1")
                                .t("T1")
                                .t("CP1251")
                                .t("main.app")
                                .t("ENV")
                                .t("ws")
                                .t("10.0.0.5")
                                .u32(2234)
                                .t("ana")
                                .t("pc7")
                                .u32(8500)
                                .t("tessaro/x")
                                .t("ep")
                                .u8(1)
                                .u32(1080)
                                .u32(1920)
                                .u32(900)
                                .u32(1600)
                                .u32(17);
  Command cmd = parse(frame);
  auto* c = as<ContextMessageExecConnect>(cmd);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->session, "s1");
  EXPECT_EQ(c->terminal, "T1");
  expectFullConnect(c);

  // Cut after the program: the rest reads as empty or 0.
  Command cut = parse(frame.substr(0, 2 + 6 + 6 + 10 + 12));
  // The cut keeps 36 bytes: action and kind, then texts of 4 + 2, 4 + 2, 4 + 6 and 4 + 8 bytes. It
  // falls exactly between two fields, so no declared length is left unfulfilled and the frame is
  // taken.
  auto* k = as<ContextMessageExecConnect>(cut);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->program, "main.app");
  EXPECT_EQ(k->environment, "");
  EXPECT_EQ(k->serverPort, 0);
  EXPECT_FALSE(k->endpointBroker);
  EXPECT_EQ(k->scrollbarSize, 0);
}

TEST_F(BinaryCommands, AcknowledgeCarriesTheResponseId) {
  Command cmd = parse(Bytes().u8(2).u8(6).t(kSession).t("T1").t("9f86d081884c7d659a2feaa0c55ad015"));
  auto* a = as<ContextMessageExecAck>(cmd);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->session, kSession);
  EXPECT_EQ(a->responseId, "9f86d081884c7d659a2feaa0c55ad015");
  EXPECT_EQ(host.lookups, 0) << "an acknowledgement needs no terminal";
}

// --- send and respond with a session and its terminal ----------------------------

class BinarySendRespond : public BinaryCommands {
 protected:
  // Registers terminal T1 for the known session with a single-byte code page, into which the texts
  // of its messages are converted.
  void SetUp() override { terminal = host.addTerminal(kSession, "T1", "ISO-8859-1"); }
  // Set before each test body runs, and used to queue waiting messages and inspect the stack; the
  // fixture does not delete it.
  FakeTerminal* terminal = nullptr;
};

TEST_F(BinarySendRespond, SendCreatesTheMessageAndReadsItsFieldsInTheTerminalsCodePage) {
  // MS_APPSTARTED: remotetype, plugin, program, debugid, twotier, environment, key, parameters.
  const std::string fields =
      Bytes().u32(3).u32(0).t("caf\xC3\xA9").u32(0).u8(1).t("ENV").t("").u32(1).t("x");
  Command cmd = parse(send(kSession, "T1", "P1", 5, 0x000B, fields));
  auto* s = as<ContextMessageExecSend>(cmd);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->promise, "P1");
  ASSERT_NE(s->message, nullptr);
  // Moves the message out of the command, so from here on the test owns it and the command holds
  // none.
  std::unique_ptr<TSendMessage> message = std::move(s->message);
  EXPECT_EQ(message->comp, 5);
  // The cast is unchecked and relies on code 0x000B having produced this very message type.
  auto* started = static_cast<ORH_MESSAGE_MS_APPSTARTED*>(message.get());
  EXPECT_EQ(started->remotetype, 3);
  // The same two UTF-8 bytes as in the frame have become the one byte \xE9 of ISO-8859-1.
  EXPECT_EQ(std::string(started->program.c_str()), "caf\xE9");
  EXPECT_EQ(std::string(started->environment.c_str()), "ENV");
  EXPECT_EQ(started->parameters.GetCount(), 1);
  EXPECT_EQ(parser.lastReceivedId(), "P1");
}

// Three outcomes that are easily confused. A known session without the terminal refuses the send;
// an unknown code or an unknown session lets it through with no message attached. Only the sends
// let through change the last received id, and a refused one may therefore be sent again without
// being called a duplicate.
TEST_F(BinarySendRespond, SendWithoutTerminalOrWithUnknownCode) {
  EXPECT_EQ(parse(send(kSession, "T9", "P1", 1, 0x000B)), nullptr);
  EXPECT_TRUE(printed.has("Tessaro_Terminal not found. Ignoring Send message MS_APPSTARTED\n"));
  EXPECT_EQ(parser.lastReceivedId(), "") << "a send refused for its terminal is not taken in";

  Command unknown = parse(send(kSession, "T1", "P2", 1, 0x3FFF, "junk"));
  auto* s = as<ContextMessageExecSend>(unknown);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->message, nullptr);
  EXPECT_EQ(parser.lastReceivedId(), "P2");

  Command noSession = parse(send("other", "T1", "P3", 1, 0x000B));
  ASSERT_NE(noSession, nullptr);
  EXPECT_EQ(as<ContextMessageExecSend>(noSession)->message, nullptr);
  EXPECT_EQ(parser.lastReceivedId(), "P3");
}

TEST_F(BinarySendRespond, MessageFieldsThatRunPastTheFrameRefuseTheCommand) {
  // MS_APPSTARTED: remotetype, plugin, program, debugid, twotier,
  // environment, key, then the list of parameters.
  const std::string head = Bytes().u32(1).u32(0).t("p").u32(0).u8(0).t("").t("");
  // In the row whose entries end early, the two entries take 12 + 4 = 16 bytes. That is more than
  // 3 entries need at 4 bytes each, so comparing the count with the bytes left would not be
  // enough; the missing third entry has to be noticed while reading.
  struct {
    const char* name;
    std::string fields;
  } cases[] = {
      {"a list of two billion", Bytes().raw(head).u32(0x7FFFFFFF).t("only")},
      {"a list one entry short", Bytes().raw(head).u32(3).t("a").t("b")},
      {"a list whose entries end early", Bytes().raw(head).u32(3).t("abcdefgh").t("")},
      {"an entry longer than the frame", Bytes().raw(head).u32(1).u32(9).raw("abc")},
      {"a text longer than the frame", Bytes().u32(1).u32(0).u32(100).raw("p")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.errors.clear();
    EXPECT_EQ(parse(send(kSession, "T1", "P1", 5, 0x000B, c.fields)), nullptr);
    EXPECT_EQ(host.errors.size(), 1u);
    EXPECT_EQ(parser.lastReceivedId(), "") << "not taken in";
  }
  // The reply fields of a respond (MS_METHODCALL2: its list of results).
  terminal->wait(7, 0x2257);
  host.errors.clear();
  // The reply claims two results, and the first text declares 50 bytes where one follows. The
  // waiting message matches, so it is the fields and not the lookup that refuse this command.
  EXPECT_EQ(parse(respond(kSession, "T1", "R1", 7, 0x2257, Bytes().u32(2).u8('C').u32(50).raw("x"))), nullptr);
  EXPECT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(parser.lastReceivedId(), "");

  // Fields that end early without claiming anything are read as empty.
  Command cut = parse(send(kSession, "T1", "P2", 5, 0x000B, Bytes().u32(1).u32(0).t("p")));
  auto* s = as<ContextMessageExecSend>(cut);
  ASSERT_NE(s, nullptr);
  // The frame ends after the program, at a field boundary, so the message is still created.
  ASSERT_NE(s->message, nullptr);
}

TEST_F(BinarySendRespond, ALongListIsReadInLinearTime) {
  // 250,000 entries in one frame of 1 MiB: the list is filled at its end,
  // never walked from its head per entry (which would take minutes).
  constexpr int kEntries = 250000;
  Bytes fields;
  fields.u32(1).u32(0).t("p").u32(0).u8(0).t("").t("").u32(kEntries);
  // Almost all entries are empty to reach a high count in few bytes: 250,000 lengths of 4 bytes
  // are 1,000,000 bytes, and each thousandth entry adds a single x.
  for (int i = 0; i < kEntries; ++i) fields.t(i % 1000 == 0 ? "x" : "");
  Command cmd = parse(send(kSession, "T1", "P1", 5, 0x000B, fields));
  auto* s = as<ContextMessageExecSend>(cmd);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->message, nullptr);
  std::unique_ptr<TSendMessage> message = std::move(s->message);
  // A reference into the message, so message has to stay alive until the walk is over.
  const tStringList& list = static_cast<ORH_MESSAGE_MS_APPSTARTED*>(message.get())->parameters;
  ASSERT_EQ(list.count, kEntries);
  int walked = 0, marked = 0;
  const tStringList::Node* previous = nullptr;
  // previous is moved on before n, so inside the loop it is the node visited just before. The
  // first node must have a null back link, and a wrong link anywhere stops the walk.
  for (const tStringList::Node* n = list.head; n != nullptr; previous = n, n = n->next, ++walked) {
    ASSERT_EQ(n->previous, previous);
    if (n->text[0] == 'x') ++marked;
  }
  EXPECT_EQ(walked, kEntries);
  EXPECT_EQ(marked, kEntries / 1000);
}

TEST_F(BinarySendRespond, RespondAnswersTheNewestMatchingWaitingMessage) {
  // Both messages wait for the same code and differ in their first number. The respond names 7, so
  // it must pass over the newer message on the stack and pick the older one.
  TReceiveMessage* older = terminal->wait(7, 0x809C);
  TReceiveMessage* newer = terminal->wait(8, 0x809C);
  Command cmd = parse(respond(kSession, "T1", "R1", 7, 0x809C, Bytes().u32(6)));
  auto* r = as<ContextMessageExecRespond>(cmd);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->requestId, "R1");
  EXPECT_EQ(r->pending, older);
  // The message is read after it has left the stack, so answering it must not free it; the
  // command's pending still points to it.
  EXPECT_EQ(static_cast<ORH_MESSAGE_MS_MESSAGEBOX*>(older)->nreturn, 6);
  ASSERT_EQ(terminal->stack.size(), 1u);
  EXPECT_EQ(terminal->stack[0], newer);
  EXPECT_EQ(parser.lastReceivedId(), "R1");
}

TEST_F(BinarySendRespond, RespondWithNothingWaitingOrNoTerminal) {
  terminal->wait(7, 0x809C);
  // The waiting message has the same first number but another code, so nothing matches. The
  // respond is dropped and the waiting message stays where it is.
  EXPECT_EQ(parse(respond(kSession, "T1", "R1", 7, 0x8062)), nullptr);
  EXPECT_TRUE(printed.has("[ERROR] parseContextMessageExecuteRespondBinary - message stack is empty!\n"));
  EXPECT_EQ(terminal->stack.size(), 1u);
  EXPECT_EQ(parse(respond(kSession, "T2", "R2", 7, 0x809C)), nullptr);
  EXPECT_TRUE(printed.has("Tessaro_Terminal not found. Ignoring Respond message\n"));
  // Neither respond was taken, so neither R1 nor R2 is remembered.
  EXPECT_EQ(parser.lastReceivedId(), "");

  // Without the session the command goes on, unanswered, and is taken in.
  Command other = parse(respond("other", "T1", "R3", 7, 0x809C));
  // As with a send, an unknown session does not refuse the command, whereas a missing terminal in
  // a known session does.
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(as<ContextMessageExecRespond>(other)->pending, nullptr);
  EXPECT_EQ(parser.lastReceivedId(), "R3");
}

// --- the duplicate rule ----------------------------------------------------------

TEST_F(BinarySendRespond, RepeatedPromiseOrIdIsAcknowledgedAgainAndDropped) {
  // Code 0x3FFF is unknown and creates no message, which shows that a command without a message is
  // remembered as well.
  ASSERT_NE(parse(send(kSession, "T1", "P7", 1, 0x3FFF)), nullptr);
  EXPECT_EQ(parse(send(kSession, "T1", "P7", 1, 0x3FFF)), nullptr);
  EXPECT_TRUE(printed.has("parseContextMessageExecuteSendBinary - Received duplicate message. Ignoring... (P7)\n"));
  ASSERT_EQ(host.acks.size(), 1u);
  // The repeat gets no command but is still acknowledged, with its terminal and promise, so a
  // sender that missed the first acknowledgement can stop repeating.
  EXPECT_EQ(host.acks[0], Bytes().u16(92).t("ACK").u8(3).t("T1").t("P7").s);

  // A respond is compared with the same last id.
  EXPECT_EQ(parse(respond(kSession, "T1", "P7", 7, 0x809C)), nullptr);
  // No message is waiting here, yet the duplicate line is printed: the rule is applied before a
  // waiting message is looked for.
  EXPECT_TRUE(printed.has("parseContextMessageExecuteRespondBinary - Received duplicate message. Ignoring... (P7)\n"));
  EXPECT_EQ(host.acks.size(), 2u);

  // Another command between two equal promises: both are taken.
  ASSERT_NE(parse(send(kSession, "T1", "P8", 1, 0x3FFF)), nullptr);
  // Only the last id is kept. P8 has replaced P7, so P7 counts as new and no further
  // acknowledgement goes out.
  ASSERT_NE(parse(send(kSession, "T1", "P7", 1, 0x3FFF)), nullptr);
  EXPECT_EQ(host.acks.size(), 2u);
}

TEST_F(BinarySendRespond, EmptyPromiseOrIdIsNeverADuplicate) {
  // As the first command of a connection, and twice in a row.
  for (int i = 0; i < 2; ++i) {
    // The last received id starts out empty, so a plain comparison would take even the first of
    // these for a repeat and drop it.
    Command s = parse(send(kSession, "T1", "", 1, 0x000B, Bytes().u32(i)));
    ASSERT_NE(s, nullptr) << i;
    ASSERT_NE(as<ContextMessageExecSend>(s)->message, nullptr);
  }
  terminal->wait(7, 0x809C);
  terminal->wait(7, 0x809C);
  EXPECT_NE(parse(respond(kSession, "T1", "", 7, 0x809C, Bytes().u32(1))), nullptr);
  EXPECT_NE(parse(respond(kSession, "T1", "", 7, 0x809C, Bytes().u32(2))), nullptr);
  // Two messages were waiting and each respond used up one, which proves that the second was
  // handled and not dropped.
  EXPECT_TRUE(terminal->stack.empty());
  EXPECT_TRUE(host.acks.empty());
  EXPECT_FALSE(printed.has("duplicate"));
}

TEST_F(BinarySendRespond, OnlyTheSameSessionAndTerminalCanRepeatAPromise) {
  // Two browsers number their promises alike; one browser runs two programs.
  constexpr const char* kOther = "fedcba9876543210fedcba9876543210";
  host.addTerminal(kOther, "T1", "ISO-8859-1");
  host.addTerminal(kSession, "T2", "ISO-8859-1");
  // The last command is remembered with its session and terminal. Step 3 repeats step 2 and is
  // dropped. Step 5 equals step 1, but T2 came in between, so it is taken, and step 6 then repeats
  // it.
  struct {
    const char* session;
    const char* thread;
    bool taken;
  } steps[] = {
      {kSession, "T1", true}, {kOther, "T1", true},  {kOther, "T1", false},
      {kSession, "T2", true}, {kSession, "T1", true}, {kSession, "T1", false},
  };
  size_t acks = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.session) + " " + step.thread);
    Command cmd = parse(send(step.session, step.thread, "p1", 1, 0x3FFF));
    EXPECT_EQ(cmd != nullptr, step.taken);
    // The expected number of acknowledgements grows only with dropped steps, so one sent for a
    // taken command would show at once.
    if (!step.taken) ++acks;
    EXPECT_EQ(host.acks.size(), acks);
  }
  // A respond of the same session and terminal still meets the rule.
  EXPECT_EQ(parse(respond(kSession, "T1", "p1", 7, 0x809C)), nullptr);

  // A connection's next browser starts clean.
  parser.reset();
  EXPECT_EQ(parser.lastReceivedId(), "");
  // This same promise was dropped as a repeat before the reset, so taking it shows that session
  // and terminal were forgotten along with the id.
  EXPECT_NE(parse(send(kSession, "T1", "p1", 1, 0x3FFF)), nullptr);
}

TEST_F(BinarySendRespond, DuplicateOfACommandForAnUnknownSession) {
  ASSERT_NE(parse(send("gone", "T1", "P1", 1, 0x000B)), nullptr);
  EXPECT_EQ(parse(send("gone", "T1", "P1", 1, 0x000B)), nullptr);
  // The rule does not depend on the host knowing the session: the first send was taken without a
  // message, and the repeat is acknowledged all the same.
  EXPECT_EQ(host.acks.size(), 1u);
}

// --- the acknowledgement frame ----------------------------------------------------

TEST(AckFrame, SendOfThreadT1WithPromiseP7) {
  ContextMessageExecSend send;
  send.terminal = "T1";
  send.promise = "P7";
  const std::string frame = Orvelle_CommandParser::ackFrame(send);
  // Numbers are written low byte first: 5C 00 is 92, then come "ACK" with its length 3, the byte
  // 03, and the two texts with length 2 each. That is 2 + 7 + 1 + 6 + 6 = 22 bytes.
  EXPECT_EQ(hex(frame), "5C 00 03 00 00 00 41 43 4B 03 02 00 00 00 54 31 02 00 00 00 50 37");
  EXPECT_EQ(frame.size(), 22u);
}

TEST(AckFrame, RespondCarriesItsIdOtherKindsAnEmptyText) {
  ContextMessageExecRespond respond;
  respond.terminal = "T2";
  respond.requestId = "R10";
  EXPECT_EQ(Orvelle_CommandParser::ackFrame(respond), Bytes().u16(92).t("ACK").u8(3).t("T2").t("R10").s);

  ContextMessageExecConnect connect;
  connect.terminal = "T3";
  EXPECT_EQ(Orvelle_CommandParser::ackFrame(connect), Bytes().u16(92).t("ACK").u8(3).t("T3").t("").s);
  ContextMessageExecAck ack;
  ack.responseId = "ignored";
  // This command's terminal was not set and its responseId is not used, so both texts are empty.
  EXPECT_EQ(Orvelle_CommandParser::ackFrame(ack), Bytes().u16(92).t("ACK").u8(3).t("").t("").s);
}

}  // namespace

namespace {

TEST_F(BinaryCommands, IdentifiersHoldingANulAreRefusedWhileOtherTextsEndThere) {
  // The length 12 counts 4 digits, the zero byte and 7 letters; without it the string would end at
  // the zero byte and test nothing.
  const std::string cut("0123\0garbage", 12);
  struct {
    const char* name;
    std::string frame;
  } refused[] = {
      {"polling session", Bytes().u8(4).t(cut)},
      {"start list entry", Bytes().u8(1).i32(2).t("known").t(cut)},
      {"acknowledge session", Bytes().u8(2).u8(6).t(cut).t("T1").t("r1")},
      {"acknowledge id", Bytes().u8(2).u8(6).t("s1").t("T1").t(cut)},
      {"send thread", send("s1", cut, "p1", 1, 11)},
      {"send promise", send("s1", "T1", cut, 1, 11)},
      {"respond id", respond("s1", "T1", cut, 1, 0x809C)},
      {"connect session", Bytes().u8(2).u8(1).t(cut).t("T1")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    host.errors.clear();
    EXPECT_EQ(parse(c.frame), nullptr);
    EXPECT_TRUE(parser.refused());
    // The one error comes from the identifier itself. Sends and responds here name a session
    // unknown to the host, so no terminal lookup is behind the refusal.
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_NE(host.errors[0].find("holds a NUL"), std::string::npos) << host.errors[0];
  }
  EXPECT_EQ(parser.lastReceivedId(), "") << "nothing refused counts as received";

  // A connect setting is no identifier: it ends at its zero byte, as before.
  Command connect = parse(Bytes().u8(2).u8(1).t("s1").t("T1").t("CP1251").t(cut));
  auto* c = dynamic_cast<ContextMessageExecConnect*>(connect.get());
  ASSERT_NE(c, nullptr);
  // The setting is cut at the zero byte, and the frame still parses because the declared length of
  // 12 fits.
  EXPECT_EQ(c->program, "0123");
  EXPECT_FALSE(parser.refused());
}

// An empty command alone does not say why a frame came to nothing. Stop and disconnect give no
// command but leave the mark off, while malformed frames set it. As the rows run on one parser,
// the mark also has to be cleared by the frames that follow.
TEST_F(BinaryCommands, MalformedFramesAreMarkedRefusedAndMerelyUntakenOnesAreNot) {
  struct {
    const char* name;
    std::string frame;
    bool refused;
  } cases[] = {
      {"unknown action", Bytes().u8(9), true},
      {"unknown execute kind", Bytes().u8(2).u8(9).t("s1"), true},
      {"too many known sessions", Bytes().u8(1).i32(Orvelle_CommandParser::kMaxKnownSessions + 1), true},
      {"list past the frame", Bytes().u8(1).i32(3).t("a"), true},
      {"polling past the frame", Bytes().u8(4).u32(99).raw("ab"), true},
      {"stop, not taken in this form", Bytes().u8(3).t("s1"), false},
      {"disconnect, not taken in this form", Bytes().u8(2).u8(4).t("s1").t("T1"), false},
      {"polling", Bytes().u8(4).t("s1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = parse(c.frame);
    EXPECT_EQ(parser.refused(), c.refused);
    // Frames that are not refused may or may not give a command, polling does and stop does not,
    // so the command is checked only for refused ones.
    if (c.refused) {
      EXPECT_EQ(cmd, nullptr);
    }
  }
}

}  // namespace

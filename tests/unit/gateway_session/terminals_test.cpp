/*
 * Checks how a session leads browser commands to its terminals by thread id, and when it ends a
 * terminal: on a disconnect, a second connect with the same id, a failed command or its own end.
 * Commands enter through the session's read calls, and the journal records what reached a terminal
 * under its name, the thread id and a running number such as "t2#2". A guard on a terminal puts
 * its end off until the last guard is gone. The closing tests cover connects that are refused, for
 * the number of programs, the port or the server, and the error text the browser is shown for
 * each.
 */
#include <algorithm>
#include <thread>

#include "core/json_status.h"
#include "fixtures.h"
#include "lib_base/msassert.h"
#include "lib_comm/connerror.h"
#include "remote/messages.h"

using namespace gwtest;

namespace {

using Terminals = GatewaySession;

TEST_F(Terminals, CommandsReachTheTerminalOfTheirThreadId) {
  connect("t1");
  connect("t2");
  EXPECT_EQ(session_->terminalCount(), 2u);

  send("t1", std::make_unique<ORH_MESSAGE_MS_SRVMETHODCALL2>(1));
  respond("t2");
  send("t2", nullptr);    // a send whose code the parser did not know
  send("nobody", std::make_unique<ORH_MESSAGE_MS_SRVMETHODCALL2>(1));  // no terminal under that id
  respond("nobody");

  // The whole list is compared, so the send without a message and the two commands for "nobody"
  // must leave no trace. The numbers follow the order in which the terminals were made.
  EXPECT_EQ(journal_.events(), (std::vector<std::string>{"send t1#1", "respond t2#2"}));
}

// The thread that runs a command read from the session's WebSocket holds that
// connection: what it posts is written at once. Any other thread posting
// meanwhile finds the connection busy and leaves its response to the write
// notification, so two threads never write the connection at once, and the
// responses still leave in the order they were posted.
TEST_F(Terminals, ACommandMarksItsConnectionForItsOwnThreadOnly) {
  connect("t1");
  pollOnWebSocket();
  conns_.busy = true;  // held by the thread that runs the command
  const size_t before = ws_.writes.size();
  const int notified = ws_.notifications;
  // The flags start at the opposite of what is expected, so the test also fails if the hook never
  // runs.
  bool here = false, elsewhere = true, otherConnection = true;
  size_t writtenByOther = 0;
  journal_.onSend = [&](ContextMessageExecSend*) {
    // 2 is the connection number passed to onContextReadBrowser() below; 1 is a connection this
    // command did not come from.
    here = session_->runsCommandOf(2);
    otherConnection = session_->runsCommandOf(1);
    std::thread other([&] {
      elsewhere = session_->runsCommandOf(2);
      session_->postComplexMessageToBrowser(Tessaro::JSON_STATUS_REUSING, "first");
    });
    // Joining before the second post fixes the order of the two responses and lets the writes be
    // counted without a race.
    other.join();
    writtenByOther = ws_.writes.size() - before;
    session_->postComplexMessageToBrowser(Tessaro::JSON_STATUS_REUSING, "second");
  };
  ContextMessageExecSend c;
  c.terminal = "t1";
  c.message = std::make_unique<ORH_MESSAGE_MS_SRVMETHODCALL2>(1);
  // This entry is used instead of onReadBrowser() because it takes the connection's number, which
  // the mark is about.
  session_->onContextReadBrowser(2, &c);
  EXPECT_TRUE(here);
  EXPECT_FALSE(otherConnection);
  EXPECT_FALSE(elsewhere);
  EXPECT_FALSE(session_->runsCommandOf(2)) << "the mark ends with the command";
  EXPECT_EQ(writtenByOther, 0u) << "the other thread never writes the busy connection";
  EXPECT_GT(ws_.notifications, notified) << "it leaves its response to the notification";
  // The one write comes from the command thread's own post, and it has to begin with the response
  // already waiting. Writing "second" directly would let it overtake "first".
  ASSERT_EQ(ws_.writes.size(), before + 1);
  EXPECT_NE(ws_.writes.back().json.find("first"), std::string::npos) << "in the order posted";
}

TEST_F(Terminals, DisconnectingTheLastTerminalFinishesTheSessionAndMarksItForTheSweep) {
  connect("t1");
  connect("t2");
  disconnect("t1");
  EXPECT_EQ(journal_.events(), (std::vector<std::string>{"disconnect t1#1", "delete t1#1"}));
  EXPECT_EQ(session_->getTerminal("t1"), nullptr);
  // One of two terminals has gone, so neither mark may be set yet: a session marked too early
  // would be swept while "t2" is still running.
  EXPECT_FALSE(session_->terminalsFinished());
  EXPECT_FALSE(session_->removeRequested.load());

  disconnect("t2");
  EXPECT_EQ(session_->terminalCount(), 0u);
  EXPECT_TRUE(session_->terminalsFinished());
  EXPECT_TRUE(session_->removeRequested.load());

  // A repeated disconnect finds no terminal and must not end the old one again, hence the count of
  // exactly one below.
  disconnect("t2");  // nothing left to end
  EXPECT_EQ(journal_.count("disconnect t2#2"), 1);
}

TEST_F(Terminals, ASecondConnectWithTheSameIdEndsTheFirstTerminal) {
  connect("t1");
  // Ending the replaced terminal must not pass for the last one leaving, which would mark the
  // session for removal although its id was just connected again.
  connect("t1");
  EXPECT_EQ(journal_.events(), (std::vector<std::string>{"disconnect t1#1", "delete t1#1"}));
  ASSERT_NE(session_->terminal("t1"), nullptr);
  EXPECT_EQ(session_->terminal("t1")->name(), "t1#2");
  EXPECT_EQ(session_->terminalCount(), 1u);
  EXPECT_FALSE(session_->terminalsFinished()) << "the id still has a terminal";
}

TEST_F(Terminals, AReplacedTerminalInUseIsEndedWhenItsGuardEnds) {
  connect("t1");
  {
    // The guard holds the terminal itself, not the id: the second connect puts "t1#2" under "t1"
    // at once, while "t1#1" stays alive for its user.
    TESSARO_TERMINAL_TO_USE held(session_.get(), "t1");
    ASSERT_NE(held.terminal, nullptr);
    connect("t1");
    EXPECT_FALSE(journal_.has("disconnect t1#1")) << "never ended under a guard";
    EXPECT_EQ(session_->terminal("t1")->name(), "t1#2");
  }
  // The end is awaited instead of expected at once, since it need not be complete when the guard's
  // destructor returns.
  ASSERT_TRUE(journal_.waitFor("delete t1#1"));
  EXPECT_EQ(journal_.count("disconnect t1#1"), 1);
  EXPECT_FALSE(journal_.has("disconnect t1#2"));
  EXPECT_FALSE(session_->terminalsFinished());
}

TEST_F(Terminals, ADisconnectOfATerminalInUseWaitsForTheLastGuard) {
  LogCapture printed;
  connect("t1");
  // The guards are held by pointers so that they can be ended one by one, in a chosen order,
  // within the same scope.
  auto first = std::make_unique<TESSARO_TERMINAL_TO_USE>(session_.get(), "t1");
  auto second = std::make_unique<TESSARO_TERMINAL_TO_USE>(session_.get(), "t1");
  ASSERT_NE(first->terminal, nullptr);
  EXPECT_TRUE(first->terminal->inUse.load());

  disconnect("t1");
  EXPECT_TRUE(printed.contains("Trying to delete an inUse tessaro_terminal"));
  // A disconnect that comes too early leaves the terminal findable but is not forgotten: ending
  // the second guard finishes the job below without another disconnect.
  EXPECT_NE(session_->getTerminal("t1"), nullptr);
  EXPECT_FALSE(journal_.has("disconnect t1#1"));

  first.reset();
  EXPECT_TRUE(second->terminal->inUse.load()) << "overlapping guards keep it in use until the last ends";
  // Popping a terminal in use returns null and leaves it where it is, so no caller can take it
  // away from under the remaining guard.
  EXPECT_EQ(session_->popTerminal("t1"), nullptr);
  EXPECT_FALSE(journal_.has("disconnect t1#1"));

  second.reset();
  ASSERT_TRUE(journal_.waitFor("delete t1#1"));
  EXPECT_EQ(journal_.count("disconnect t1#1"), 1);
  EXPECT_EQ(session_->terminalCount(), 0u);
  EXPECT_TRUE(session_->terminalsFinished());
  EXPECT_TRUE(session_->removeRequested.load());
}

TEST_F(Terminals, AGuardOnAnUnknownIdHoldsNothing) {
  connect("t1");
  // A guard may be made for an unknown id or without a session. Its terminal is then null, which
  // its user has to check, and the other terminals stay unmarked.
  TESSARO_TERMINAL_TO_USE none(session_.get(), "t2");
  EXPECT_EQ(none.terminal, nullptr);
  TESSARO_TERMINAL_TO_USE noSession(nullptr, "t1");
  EXPECT_EQ(noSession.terminal, nullptr);
  EXPECT_FALSE(session_->getTerminal("t1")->inUse.load());
}

TEST_F(Terminals, GuardsOnManyThreadsNeverLoseTheMark) {
  connect("t1");
  std::vector<std::thread> threads;
  // Four threads begin and end 2,000 guards between them while another is taken on this thread.
  // With a plain flag, one guard's end could clear the mark that another still needs.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this] {
      for (int n = 0; n < 500; ++n) TESSARO_TERMINAL_TO_USE use(session_.get(), "t1");
    });
  }
  TESSARO_TERMINAL_TO_USE mine(session_.get(), "t1");
  // After the joins only this thread's guard is left, so the mark seen below can come from nothing
  // else.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(mine.terminal->inUse.load());
  EXPECT_EQ(session_->popTerminal("t1"), nullptr);
}

// Each disconnect gives its program a second to answer: they run side by
// side, so that a session with many programs does not take a second each.
TEST_F(Terminals, DeletingTheSessionEndsEveryTerminalSideBySide) {
  connect("a");
  connect("b");
  Meeting meeting(2);
  journal_.onDisconnect = [&] { meeting.arrive(); };
  session_.reset();
  EXPECT_TRUE(meeting.allMet());
  // The journal belongs to the fixture and outlives the session. The two terminals may end in
  // either order, so only the order within each one is checked: its disconnect before its delete.
  const std::vector<std::string> events = journal_.events();
  for (const char* name : {"a#1", "b#2"}) {
    const auto ended = std::find(events.begin(), events.end(), std::string("disconnect ") + name);
    const auto deleted = std::find(events.begin(), events.end(), std::string("delete ") + name);
    EXPECT_TRUE(ended < deleted && deleted != events.end()) << name;
  }
  // Two terminals with one disconnect and one delete each; a fifth event would mean that one was
  // ended twice.
  EXPECT_EQ(events.size(), 4u);
}

// A failure while a command runs is reported to the browser, ends that
// terminal and leaves the session working.
struct Failure {
  // Becomes the end of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  std::function<void()> raise;
  const char* text;      // empty: any
  const char* file;      // empty: any
  double line;           // negative: any
  // Compared in every case, so an empty string here means that the report must carry an empty
  // function, unlike an empty text or file.
  const char* function;
  const char* printed;
};

class CommandFailures : public GatewaySession, public ::testing::WithParamInterface<Failure> {};

TEST_P(CommandFailures, AreReportedAndEndThatTerminal) {
  const Failure& f = GetParam();
  LogCapture printed;
  session_->link = 0;
  // The poll is open before anything fails, so the report has somewhere to go when the hook
  // raises.
  pollOverHttp();
  connect("t1");
  connect("t2");
  journal_.onSend = [&](ContextMessageExecSend*) { f.raise(); };
  send("t1", std::make_unique<ORH_MESSAGE_MS_SRVMETHODCALL2>(1));

  EXPECT_TRUE(printed.contains(f.printed));
  EXPECT_TRUE(journal_.has("disconnect t1#1"));
  EXPECT_EQ(session_->getTerminal("t1"), nullptr);
  EXPECT_NE(session_->getTerminal("t2"), nullptr) << "the other terminals live on";

  cJSON* r = lastJson();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItem(r, "thread")->valuestring, "t1");
  cJSON* m = cJSON_GetArrayItem(cJSON_GetObjectItem(r, "message"), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(m, "type")->valueint, 0x0429);
  EXPECT_EQ(cJSON_GetObjectItem(m, "comp")->valueint, 1);
  EXPECT_EQ(cJSON_GetObjectItem(m, "methodId")->valueint, 2);
  cJSON* params = cJSON_GetObjectItem(m, "params");
  ASSERT_EQ(cJSON_GetArraySize(params), 6);
  auto value = [&](int i) { return cJSON_GetObjectItem(cJSON_GetArrayItem(params, i), "value"); };
  auto type = [&](int i) { return std::string(cJSON_GetObjectItem(cJSON_GetArrayItem(params, i), "type")->valuestring); };
  // The six values are the text, the file, the line, a number that is 0 here, the function and a
  // last text that is empty here: four texts around two numbers.
  EXPECT_EQ(type(0) + type(1) + type(2) + type(3) + type(4) + type(5), "CCNNCC");
  if (*f.text) {
    EXPECT_STREQ(value(0)->valuestring, f.text);
  }
  if (*f.file) {
    EXPECT_STREQ(value(1)->valuestring, f.file);
  }
  if (f.line >= 0) {
    EXPECT_EQ(value(2)->valuedouble, f.line);
  }
  EXPECT_EQ(value(3)->valuedouble, 0);
  EXPECT_STREQ(value(4)->valuestring, f.function);
  EXPECT_STREQ(value(5)->valuestring, "");

  // The session still takes commands.
  journal_.onSend = nullptr;
  // The hook is cleared first, or this send would raise the same failure in "t2".
  send("t2", std::make_unique<ORH_MESSAGE_MS_SRVMETHODCALL2>(1));
  EXPECT_TRUE(journal_.has("send t2#2"));
}

// The first two cases throw pointers to exceptions made with new, so the handlers have to catch
// pointers; the plain int is of neither type and gets the general text. It has no place of origin,
// so its file and line are left open with "" and -1.
INSTANTIATE_TEST_SUITE_P(
    Gateway, CommandFailures,
    ::testing::Values(
        Failure{"Connection",
                [] { throw new tConnnErrorException(3, "link.cpp", 42); },
                tConnnErrorException::TextOf(3), "link.cpp", 42, "onReadBrowser", "[FATAL] ("},
        Failure{"Assertion",
                [] { throw new tAssertException("check.cpp", 7, "broken", 0); },
                "broken", "check.cpp", 7, "", "[FATAL] tAssertException ("},
        Failure{"Unknown", [] { throw 5; }, "Uncaught unknown exception on ReadBrowser!", "", -1,
                "onReadBrowser", "[FATAL] Uncaught unknown exception on ReadBrowser!"}),
    [](const ::testing::TestParamInfo<Failure>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The report a refused connect gets: method 1 (show an error) with one text.
std::string shownError(cJSON* r, const std::string& thread) {
  // Returns an empty string for whatever is not such a report: no response, another thread,
  // another method or a value that is not text. A caller looking for an error text then fails, and
  // one expecting no error compares with "".
  if (r == nullptr) return "";
  const cJSON* t = cJSON_GetObjectItem(r, "thread");
  if (t == nullptr || thread != t->valuestring) return "";
  cJSON* m = cJSON_GetArrayItem(cJSON_GetObjectItem(r, "message"), 0);
  // Method 2 is the report of a failed command, as checked above, and does not count as a refused
  // connect.
  if (m == nullptr || cJSON_GetObjectItem(m, "methodId")->valueint != 1) return "";
  cJSON* first = cJSON_GetArrayItem(cJSON_GetObjectItem(m, "params"), 0);
  const cJSON* v = first != nullptr ? cJSON_GetObjectItem(first, "value") : nullptr;
  return v != nullptr && cJSON_IsString(v) ? v->valuestring : "";
}

class ConnectLimits : public GatewaySession {
 protected:
  void SetUp() override {
    GatewaySession::SetUp();
    GatewaySettings settings;
    settings.maxProgramsPerSession = 3;
    // Any server: these cases are about the port's range and the count.
    settings.allowedServers = "*";
    useSession(settings);
  }
  // The constructor takes the settings, so other settings need a new session. It starts without
  // terminals and with nothing logged, in the JSON form and with a poll already open.
  void useSession(const GatewaySettings& settings) {
    session_ = std::make_unique<TestSession>(&table_, &conns_, &journal_, nullptr, 1, settings);
    session_->link = 0;
    pollOverHttp();
  }
};

TEST_F(ConnectLimits, ProgramsBeyondTheBoundAreRefusedAndLoggedOnce) {
  LogCapture printed;
  // With a bound of 3, t0 to t2 are taken and t3 to t5 refused.
  for (int i = 0; i < 3; ++i) connect("t" + std::to_string(i));
  for (int i = 0; i < 3; ++i) EXPECT_NE(session_->getTerminal("t" + std::to_string(i)), nullptr);
  for (int i = 3; i < 6; ++i) {
    const std::string id = "t" + std::to_string(i);
    SCOPED_TRACE(id);
    connect(id);
    EXPECT_EQ(session_->getTerminal(id), nullptr);
    // A poll takes one answer, so each round opens another. shownError() then makes sure that the
    // answer read belongs to this id.
    pollOverHttp();
    EXPECT_NE(shownError(lastJson(), id).find("Too many programs"), std::string::npos);
  }
  // Three refusals but one line: the log must not grow with each attempt, while every browser
  // request still gets its answer.
  EXPECT_EQ(printed.linesWith("MaxProgramsPerSession"), 1u) << printed.str();

  // A connect that replaces a program of the same thread adds none.
  connect("t1");
  EXPECT_NE(session_->getTerminal("t1"), nullptr);
  // A program that ends makes room for another.
  ContextMessageExecDisconnect end;
  // Ending t0 brings the count from 3 to 2, and t9 brings it back to the bound.
  end.terminal = "t0";
  session_->onReadBrowser(&end);
  connect("t9");
  EXPECT_NE(session_->getTerminal("t9"), nullptr);
}

TEST_F(ConnectLimits, PortsOutsideTheirRangeAreRefused) {
  // Cut to 16 bits, these would look like usable ports: 65536 and -65536 become 0, 69536 becomes
  // 4000, -1 and 0x7FFFFFFF become 65535. The range therefore has to be checked on the full 32-bit
  // value.
  for (int32_t port : {65536, 65536 + 4000, -1, -65536, 0x7FFFFFFF}) {
    SCOPED_TRACE(port);
    auto c = connectCommand("tp");
    c->serverPort = port;
    session_->onReadBrowser(c.get());
    EXPECT_EQ(session_->getTerminal("tp"), nullptr);
    pollOverHttp();
    EXPECT_NE(shownError(lastJson(), "tp").find("Invalid server port"), std::string::npos);
  }
  // 1 and 65535 are the ends of the range. 0 is taken as well: it stands for a port the browser
  // did not name.
  for (int32_t port : {0, 1, 65535}) {
    SCOPED_TRACE(port);
    const std::string id = "ok" + std::to_string(port);
    auto c = connectCommand(id);
    c->serverPort = port;
    session_->onReadBrowser(c.get());
    EXPECT_NE(session_->getTerminal(id), nullptr);
  }
}

TEST_F(ConnectLimits, ABrowserNamesOnlyTheServersTheOperatorAllows) {
  // The configured server is always allowed; the list adds others.
  const struct {
    // Entries are host and port, separated by commas or spaces. Either part may be *, a lone *
    // admits every server, and an IPv6 host stands in brackets that the browser's address lacks.
    const char* allowed;
    const char* address;
    int32_t port;
    bool taken;
  } cases[] = {
      {"", "", 0, true},                                 // none named: the configured one
      {"", "app.local", 7000, true},                     // the configured one, named
      {"", "APP.local", 0, true},                        // hosts ignore case
      {"", "app.local", 7001, false},                    // another port of it
      {"", "10.0.0.9", 22, false},                       // another host
      {"", "", 22, false},                               // the configured host, another port
      {"*", "10.0.0.9", 22, true},                       // any server, as the program's own behaviour
      {"10.0.0.9:22, db.local:5432", "db.local", 5432, true},
      {"10.0.0.9:22 db.local:5432", "10.0.0.9", 22, true},
      {"10.0.0.9:22", "10.0.0.9", 23, false},
      {"10.0.0.9:*", "10.0.0.9", 23, true},
      {"*:5025", "db.local", 5025, true},
      {"*:5025", "db.local", 5026, false},
      {"[::1]:5025", "::1", 5025, true},
      {"10.0.0.9", "10.0.0.9", 22, false},               // an entry names a port
      {"10.0.0.9:22", "10.0.0.99", 22, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allowed) + " / " + c.address + ":" + std::to_string(c.port));
    GatewaySettings settings;
    settings.appServerAddress = "app.local";
    settings.appServerPort = 7000;
    settings.allowedServers = c.allowed;
    // Each case gets a session of its own, so the line logged once per session can appear again
    // and be counted for that case alone.
    useSession(settings);
    LogCapture printed;
    for (const char* id : {"t1", "t2"}) {
      auto connect = connectCommand(id);
      connect->serverAddress = c.address;
      connect->serverPort = c.port;
      // Earlier answers are dropped, so lastJson() cannot pick up the one given to the previous
      // id.
      http_.writes.clear();
      session_->onReadBrowser(connect.get());
      // The same expectation holds for both ids: being refused once does not change how the next
      // connect is judged.
      EXPECT_EQ(session_->getTerminal(id) != nullptr, c.taken);
      pollOverHttp();
      const std::string shown = shownError(lastJson(), id);
      if (c.taken) {
        EXPECT_EQ(shown, "");
        continue;
      }
      // Answered as a server that cannot be reached, naming what was asked.
      const std::string host = *c.address != 0 ? c.address : "app.local";
      // rfind() with position 0 can match only at the start, so the error code has to open the
      // text.
      EXPECT_EQ(shown.rfind("ERR0002: ", 0), 0u) << shown;
      // A part the browser left out is shown with its configured value: no address and port 22
      // gives "Server = app.local" and "Port = 22".
      EXPECT_NE(shown.find("Server = " + host + "\nPort = " + std::to_string(c.port != 0 ? c.port : 7000)),
                std::string::npos)
          << shown;
    }
    // Two refusals, one line.
    EXPECT_EQ(printed.linesWith("AllowedServers"), c.taken ? 0u : 1u) << printed.str();
  }
}

}  // namespace

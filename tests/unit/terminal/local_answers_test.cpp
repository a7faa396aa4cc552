// The root hook's own answers on handle 1: the table of forwarded, consumed
// and answered codes with their reply fields, the font-metric caches, the
// browser's method calls served by the module, the steps after a send and
// before an answer, and the key exchange with a server key made here.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser_double.h"
#include "unconnected_hook.h"
#include "lib/hooks/object_hook.h"
#include "lib/orvelle_command_parser.h"
#include "lib/terminal_connection.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_session.h"
#include "lib/terminal_store_access.h"
#include "lib/terminal_thread.h"
#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "remote/connection.h"
#include "remote/messages.h"
#include "security/libcrypto.h"
#include "support/log_capture.h"
#include "support/rsa_peer.h"
#include "utils/client_log.h"
#include "utils/json.h"

using test_support::Aes;
using test_support::Bytes;
using test_support::RsaPeer;

namespace {

// The session's answers that the terminal copies: its addresses.
class SessionDouble : public TerminalSession {
 public:
  SessionDouble(std::string client, std::string pub, bool vtdebug)
      : client_(std::move(client)), public_(std::move(pub)) {
    settings_.vtdebug = vtdebug;
  }
  // Sends and error reports are dropped at the session. The tests look at what TerminalDouble
  // records one step earlier.
  void sendResponse(MessageWriter*, TSendMessage*, const std::string&) override {}
  void sendResponse(TMessage*, const std::string&) override {}
  void postErrortoBrowser(const char*, const char*, unsigned int, const char*, const std::string&) override {}
  void sendConnErrorToBrowser(char, const std::string&) override {}
  void sendRemoteErrorToBrowser(const std::string&, const std::string&) override {}
  std::string getClientIP() override { return client_; }
  std::string getPublicIP() override { return public_; }
  std::string uuid() const override { return "0123456789abcdef0123456789abcdef"; }
  const std::map<std::string, std::string>& getClientCertValues() const override { return certs_; }
  const GatewaySettings& settings() const override { return settings_; }

  // The flag is set through the constructor because the last test needs a terminal whose settings
  // ask for debug mode from the start.
  GatewaySettings settings_;

 private:
  std::string client_, public_;
  std::map<std::string, std::string> certs_;
};

// One message the hook sent to the browser on its own: code, handle, and for
// a method call its id and parameters as texts.
struct Sent {
  uint16_t code;
  uint16_t comp;
  int32_t methodId;
  std::vector<std::string> params;
};

// Parameters are turned into text so that lists of mixed types can be compared as plain strings.
// Numbers go through %g, which drops trailing zeros: 153.0 becomes "153". A type other than C, L
// or N shows as "?" and so fails a comparison visibly.
std::string VariantText(tVariant* v) {
  switch (v->Type()) {
    case 'C':
      return v->String().c_str();
    case 'L':
      return v->value.l ? "true" : "false";
    case 'N': {
      char b[32];
      snprintf(b, sizeof b, "%g", v->Numeric());
      return b;
    }
    default:
      return "?";
  }
}

// Built with Deferred and not started here, so the hook under test is the one the Rig makes, and
// the test drives it directly.
class TerminalDouble : public Tessaro_Terminal {
 public:
  TerminalDouble(TerminalSession* session, const ContextMessageExecConnect& connect)
      : Tessaro_Terminal(session, &connect, connect.terminal, Deferred{}) {}
  // Batches are counted and their contents ignored; the window_resize test compares this count
  // before and after a call.
  void sendResponse(MessageWriter*, TSendMessage*) override { ++flushes; }
  void sendResponse(TMessage* m) override {
    // The method id stays -1 and the parameters stay empty for a message that isn't a method call,
    // so such a message can't pass for a call with a real id.
    Sent s{m->msgCode, m->comp, -1, {}};
    if (auto* call = dynamic_cast<MESSAGE_MS_METHODCALL*>(m)) {
      s.methodId = call->methodId;
      for (int32_t i = 0; i < call->params.Count(); ++i) s.params.push_back(VariantText(call->params.Get(i)));
    }
    sent.push_back(s);
  }
  void setCharsetSeen(const std::string&) {}
  std::vector<Sent> sent;
  int flushes = 0;
};

// Each mapping leaves a recognisable mark, such as the "img:" prefix or the text "mapped", so a
// test can tell from the message alone that the hook went through the store.
class StoreDouble : public TerminalStoreAccess {
 public:
  std::string user_dir() override { return "/web/user/0123/"; }
  std::string cache_dir() override { return "/web/cache/tcp/env/"; }
  std::string user_url() override { return "/user/0123/"; }
  std::string cache_url() override { return "/cache/tcp/env/"; }
  void adjust_image_name(tString& name) override { name = (std::string("img:") + name.c_str()).c_str(); }
  // The 0 returned here is also what the tests expect from before_send for the file calls: the
  // call was served in the module and doesn't go to the server.
  int fileMethodCall(TerminalMessageHook&, MESSAGE_MS_SRVMETHODCALL* call) override {
    fileCalls.push_back(call->methodID);
    return 0;
  }
  void mapChosenFiles(MESSAGE_MS_EXECUTEGETFILE* answer) override {
    answer->cFileName = (std::string("l:") + answer->cFileName.c_str()).c_str();
  }
  void mapPicture(MESSAGE_MS_MOBILETAKEPICTURE* answer) override { answer->fileAddress = "mapped"; }
  std::vector<int32_t> fileCalls;
};

// A terminal with its hook and an unconnected connection; the thread never runs.
struct Rig {
  // The defaults give a client address with a port, no public address and no debug mode. Tests
  // that need a public address or the debug setting pass their own values.
  explicit Rig(std::string client = "10.1.2.3:5000", std::string pub = "", bool vtdebug = false)
      : session(std::move(client), std::move(pub), vtdebug),
        terminal(&session, terminal_test::Unconnected(connect)),
        hook(&terminal, "t1", "demo", "env", "tcp", 768, 1024, 700, 1000, 17, "", 0, "10.0.0.9", true, false) {
    thread = hook.getThread();
    // Opening has to fail here, yet the thread still holds a connection object afterwards. Its
    // writer collects what the hook queues for the browser, and the tests check whether it is
    // empty.
    EXPECT_FALSE(thread->openConnection());
    conn = thread->connection();
    hook.store = &store;
  }
  // The store is a member of the Rig and not a heap object, so the hook lets go of it before its
  // own destructor runs.
  ~Rig() { hook.store = nullptr; }
  template <class M>
  std::unique_ptr<M> make(uint16_t comp = 1) {
    return std::unique_ptr<M>(new M(comp));
  }

  // Declaration order matters: members are built from top to bottom, and the terminal needs
  // connect and session, while the hook needs the terminal. Destruction runs the other way, so the
  // hook goes before the terminal it points to.
  ContextMessageExecConnect connect;
  SessionDouble session;
  TerminalDouble terminal;
  StoreDouble store;
  TerminalMessageHook hook;
  TerminalThread* thread = nullptr;
  TToskelConnectionSocket* conn = nullptr;
};

std::string Text(const tString& s) { return s.c_str(); }

std::vector<std::string> Texts(tVariantList& list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(VariantText(list.Get(i)));
  return out;
}

}  // namespace

// The value returned by exec decides where a message goes: 1 sends it on to the browser, 0 means
// that the terminal has dealt with it. Both tables run on one Rig, so the empty writer checked
// near the end covers them together.
TEST(LocalAnswers, ForwardedAndConsumedCodesKeepTheirFields) {
  Rig r;
  const uint16_t forwarded[] = {0x0073, 0x0078, 0x007B, 0x00B6, 0x00CB, 0x00D2, 0x00D5, 0x022C, 0x027E, 0x0393,
                                0x039F, 0x03A1, 0x03A3, 0x03DE, 0x03DF, 0x03E0, 0x03E1, 0x03E2, 0x041E, 0x0462,
                                0x0463, 0x046B, 0x0470, 0x222E, 0x2245, 0x226D, 0x801E, 0x8074, 0x8076, 0x80B3,
                                0x8124, 0x8139, 0x813E, 0x813F, 0x8172, 0x81C3, 0x81D2, 0x81D6, 0x822E, 0x823B,
                                0x823C, 0x8275, 0x8385, 0x83A0, 0x83A2, 0xA24B};
  for (uint16_t code : forwarded) {
    // The factory builds the class that belongs to the code and the test owns the result. A null
    // stops the test at once, since the next line would dereference it.
    std::unique_ptr<TReceiveMessage> m(TReceiveMessage::CreateMessage(1, code));
    ASSERT_NE(m, nullptr) << std::hex << code;
    EXPECT_EQ(r.hook.exec(m.get()), 1) << std::hex << code;
  }
  const uint16_t consumed[] = {0x0199, 0x03D4, 0x03DC, 0x0414, 0x041F, 0x813B, 0x8182, 0x81BC, 0xA206};
  for (uint16_t code : consumed) {
    std::unique_ptr<TReceiveMessage> m(TReceiveMessage::CreateMessage(1, code));
    ASSERT_NE(m, nullptr) << std::hex << code;
    EXPECT_EQ(r.hook.exec(m.get()), 0) << std::hex << code;
  }
  auto senha = r.make<ORH_MESSAGE_MS_GETSENHAP>();
  senha->cUser = "alice";
  EXPECT_EQ(r.hook.exec(senha.get()), 0);
  // The request carries a user name, but the id must come back empty.
  EXPECT_EQ(Text(senha->cID), "") << "the credential request gets nothing";
  auto corretor = r.make<ORH_MESSAGE_MS_SETCORRETOR>();
  EXPECT_EQ(r.hook.exec(corretor.get()), 0);
  EXPECT_EQ(corretor->lRet, 0);
  EXPECT_TRUE(r.conn->writer()->isEmpty()) << "nothing written to the browser";

  // Not in the table and no taker: the browser gets it.
  auto text = r.make<ORH_MESSAGE_MS_SETTEXT>();
  EXPECT_EQ(r.hook.exec(text.get()), 1);
}

// A table of codes that the terminal answers itself: prepare sets the question's fields, exec must
// return 0, and reply turns the answer's fields into one text. Fields filled with "stale"
// beforehand prove that the hook overwrites or clears them instead of leaving them as they came.
TEST(LocalAnswers, AnsweredCodesSetTheirReplyFields) {
  Rig r;
  struct Case {
    uint16_t code;
    std::function<void(TReceiveMessage*)> prepare;
    std::function<std::string(TReceiveMessage*)> reply;
    std::string expected;
  };
  auto none = [](TReceiveMessage*) {};
  const std::vector<Case> cases = {
      {0x8138, none, [](TReceiveMessage* m) { return std::to_string(static_cast<MESSAGE_MS_WINEXEC*>(m)->retorno); },
       "13"},
      {0x81A3, none,
       [](TReceiveMessage* m) { return std::to_string(static_cast<MESSAGE_MS_DOCKONNOSHAPE*>(m)->bResult); }, "0"},
      {0x8420, none, [](TReceiveMessage* m) { return std::to_string(static_cast<MESSAGE_MS_HASVVSPEAK*>(m)->lRet); },
       "0"},
      {0xA205, none,
       [](TReceiveMessage* m) { return std::to_string(static_cast<MESSAGE_MS_CHECKFORUPDATE*>(m)->bNeedRestart); },
       "0"},
      {0xA208, none, [](TReceiveMessage* m) { return std::to_string(static_cast<MESSAGE_MS_ISRMT64*>(m)->bIsRmt64); },
       "1"},
      {0x046A, none, [](TReceiveMessage* m) { return std::to_string(static_cast<MESSAGE_MS_ADUSERVALID*>(m)->lValid); },
       "0"},
      {0xA239, none,
       [](TReceiveMessage* m) { return std::to_string(static_cast<MESSAGE_MS_GETREMOTEINTERFACE*>(m)->interfaceType); },
       "2"},
      {0x019D, [](TReceiveMessage* m) { static_cast<MESSAGE_MS_GETCLIENTDIR*>(m)->path = "stale"; },
       [](TReceiveMessage* m) { return Text(static_cast<MESSAGE_MS_GETCLIENTDIR*>(m)->path); }, ""},
      {0x2259, [](TReceiveMessage* m) { static_cast<MESSAGE_MS_GETCLIENTIP*>(m)->sClientIp = "stale"; },
       [](TReceiveMessage* m) { return Text(static_cast<MESSAGE_MS_GETCLIENTIP*>(m)->sClientIp); }, ""},
      {0x0075, none, [](TReceiveMessage* m) { return Text(static_cast<MESSAGE_MS_GETREMOTEINIFILE*>(m)->iniName); },
       "x:\\orvelle.ini"},
      {0x0197, none, [](TReceiveMessage* m) { return Text(static_cast<MESSAGE_MS_GETTEMPPATH*>(m)->path); },
       "L://web/user/0123/"},
      {0x225B, [](TReceiveMessage* m) { static_cast<MESSAGE_MS_GETTEMPPATHWEB*>(m)->lClient = 1; },
       [](TReceiveMessage* m) { return Text(static_cast<MESSAGE_MS_GETTEMPPATHWEB*>(m)->sPath); },
       "L://web/user/0123/"},
      {0x225B, none, [](TReceiveMessage* m) { return Text(static_cast<MESSAGE_MS_GETTEMPPATHWEB*>(m)->sPath); },
       "L://web/cache/tcp/env/"},
      {0xA267, [](TReceiveMessage* m) { static_cast<MESSAGE_MS_GETTEMPPATHWEB2*>(m)->lClient = 1; },
       [](TReceiveMessage* m) { return Text(static_cast<MESSAGE_MS_GETTEMPPATHWEB2*>(m)->sPath); }, "/user/0123/"},
      {0xA267, none, [](TReceiveMessage* m) { return Text(static_cast<MESSAGE_MS_GETTEMPPATHWEB2*>(m)->sPath); },
       "/cache/tcp/env/"},
      {0xA204, none, [](TReceiveMessage* m) { return Text(static_cast<MESSAGE_MS_GETRMTVERSION*>(m)->sRmtVersion); },
       "10.1.4"},
      {0xA24A, none,
       [](TReceiveMessage* m) {
         // The address and the broker flag are those passed to the hook in the Rig's constructor;
         // the port is expected as -1.
         auto* q = static_cast<MESSAGE_MS_GETENDPOINTIP*>(m);
         return Text(q->sIP) + " " + std::to_string(q->iPort) + " " + std::to_string(q->bBroker);
       },
       "10.0.0.9 -1 1"},
      {0xA269, none,
       [](TReceiveMessage* m) {
         // Without a public address the client's own address is given, port included, and bHasIP
         // stays 0 to tell the two apart.
         auto* q = static_cast<MESSAGE_MS_GETPUBLICIP*>(m);
         return Text(q->sPublicIP) + " " + std::to_string(q->bHasIP);
       },
       "10.1.2.3:5000 0"},
      {0x0482, [](TReceiveMessage* m) { static_cast<MESSAGE_MS_COLOR2RGB*>(m)->nMsColor = 0x336699; },
       [](TReceiveMessage* m) {
         // The lowest byte is red: 0x336699 splits into 0x99, 0x66 and 0x33, which gives 153, 102
         // and 51. A zero top byte is reported as 255 in the fourth place, not as 0.
         std::string s;
         for (const std::string& t : Texts(static_cast<MESSAGE_MS_COLOR2RGB*>(m)->aRGBColor)) s += t + ",";
         return s;
       },
       "153,102,51,255,"},
      {0x0482, [](TReceiveMessage* m) { static_cast<MESSAGE_MS_COLOR2RGB*>(m)->nMsColor = int32_t(0x80336699u); },
       [](TReceiveMessage* m) {
         // With a top byte of 0x80 the fourth value is that byte itself, 128. The number is
         // written unsigned and cast because it doesn't fit a positive int32_t.
         std::string s;
         for (const std::string& t : Texts(static_cast<MESSAGE_MS_COLOR2RGB*>(m)->aRGBColor)) s += t + ",";
         return s;
       },
       "153,102,51,128,"},
      {0x8155,
       [](TReceiveMessage* m) {
         // Code 203 must replace the list, not append to it: a "stale" left in front would show up
         // in the joined text.
         auto* q = static_cast<MESSAGE_MS_EXECINCLIENT*>(m);
         q->execCode = 203;
         q->retList.AddString("stale");
       },
       [](TReceiveMessage* m) {
         auto* q = static_cast<MESSAGE_MS_EXECINCLIENT*>(m);
         std::string s;
         for (int32_t i = 0; i < q->retList.GetCount(); ++i) s += std::string(q->retList.GetString(i)) + ";";
         return s;
       },
       "Caixa de Dialogo do Navegador;"},
      {0x8155, [](TReceiveMessage* m) { static_cast<MESSAGE_MS_EXECINCLIENT*>(m)->execCode = 500; },
       [](TReceiveMessage* m) { return std::string(static_cast<MESSAGE_MS_EXECINCLIENT*>(m)->retList.GetString(0)); },
       "0"},
      {0x8155,
       [](TReceiveMessage* m) {
         // Code 1 returns no text at all, so the list that came with one entry must be empty
         // afterwards.
         static_cast<MESSAGE_MS_EXECINCLIENT*>(m)->execCode = 1;
         static_cast<MESSAGE_MS_EXECINCLIENT*>(m)->retList.AddString("stale");
       },
       [](TReceiveMessage* m) { return std::to_string(static_cast<MESSAGE_MS_EXECINCLIENT*>(m)->retList.GetCount()); },
       "0"},
  };
  for (const Case& k : cases) {
    // The casts in the table are unchecked, so a row is valid only if its code creates the very
    // class its functions cast to.
    std::unique_ptr<TReceiveMessage> m(TReceiveMessage::CreateMessage(1, k.code));
    ASSERT_NE(m, nullptr) << std::hex << k.code;
    k.prepare(m.get());
    EXPECT_EQ(r.hook.exec(m.get()), 0) << std::hex << k.code;
    EXPECT_EQ(k.reply(m.get()), k.expected) << std::hex << k.code;
  }

  // With a public address the terminal gives that one.
  Rig withPublic("10.1.2.3:5000", "203.0.113.7");
  auto ip = withPublic.make<ORH_MESSAGE_MS_GETPUBLICIP>();
  EXPECT_EQ(withPublic.hook.exec(ip.get()), 0);
  EXPECT_EQ(Text(ip->sPublicIP), "203.0.113.7");
  EXPECT_EQ(ip->bHasIP, 1);

  // The build text, from the compiler's date form.
  EXPECT_EQ(TerminalMessageHook::buildText("Sep 26 2025"), "7.00.240223P-20250926");
  // The month is matched without regard to case, and the space that pads a one-digit day becomes a
  // zero: "jan  5 2024" gives 20240105.
  EXPECT_EQ(TerminalMessageHook::buildText("jan  5 2024"), "7.00.240223P-20240105");
  // An unknown month counts as 13, so the text keeps its length: year 2024, month 13, day 11.
  EXPECT_EQ(TerminalMessageHook::buildText("Xyz 11 2024"), "7.00.240223P-20241311");
  auto build = r.make<ORH_MESSAGE_MS_GETORVELLEBUILD>();
  EXPECT_EQ(r.hook.exec(build.get()), 0);
  // The library's own build date: its object may be older than this test's
  // (a build that crossed midnight), so the form is what is checked.
  const std::string answered = Text(build->orBuild);
  const std::string today = TerminalMessageHook::buildText(__DATE__);
  ASSERT_EQ(answered.size(), today.size());
  // The fixed part, up to and including the dash, is 13 characters long; what follows must be
  // digits alone.
  EXPECT_EQ(answered.substr(0, 13), "7.00.240223P-");
  EXPECT_EQ(answered.find_first_not_of("0123456789", 13), std::string::npos) << answered;
  // Year, month and day have fixed widths in that order, so comparing the texts compares the
  // dates.
  EXPECT_LE(answered, today);
}

TEST(LocalAnswers, MessagesChangedOnTheirWayToTheBrowser) {
  Rig r;
  struct Lang {
    char letter;
    const char* charset;
  } langs[] = {{'r', "CP1251"}, {'R', "CP1251"}, {'4', "CP1251"}, {'E', "ISO-8859-1"}, {'p', "ISO-8859-1"}};
  // The letters share one terminal, so the order counts: after "4" has set CP1251, "E" shows that
  // another language puts the charset back to ISO-8859-1.
  for (const Lang& l : langs) {
    auto m = r.make<ORH_MESSAGE_MS_SETLANGUAGE>();
    m->language = l.letter;
    EXPECT_EQ(r.hook.exec(m.get()), 1);
    EXPECT_EQ(r.terminal.getCharset(), l.charset) << l.letter;
  }

  struct Version {
    const char* text;
    uint8_t vtdebug;
  } versions[] = {{"VTDEBUG", 1}, {"vtdebug", 0}, {"VTDEBUG", 1}, {"VTDEBUG ", 0}, {"", 0}};
  // The match is exact, in case and in length. The texts alternate on one hook, so "vtdebug" and
  // "VTDEBUG " also show that any other text switches the mode off again.
  for (const Version& v : versions) {
    auto m = r.make<ORH_MESSAGE_MS_SETVERSIONLIB>();
    m->cVersion = v.text;
    EXPECT_EQ(r.hook.exec(m.get()), 1);
    EXPECT_EQ(r.hook.vtdebug, v.vtdebug) << v.text;
  }

  auto theme = r.make<ORH_MESSAGE_MS_SETTHEME>();
  theme->theme = "ocean";
  EXPECT_EQ(r.hook.exec(theme.get()), 1);
  EXPECT_EQ(r.hook.theme, "ocean");

  auto dict = r.make<ORH_MESSAGE_MS_SETIMGDICT>();
  dict->cTarget = "ok.png";
  EXPECT_EQ(r.hook.exec(dict.get()), 1);
  EXPECT_EQ(Text(dict->cTarget), "img:ok.png");

  // Negative sizes change sign on their way to the browser. INT32_MIN has no positive counterpart
  // in 32 bits and is expected as INT32_MAX; the check tests for it first because negating it
  // would overflow.
  for (int32_t size : {-40, 40, 0, INT32_MIN}) {
    auto calc = r.make<ORH_MESSAGE_MS_CALCFIELDSIZE>();
    calc->size = size;
    EXPECT_EQ(r.hook.exec(calc.get()), 1);
    EXPECT_EQ(calc->size, size == INT32_MIN ? INT32_MAX : (size < 0 ? -size : size));
  }

  auto latency = r.make<ORH_MESSAGE_MS_LATENCYCHECK>();
  // The value that came with the message must be replaced. Unlike the public-address question,
  // this one doesn't fall back to the client's address.
  latency->clientIP = "1.1.1.1";
  EXPECT_EQ(r.hook.exec(latency.get()), 1);
  EXPECT_EQ(Text(latency->clientIP), "") << "the terminal's public address, none here";

  auto lang = r.make<ORH_MESSAGE_MS_PROGLANGUAGE>();
  lang->language = 2;
  EXPECT_EQ(r.hook.exec(lang.get()), 0);
  EXPECT_TRUE(r.terminal.isProgLanguage2());

  // A refresh is forwarded; component hooks hand theirs to the same handler.
  ORH_MESSAGE_MS_SYSREFRESH refresh(5);
  EXPECT_EQ(r.hook.exec(&refresh), 1);

  // Into the next batch, and the server's reply goes at once.
  auto folder = r.make<ORH_MESSAGE_MS_4GLSETFOLDERKEY>();
  EXPECT_EQ(r.hook.exec(folder.get()), 0);
  EXPECT_EQ(folder->bRet, 0);
  auto inactive = r.make<ORH_MESSAGE_MS_SETINACTIVETIMEOUT>();
  EXPECT_EQ(r.hook.exec(inactive.get()), 0);
  EXPECT_FALSE(r.conn->writer()->isEmpty());

  // Without a terminal the language stays and the message goes nowhere.
  TerminalMessageHook bare(nullptr, "t2", "demo", "", "", 0, 0, 0, 0, 0, "", 0, "", false, false);
  auto m = r.make<ORH_MESSAGE_MS_SETLANGUAGE>();
  m->language = 'r';
  // The same message returns 1 when there is a terminal; with none there is no browser to forward
  // it to.
  EXPECT_EQ(bare.exec(m.get()), 0);
}

// The cache works through two calls: exec looks the font up and returns 0 on a hit, or 1 to let
// the browser measure it; before_respond sees the browser's answer on its way back and stores it.
TEST(LocalAnswers, FontMetricsAreAskedOnceAndTheFirstAnswerStays) {
  Rig r;
  auto ask = [&](int32_t size) {
    auto m = r.make<ORH_MESSAGE_MS_GETFONTPIXHEIGHT>();
    m->cFontName = "Arial";
    m->nSize = size;
    return m;
  };
  auto first = ask(12);
  EXPECT_EQ(r.hook.exec(first.get()), 1) << "the browser measures it";
  first->nRet = 15;
  EXPECT_EQ(r.hook.before_respond(first.get()), 1);
  int32_t h = 0;
  // The key is made of name, size with unit, and three style flags, the first of them bold.
  // Heights asked by the server use the unit pt.
  EXPECT_TRUE(r.hook.getFontHeight("Arial,12pt,false,false,false", &h));
  EXPECT_EQ(h, 15);
  auto second = ask(12);
  EXPECT_EQ(r.hook.exec(second.get()), 0);
  EXPECT_EQ(second->nRet, 15);
  // A later answer under the same key changes nothing.
  second->nRet = 99;
  // The value 99 arrives under a key that already holds 15 and is dropped, so the third question
  // still gets 15.
  r.hook.before_respond(second.get());
  auto third = ask(12);
  r.hook.exec(third.get());
  EXPECT_EQ(third->nRet, 15);

  // Size 0 is asked under 12 but stored under 0: always the browser's.
  auto zero = ask(0);
  zero->cFontName = "Tahoma";
  // The lookup goes to "Tahoma,12pt" and misses, while the answer is stored under "Tahoma,0pt".
  // The same question therefore misses again after its answer was kept.
  EXPECT_EQ(r.hook.exec(zero.get()), 1);
  zero->nRet = 11;
  r.hook.before_respond(zero.get());
  // The output pointer may be null when a caller just wants to know whether the key exists.
  EXPECT_TRUE(r.hook.getFontHeight("Tahoma,0pt,false,false,false", nullptr));
  EXPECT_EQ(r.hook.exec(zero.get()), 1);
  // A negative size counts as 12 both ways.
  auto negative = ask(-3);
  // Size -3 is looked up as 12 and so finds the height 15 stored for Arial at the start.
  EXPECT_EQ(r.hook.exec(negative.get()), 0);
  EXPECT_EQ(negative->nRet, 15);

  // Widths: keys carry the styles; an empty cached buffer empties the answer.
  auto widths = r.make<ORH_MESSAGE_MS_GETFONTPIXSIZES>();
  widths->cFontName = "Arial";
  widths->nSize = 10;
  widths->lBold = 1;
  EXPECT_EQ(r.hook.exec(widths.get()), 1);
  widths->aSizes.SetLength(3);
  memcpy(widths->aSizes.data, "\x05\x06\x07", 3);
  r.hook.before_respond(widths.get());
  auto again = r.make<ORH_MESSAGE_MS_GETFONTPIXSIZES>();
  again->cFontName = "Arial";
  again->nSize = 10;
  again->lBold = 1;
  EXPECT_EQ(r.hook.exec(again.get()), 0);
  ASSERT_EQ(again->aSizes.length, 3u);
  EXPECT_EQ(memcmp(again->aSizes.data, "\x05\x06\x07", 3), 0);
  // Turning bold off changes one flag in the key, so the widths stored for the bold font must not
  // be used.
  again->lBold = 0;
  EXPECT_EQ(r.hook.exec(again.get()), 1) << "another key";
  TBinaryBuffer empty;
  // An empty buffer counts as a known answer, not as a miss. The message still holds three bytes
  // from the earlier hit, and the length of 0 below proves that they were cleared.
  r.hook.setFontWidths(TerminalMessageHook::fontKey("Arial", 10, "pt", false, false, false), empty);
  EXPECT_EQ(r.hook.exec(again.get()), 0);
  EXPECT_EQ(again->aSizes.length, 0u);
  EXPECT_EQ(TerminalMessageHook::fontKey("Courier New", 9, "px", true, false, true), "Courier New,9px,true,false,true");
}

// Past its bound (in fonts or in bytes) a program keeps no new font,
// whoever measured it: the server's question for such a font goes to the
// browser each time, and the fonts kept are still answered here.
TEST(LocalAnswers, FontsPastTheBoundAreAskedOfTheBrowser) {
  Rig r;
  // Name and number make a separate key for each index, so every call with a new index asks for
  // room for one more font.
  auto widthsOf = [&](int i) {
    auto m = r.make<ORH_MESSAGE_MS_GETFONTPIXSIZES>();
    m->cFontName = ("Font " + std::to_string(i)).c_str();
    m->nSize = 10;
    return m;
  };
  const int bound = static_cast<int>(FontMetricsCache::kMaxFonts);
  // Widths as many as the bound's bytes: never one font.
  auto huge = widthsOf(-1);
  huge->aSizes.SetLength(static_cast<uint32_t>(FontMetricsCache::kMaxBytes));
  r.hook.before_respond(huge.get());
  EXPECT_EQ(r.hook.exec(huge.get()), 1) << "asked of the browser";
  // Widths from the browser's answers, and one height from the last one.
  for (int i = 0; i < bound; ++i) {
    auto m = widthsOf(i);
    m->aSizes.SetLength(4);
    r.hook.before_respond(m.get());
  }
  // The name "Font 0" is already known, but at 12pt it makes a new key beside the stored 10pt one.
  // With the cache full this height isn't kept, and the last check of the test sends the question
  // to the browser.
  auto height = r.make<ORH_MESSAGE_MS_GETFONTPIXHEIGHT>();
  height->cFontName = "Font 0";
  height->nSize = 12;
  height->nRet = 13;
  r.hook.before_respond(height.get());
  auto kept = widthsOf(0);
  EXPECT_EQ(r.hook.exec(kept.get()), 0);
  EXPECT_EQ(kept->aSizes.length, 4u);
  // Indexes 0 to bound - 1 fill the cache exactly, so this is the last font kept and index bound
  // is the first one refused.
  auto last = widthsOf(bound - 1);
  EXPECT_EQ(r.hook.exec(last.get()), 0);
  auto past = widthsOf(bound);
  past->aSizes.SetLength(4);
  r.hook.before_respond(past.get());
  EXPECT_EQ(r.hook.exec(past.get()), 1) << "asked of the browser";
  EXPECT_EQ(r.hook.exec(height.get()), 1) << "asked of the browser";
}

TEST(LocalAnswers, TheBrowsersMethodCallsServedByTheModule) {
  Rig r;
  // Calls are built for handle 1, the root's own, with the parameters in the order given. A
  // component's call is made by changing comp afterwards.
  auto call = [](int32_t id, std::vector<tVariant*> params) {
    auto* m = new ORH_MESSAGE_MS_SRVMETHODCALL(1);
    m->methodID = id;
    for (tVariant* p : params) m->params.Add(p);
    return std::unique_ptr<ORH_MESSAGE_MS_SRVMETHODCALL>(m);
  };
  auto num = [](double v) {
    auto* x = new tVariant();
    x->ValueType('N');
    x->value.n = v;
    return x;
  };
  auto str = [](const char* v) {
    auto* x = new tVariant();
    x->ValueType('C');
    x->String() = v;
    return x;
  };

  // window_resize: the viewport takes the sizes (truncated), and the batch is
  // flushed with force; nothing goes to the server.
  auto resize = call(198, {num(600.9), num(800)});
  // The count is taken first and compared as a difference, so flushes from the setup can't disturb
  // the check.
  const int flushes = r.terminal.flushes;
  EXPECT_EQ(r.hook.before_send(resize.get()), 0);
  // The size is cut, not rounded: 600.9 gives 600.
  EXPECT_EQ(r.hook.viewportHeight, 600);
  EXPECT_EQ(r.hook.viewportWidth, 800);
  EXPECT_EQ(r.terminal.flushes, flushes + 1);
  // One parameter where two are needed must raise the assertion and not read past the list.
  auto shortResize = call(198, {num(1)});
  EXPECT_THROW(
      {
        try {
          r.hook.before_send(shortResize.get());
        } catch (tAssertException* e) {
          // The assertion is thrown as a pointer, so the handler deletes it and throws an int in
          // its place, which EXPECT_THROW can match by type.
          delete e;
          throw 1;
        }
      },
      int);

  // The font widths the front-end measured in advance: first write wins, and
  // a text that does not parse is skipped.
  auto cache = call(33700, {str("px"), str(R"({"aSizes":[7,8],"cFontName":"Arial","nSize":11,"lBold":true})"),
                            str("{broken"), str(R"({"aSizes":[1],"cFontName":"Arial","nSize":11,"lBold":true})"),
                            str(R"({"aSizes":[],"cFontName":"Verdana","nSize":-2})")});
  // The first parameter is the unit and the rest are font texts, handled one by one. The broken
  // one is passed over without stopping the loop, and the second Arial text, with the single width
  // 1, loses to the [7,8] stored before it.
  EXPECT_EQ(r.hook.before_send(cache.get()), 0);
  TBinaryBuffer w;
  ASSERT_TRUE(r.hook.getFontWidths("Arial,11px,true,false,false", &w));
  ASSERT_EQ(w.length, 2u);
  EXPECT_EQ(w.data[0], 7);
  EXPECT_EQ(w.data[1], 8);
  // An empty width list is still stored. The size stays -2 in the key, whereas the server's
  // questions turn a negative size into 12.
  EXPECT_TRUE(r.hook.getFontWidths("Verdana,-2px,false,false,false", &w)) << "the size as given";

  // The public address, answered to the browser as a method call.
  auto ip = call(41577, {});
  EXPECT_EQ(r.hook.before_send(ip.get()), 0);
  // One message in total also shows that the resize and the font texts sent nothing through this
  // path.
  ASSERT_EQ(r.terminal.sent.size(), 1u);
  EXPECT_EQ(r.terminal.sent[0].code, 0x0429);
  EXPECT_EQ(r.terminal.sent[0].methodId, 41577);
  // The first parameter says whether a public address is known. It is false here, so the second is
  // the client's address.
  EXPECT_EQ(r.terminal.sent[0].params, (std::vector<std::string>{"false", "10.1.2.3:5000"}));

  // The file calls go to the resource store.
  for (int32_t id : {33111, 33113, 33124}) {
    auto f = call(id, {num(1)});
    EXPECT_EQ(r.hook.before_send(f.get()), 0);
  }
  EXPECT_EQ(r.store.fileCalls, (std::vector<int32_t>{33111, 33113, 33124}));

  // Any other id goes to the server.
  auto other = call(626, {});
  EXPECT_EQ(r.hook.before_send(other.get()), 1);
  // A component's call is its hook's to decide; without one it goes on.
  auto onComponent = call(198, {});
  // On handle 1, a 198 with too few parameters was refused above. With handle 7 and no hook
  // registered for it, the root doesn't look at the parameters and passes the call on.
  onComponent->comp = 7;
  EXPECT_EQ(r.hook.before_send(onComponent.get()), 1);
}

TEST(LocalAnswers, AFontTextThatDoesNotParseIsLoggedByItsFirstBytes) {
  Rig r;
  auto* m = new ORH_MESSAGE_MS_SRVMETHODCALL(1);
  std::unique_ptr<ORH_MESSAGE_MS_SRVMETHODCALL> cache(m);
  m->methodID = 33700;
  // The newline near the start shows how control characters are written to the log, and the 10000
  // letters make the text far too long to be quoted whole.
  const std::string broken = "{\n" + std::string(10000, 'x');
  for (const std::string& text : {std::string("px"), broken}) {
    auto* v = new tVariant();
    v->ValueType('C');
    v->String() = text.c_str();
    m->params.Add(v);
  }
  // Capturing starts right before the call, so the single line expected comes from the broken
  // text; the unit "px" causes none.
  LogCapture log;
  EXPECT_EQ(r.hook.before_send(cache.get()), 0);
  ASSERT_EQ(log.get().size(), 1u);
  const std::string& line = log.get()[0];
  EXPECT_EQ(line.rfind("Error on parse: '", 0), 0u) << line;
  // The parser's position and the text, each cut to a quote on one line.
  EXPECT_LE(line.size(), 2 * utils::client_log::kQuoteLimit + 30) << line;
  // The text's own newline must appear as a backslash and an n, while the two real newlines before
  // the brace are the separator of the log line.
  EXPECT_NE(line.find("\n\n{\\nxxx"), std::string::npos) << line;
  // The note names the full length of the text, 10002 bytes, and not the length of the part shown.
  EXPECT_NE(line.find(utils::client_log::cutNote(broken.size())), std::string::npos) << line;
}

// A font text is bounded as a command is, before it is parsed: at the
// bounds (items, depth) its widths are kept, one beyond they are skipped and
// the skip is logged.
TEST(LocalAnswers, FontTextsBeyondTheCommandBoundsAreSkipped) {
  constexpr size_t kItems = Orvelle_CommandParser::kMaxCommandItems;
  constexpr int kDepth = Orvelle_CommandParser::kMaxCommandDepth;
  // The object, its four members and the widths: 5 + widths items, and one
  // more for each nesting of "pad"; one level for the object, another for
  // each nesting of "pad".
  const auto font = [](const std::string& name, size_t widths, int padDepth) {
    // The list begins with one zero and the loop starts at 1, so the text holds exactly widths
    // numbers; widths must be at least 1.
    std::string t = "{\"aSizes\":[0";
    // Each further width adds the two characters ",0". The 200 extra are for the names and the
    // braces, and a longer text simply grows.
    t.reserve(2 * widths + 200);
    for (size_t i = 1; i < widths; ++i) t += ",0";
    t += "],\"cFontName\":\"" + name + "\",\"nSize\":9,\"pad\":" + std::string(padDepth, '[') + "0" +
         std::string(padDepth, ']') + "}";
    return t;
  };
  // Five items are there besides the widths, so kItems - 5 widths land exactly on the bound and
  // kItems - 4 go one past it. For depth, the object itself is one level, so kDepth - 1 brackets
  // reach the bound and kDepth exceed it.
  const struct {
    const char* name;
    size_t widths;
    int padDepth;
    bool kept;
  } cases[] = {
      {"AtTheItemBound", kItems - 5, 0, true},
      {"BeyondTheItemBound", kItems - 4, 0, false},
      {"AtTheDepthBound", 1, kDepth - 1, true},
      {"BeyondTheDepthBound", 1, kDepth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = font(c.name, c.widths, c.padDepth);
    // A check on the test's own arithmetic: the text is measured with limits it can't reach, so a
    // wrong count shows here and not as a puzzling result further down.
    ASSERT_EQ(utils::json::shapeOf(text.data(), text.size(), SIZE_MAX, INT_MAX).items,
              c.widths + 5 + static_cast<size_t>(c.padDepth));
    // A new Rig for each case starts with an empty font cache, so nothing kept for one case can
    // influence the next.
    Rig r;
    auto* m = new ORH_MESSAGE_MS_SRVMETHODCALL(1);
    std::unique_ptr<ORH_MESSAGE_MS_SRVMETHODCALL> cache(m);
    m->methodID = 33700;
    for (const std::string& param : {std::string("px"), text}) {
      auto* v = new tVariant();
      v->ValueType('C');
      v->String() = param.c_str();
      m->params.Add(v);
    }
    LogCapture log;
    EXPECT_EQ(r.hook.before_send(cache.get()), 0);
    TBinaryBuffer w;
    EXPECT_EQ(r.hook.getFontWidths(std::string(c.name) + ",9px,false,false,false", &w), c.kept);
    if (c.kept) {
      EXPECT_EQ(w.length, c.widths);
    }
    // The same log line is expected whichever bound was passed, so the depth case also looks for
    // the words about items.
    EXPECT_EQ(log.linesWith("Skipping font widths of more than 262144 items"), c.kept ? 0u : 1u) << log.str();
  }
}

// The browser gets the command in upper case followed by the lines the server returned. Commands
// that contain mdiclose or appdeltab, in whatever case, produce no message, even if there are
// lines to report.
TEST(LocalAnswers, AfterACommandRunsInTheServerTheBrowserGetsItsLines) {
  Rig r;
  struct Case {
    const char* command;
    std::vector<const char*> lines;
    std::vector<std::string> params;  // empty: nothing sent
  } cases[] = {
      {"abc", {"line 1", "line 2"}, {"ABC", "line 1", "line 2"}},
      {"x MdiClose y", {"z"}, {}},
      {"appdeltab", {}, {}},
      {"run", {}, {"RUN"}},
  };
  for (const Case& k : cases) {
    // The terminal is shared by the cases, so the record is emptied before each one to keep the
    // counts apart.
    r.terminal.sent.clear();
    ORH_MESSAGE_MS_EXECINSERVER m(1);
    m.cCommand = k.command;
    for (const char* l : k.lines) m.lReturn.AddString(l);
    // The result is 1 whether or not the browser was told anything.
    EXPECT_EQ(r.hook.after_send(&m), 1) << k.command;
    if (k.params.empty()) {
      EXPECT_TRUE(r.terminal.sent.empty()) << k.command;
      continue;
    }
    ASSERT_EQ(r.terminal.sent.size(), 1u) << k.command;
    // The lines travel as a method call with id 3.
    EXPECT_EQ(r.terminal.sent[0].methodId, 3);
    EXPECT_EQ(r.terminal.sent[0].params, k.params);
  }
}

// A file name counts as a confirmation: lOk becomes 1 when a name is there, even if the browser
// sent 0. An empty name with lOk 0 stays a cancel.
TEST(LocalAnswers, TheBrowsersAnswersBeforeTheyReachTheServer) {
  Rig r;
  struct Case {
    const char* name;
    uint8_t lOk;
    const char* fileName;
    uint8_t okAfter;
  } cases[] = {
      {"a name", 0, "C:\\\\dir\\\\a.txt", 1},
      {"confirmed", 1, "b.txt", 1},
      {"a cancel", 0, "", 0},
      {"LOCAL: one|two", 0, "LOCAL: one|two", 1},
  };
  for (const Case& k : cases) {
    ORH_MESSAGE_MS_EXECUTEGETFILE m(1);
    m.lOk = k.lOk;
    m.cFileName = k.fileName;
    EXPECT_EQ(r.hook.before_respond(&m), 1) << k.name;
    EXPECT_EQ(m.lOk, k.okAfter) << k.name;
  }
  ORH_MESSAGE_MS_EXECUTEGETFILE plain(1);
  // The literal holds two backslashes at each place once C++ has read it, and the hook reduces
  // each pair to one. The expected text below is the same path with single ones.
  plain.cFileName = "C:\\\\dir\\\\a.txt";
  r.hook.before_respond(&plain);
  EXPECT_EQ(Text(plain.cFileName), "C:\\dir\\a.txt");
  ORH_MESSAGE_MS_EXECUTEGETFILE local(1);
  local.cFileName = "LOCAL: x";
  r.hook.before_respond(&local);
  EXPECT_EQ(Text(local.cFileName), "l:LOCAL: x") << "the store maps it";

  ORH_MESSAGE_MS_MOBILETAKEPICTURE picture(1);
  // The store would have written "mapped", so the empty text proves that it wasn't asked.
  r.hook.before_respond(&picture);
  EXPECT_EQ(Text(picture.fileAddress), "") << "an empty address stays";
  picture.fileAddress = "photo.jpg";
  r.hook.before_respond(&picture);
  EXPECT_EQ(Text(picture.fileAddress), "mapped");

  // A form's answer ends its hook.
  struct Gone : TObjectHook {
    // The flag belongs to the test and survives the hook, which lets the test see the deletion
    // without touching freed memory.
    Gone(uint16_t h, TerminalMessageHook* root, bool* flag) : TObjectHook(h, nullptr, root), flag_(flag) {}
    ~Gone() override { *flag_ = true; }
    bool* flag_;
  };
  bool gone = false;
  // The test doesn't delete this object: answering the form's activation does.
  auto* form = new Gone(9, &r.hook, &gone);
  // The hook is entered by hand in both places where the root keeps it, the map by handle and the
  // list of top-level hooks, because the answer has to clear both.
  r.hook.handleMap[9] = form;
  r.hook.topLevelHooks.push_back(form);
  // The lookup makes the root remember this hook in lastFound. Without that step the null check
  // below would hold from the start and prove nothing about a pointer left to a deleted hook.
  r.hook.find_hook(9);
  ORH_MESSAGE_MS_FORMACTIVATE activate(9);
  EXPECT_EQ(r.hook.before_respond(&activate), 1);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(r.hook.handleMap.empty());
  EXPECT_TRUE(r.hook.topLevelHooks.empty());
  EXPECT_EQ(r.hook.lastFound, nullptr);
  EXPECT_EQ(r.hook.before_respond(&activate), 1) << "no hook: nothing to do";
}

TEST(LocalAnswers, TheKeyExchangeWrapsAFreshKeyBlockForTheServer) {
  static RsaPeer server(2048);
  ASSERT_TRUE(server.ok());
  Rig r;
  const std::string pem = server.publicPem();
  // The exchange returns 0 from exec whether it works or not, since the server gets its answer
  // either way; success is read from bSuccess.
  auto exchange = [&](const std::string& key) {
    auto m = r.make<ORH_MESSAGE_MS_EXCHANGE_CRYPTO_KEYS2>();
    m->sAlgorithm = "RSA_256";
    m->bbPubKey.SetLength(uint32_t(key.size()));
    memcpy(m->bbPubKey.data, key.data(), key.size());
    EXPECT_EQ(r.hook.exec(m.get()), 0);
    return m;
  };
  auto first = exchange(pem);
  ASSERT_EQ(first->bSuccess, 1);
  EXPECT_EQ(Text(first->rAlgorithm), "AES_256");
  // A 2048-bit RSA key produces a ciphertext of 256 bytes, whatever the size of the block inside.
  ASSERT_EQ(first->bbKey.length, 256u);
  const Bytes block = server.decrypt(Bytes(first->bbKey.data, first->bbKey.data + 256));
  ASSERT_EQ(block.size(), 48u);
  LibCrypto* crypto = r.hook.getCrypto();
  ASSERT_NE(crypto, nullptr);
  // Both ends must hold the same 48 bytes: what the server unwraps with its private key and what
  // the terminal keeps for itself.
  EXPECT_EQ(crypto->symmKey(), block);
  // The front-end hears of it in the next batch.
  EXPECT_FALSE(r.conn->writer()->isEmpty());

  // Protected values both ways under that block.
  TBinaryBuffer fromServer;
  const Bytes cipher = Aes(block, Bytes{'p', 'i', 'n', '4', '2'}, true);
  fromServer.SetLength(uint32_t(cipher.size()));
  memcpy(fromServer.data, cipher.data(), cipher.size());
  r.hook.decryptProtectedValue(fromServer);
  // The buffer is decrypted in place and its length shrinks to the five bytes of the text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fromServer.data), fromServer.length), "pin42");
  r.hook.encryptProtectedValue(fromServer);
  // Encrypting the same text under the same block must give back exactly the bytes the server's
  // side made.
  EXPECT_EQ(Bytes(fromServer.data, fromServer.data + fromServer.length), cipher);

  // A malformed key: bSuccess 0, no notice, and the terminal goes on; the
  // crypto object stays for the terminal's life.
  r.conn->flushMessages(true);
  // Three ways to fail: text that isn't PEM, an empty key, and a real key cut off after 100
  // characters. The writer was flushed just before, so anything in it now would come from a failed
  // exchange.
  for (const std::string& bad : {std::string("garbage"), std::string(), pem.substr(0, 100)}) {
    auto m = exchange(bad);
    EXPECT_EQ(m->bSuccess, 0);
    EXPECT_EQ(m->bbKey.length, 0u);
    EXPECT_EQ(Text(m->rAlgorithm), "");
    EXPECT_TRUE(r.conn->writer()->isEmpty()) << "no notice to the browser";
    // The same pointer is expected after each failure, so callers that hold it stay valid.
    EXPECT_EQ(r.hook.getCrypto(), crypto);
  }
  // A value that does not decrypt stays as it came.
  TBinaryBuffer junk;
  // The bytes are not set to anything meaningful, which is why just the length is compared.
  junk.SetLength(16);
  r.hook.decryptProtectedValue(junk);
  EXPECT_EQ(junk.length, 16u);

  // A later exchange makes a new block.
  auto second = exchange(pem);
  ASSERT_EQ(second->bSuccess, 1);
  // Unwrapping the second key must not give the first block again, although the server's public
  // key is the same.
  EXPECT_NE(server.decrypt(Bytes(second->bbKey.data, second->bbKey.data + 256)), block);
}

// Follows a protected value through a text entry's hook in both directions, before and after a key
// exchange. The entry has to be created first, because its handle is how the hook is found.
TEST(LocalAnswers, ProtectedValuesOfATextEntryPassTheCrypto) {
  static RsaPeer server(2048);
  Rig r;
  // The text entry's hook carries its values through the crypto.
  auto entry = r.make<ORH_MESSAGE_MS_CREATEGET>();
  // The ID given at creation is the handle that the later value messages are addressed to.
  entry->ID = 4;
  EXPECT_EQ(r.hook.exec(entry.get()), 1);
  // Before any key exchange the value passes as it is.
  auto before = r.make<ORH_MESSAGE_MS_UPDATECLIENTVALUE2>(4);
  before->value.SetLength(2);
  memcpy(before->value.data, "ab", 2);
  EXPECT_EQ(r.hook.exec(before.get()), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(before->value.data), 2), "ab");

  const std::string pem = server.publicPem();
  auto m = r.make<ORH_MESSAGE_MS_EXCHANGE_CRYPTO_KEYS2>();
  m->bbPubKey.SetLength(uint32_t(pem.size()));
  memcpy(m->bbPubKey.data, pem.data(), pem.size());
  r.hook.exec(m.get());
  const Bytes block = server.decrypt(Bytes(m->bbKey.data, m->bbKey.data + m->bbKey.length));
  ASSERT_EQ(block.size(), 48u);

  const Bytes cipher = Aes(block, Bytes{'s', 'e', 'c', 'r', 'e', 't'}, true);
  auto value = r.make<ORH_MESSAGE_MS_UPDATECLIENTVALUE2>(4);
  value->value.SetLength(uint32_t(cipher.size()));
  memcpy(value->value.data, cipher.data(), cipher.size());
  EXPECT_EQ(r.hook.exec(value.get()), 1);
  // The value is decrypted inside the message before it goes on, so its length is now that of the
  // text and no longer that of the ciphertext.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value->value.data), value->value.length), "secret");

  ORH_MESSAGE_MS_UPDATESERVERVALUE2 answer(4);
  answer.value.SetLength(5);
  memcpy(answer.value.data, "typed", 5);
  // The other direction: what the browser typed is encrypted in the message itself, and the 1 lets
  // it continue to the server.
  EXPECT_EQ(r.hook.before_send(&answer), 1);
  bool ok = false;
  const Bytes plain = Aes(block, Bytes(answer.value.data, answer.value.data + answer.value.length), false, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "typed");
}

TEST(LocalAnswers, ARefreshInDebugModeFirstSendsWhatTheBrowserQueued) {
  // The connection here is not open: a turn that tries to send the queued
  // click shows itself by the connection's refusal.
  auto turnRan = [](Rig& r) {
    ORH_MESSAGE_MS_SYSREFRESH refresh(1);
    try {
      // The check on exec applies when no turn is tried. Otherwise the connection's exception
      // leaves the call first, and the handler checks its text and reports true.
      EXPECT_EQ(r.hook.exec(&refresh), 1);
    } catch (const char* text) {
      EXPECT_STREQ(text, "Connection not open in TToskelConnectionSocket::processMessage\n");
      return true;
    }
    return false;
  };
  Rig r;
  // One click is queued for both refreshes. The first leaves it waiting, so after VTDEBUG is
  // announced the second still finds it and tries to send it.
  r.conn->send(new ORH_MESSAGE_MS_CLICK(3));
  EXPECT_FALSE(turnRan(r)) << "no debug mode: the refresh only goes on";
  auto version = r.make<ORH_MESSAGE_MS_SETVERSIONLIB>();
  version->cVersion = "VTDEBUG";
  r.hook.exec(version.get());
  EXPECT_TRUE(turnRan(r));

  // The "VTDEBUG" setting does the same as the server's announcement.
  Rig withSetting("", "", true);
  // No version message is sent to this terminal, so the setting alone must make the refresh try
  // the queued click.
  withSetting.conn->send(new ORH_MESSAGE_MS_CLICK(3));
  EXPECT_TRUE(turnRan(withSetting));
}

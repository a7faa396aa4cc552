// The service hooks of the terminal's own handle: for every code they own,
// whether it reaches the browser (and in which form) or is answered here
// (and with which reply to the server), whether the web agent takes it, and
// the fixed order in which the root hook asks them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "browser_double.h"
#include "unconnected_hook.h"
#include "lib/codec/buffer_writer.h"
#include "lib/hooks/resource_manager.h"
#include "lib/hooks/resource_manager_hook.h"
#include "lib/hooks/service_hooks.h"
#include "lib/terminal_connection.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_thread.h"
#include "lib_base/memstream.h"
#include "lib_base/services.h"
#include "lib_base/tbinarybuffer.h"
#include "remote/connreader.h"
#include "remote/logmessages.h"
#include "remote/messages.h"
#include "support/temp_dir.h"

namespace {

// The root hook of a terminal with an unconnected connection; the thread never
// runs. Its browser keeps every batch as it would travel.
struct ServiceRig : terminal_test::HookRig<terminal_test::RawBrowser> {
  ServiceRig() {
    EXPECT_FALSE(thread->openConnection());
    conn = thread->connection();
  }
  // Hands the message to the connection as the link does and returns the
  // batch bytes that reached the browser meanwhile (a forced flush after it,
  // which frees what is done: inspect sees the message before).
  std::vector<char> dispatch(TReceiveMessage* msg, const std::function<void()>& inspect = nullptr) {
    const size_t before = browser.raw.size();
    conn->ExecMessage(msg);
    if (inspect) inspect();
    conn->flushMessages(true);
    std::vector<char> sent;
    uint32_t count = 0;
    for (size_t i = before; i < browser.raw.size(); ++i) {
      const std::vector<char>& b = browser.raw[i];
      uint32_t n = 0;
      std::memcpy(&n, b.data(), 4);
      count += n;
      sent.insert(sent.end(), b.begin() + 4, b.end());
    }
    if (count == 0) return {};
    std::vector<char> out(4);
    std::memcpy(out.data(), &count, 4);
    out.insert(out.end(), sent.begin(), sent.end());
    return out;
  }

  TToskelConnectionSocket* conn = nullptr;
};

// The batch that carries just this message.
std::vector<char> batchOf(TMessage* m) { return terminal_test::BatchOf({m}); }

// What write_conn sends the server for the message: its reply fields.
std::string replyOf(TReceiveMessage* m) {
  TMemoryStream in, out;
  TMemoryConnectionReader reader(&in, &out);
  m->write_conn(&reader);
  return std::string(reinterpret_cast<const char*>(out.Payload()), out.PayloadSize());
}

using Edit = std::function<void(TReceiveMessage*)>;

template <class M>
Edit edit(std::function<void(M*)> f) {
  return [f](TReceiveMessage* m) { f(static_cast<M*>(m)); };
}

struct Row {
  uint16_t code;
  ServiceSlot owner;
  bool toBrowser;  // else answered here
  bool agent;
  Edit fromServer;  // fields as the server sent them (may be empty)
  Edit expected;    // what the hook should have made of them (may be empty)
};

const Edit none;

// Every code of the table-driven hooks, as the terminal's service tables
// define them.
std::vector<Row> Rows() {
  return {
      {MS_SETKEY, HotKeysSlot, true, false, none, none},
      // Graphic print: sizes made non-negative, everything drawn by the browser.
      {MS_FONTWIDTHSGRAPHICPRINT, GraphicPrintSlot, true, false,
       edit<MESSAGE_MS_FONTWIDTHSGRAPHICPRINT>([](auto* m) {
         m->fontName = "Arial";
         m->fontSize = -12;
       }),
       edit<MESSAGE_MS_FONTWIDTHSGRAPHICPRINT>([](auto* m) {
         m->fontName = "Arial";
         m->fontSize = 12;
       })},
      {MS_TXTWIDTHGRAPHICPRINT, GraphicPrintSlot, true, false,
       edit<MESSAGE_MS_TXTWIDTHGRAPHICPRINT>([](auto* m) {
         m->fsize = -10;
         m->text = "abc";
       }),
       edit<MESSAGE_MS_TXTWIDTHGRAPHICPRINT>([](auto* m) {
         m->fsize = 10;
         m->text = "abc";
       })},
      {MS_TXTHEIGHTGRAPHICPRINT, GraphicPrintSlot, true, false,
       edit<MESSAGE_MS_TXTHEIGHTGRAPHICPRINT>([](auto* m) { m->fsize = INT32_MIN; }),
       edit<MESSAGE_MS_TXTHEIGHTGRAPHICPRINT>([](auto* m) { m->fsize = INT32_MAX; })},
      {MS_TXTHEIGHTGRAPHICPRINT, GraphicPrintSlot, true, false,
       edit<MESSAGE_MS_TXTHEIGHTGRAPHICPRINT>([](auto* m) { m->fsize = 9; }),
       edit<MESSAGE_MS_TXTHEIGHTGRAPHICPRINT>([](auto* m) { m->fsize = 9; })},
      {MS_SETFROMTREPORT, GraphicPrintSlot, true, false, none, none},
      {MS_ENDDOCGRAPHICPRINT, GraphicPrintSlot, true, false, none, none},
      {MS_INITGRAPHICPRINT, GraphicPrintSlot, true, false, none, none},
      {MS_PRINTGRAPHICPRINT, GraphicPrintSlot, true, false, none, none},
      {MS_SETFONTSGRAPHICPRINT, GraphicPrintSlot, true, false, none, none},
      {MS_SETBMPSGRAPHICPRINT, GraphicPrintSlot, true, false, none, none},
      {MS_ISPRINTERACTIVE, GraphicPrintSlot, true, false, none, none},
      {MS_SHOWHELPDLG, HelpDialogTextSlot, true, false, none, none},
      {MS_MESSAGEBOX, MessageBoxSlot, true, false,
       edit<MESSAGE_MS_MESSAGEBOX>([](auto* m) { m->text = "Sure?"; }),
       edit<MESSAGE_MS_MESSAGEBOX>([](auto* m) { m->text = "Sure?"; })},
      // Native libraries: answered as failed.
      {MS_EXECINDLLCLOSE, LibManagerSlot, false, true, none, none},
      {MS_EXECINDLLOPEN, LibManagerSlot, false, true, none,
       edit<MESSAGE_MS_EXECINDLLOPEN>([](auto* m) { m->dllHandle = -1; })},
      {MS_EXECINDLLRUN2, LibManagerSlot, false, true, none,
       edit<MESSAGE_MS_EXECINDLLRUN2>([](auto* m) { m->iRet = -1; })},
      {MS_EXECINDLLRUN3, LibManagerSlot, false, true, none,
       edit<MESSAGE_MS_EXECINDLLRUN3>([](auto* m) { m->iRet = -1; })},
      {MS_EXECINDLLRUN, LibManagerSlot, false, true, edit<MESSAGE_MS_EXECINDLLRUN>([](auto* m) { m->cResp = "x"; }),
       edit<MESSAGE_MS_EXECINDLLRUN>([](auto* m) { m->cResp = ""; })},
      // Text printing: the agent only says whether there is a printer.
      // Images and style sheets (the store-backed ones with a store below).
      {MS_SETBMPFILENAME, ResourceManagerSlot, true, false,
       edit<MESSAGE_MS_SETBMPFILENAME>([](auto* m) { m->cImageName = "Logo"; }),
       edit<MESSAGE_MS_SETBMPFILENAME>([](auto* m) { m->cImageName = "Logo"; })},
      {MS_CSSDICTADD, ResourceManagerSlot, true, false,
       edit<MESSAGE_MS_CSSDICTADD>([](auto* m) {
         m->ID = "k";
         m->cCSSCode = "/* old */QLabel { rpo: 1; }";
       }),
       edit<MESSAGE_MS_CSSDICTADD>([](auto* m) {
         m->ID = "k";
         m->cCSSCode = "QLabel { rpo:1; }";
       })},
      {MS_GETIMPINF, ResourceManagerSlot, false, false,
       edit<MESSAGE_MS_GETIMPINF>([](auto* m) { m->sName = "LPT1"; }), none},
      {MS_CHECKNEEDBMP, ResourceManagerSlot, false, false,
       edit<MESSAGE_MS_CHECKNEEDBMP>([](auto* m) { m->cBmpName = "logo.png"; }),
       edit<MESSAGE_MS_CHECKNEEDBMP>([](auto* m) { m->lSendBuffer = 1; })},
      {MS_PRTBEGIN, PrinterSlot, true, false, none, none},
      {MS_PRTEJECT, PrinterSlot, true, false, none, none},
      {MS_SETFONT, PrinterSlot, true, false, none, none},
      {MS_PRTISPRINTING, PrinterSlot, true, false, none, none},
      {MS_PRTSAYADD, PrinterSlot, true, false, none, none},
      {MS_ISPRINTER, PrinterSlot, true, true, none, none},
      {MS_PRTEND, PrinterSlot, true, false, none, none},
      {MS_PRTSAY, PrinterSlot, true, false, none, none},
      // Security module, proxy and HTTPS client: answered with fresh replies.
      {MS_SETNOPROXYFOR, HsmSlot, false, true, none, none},
      {MS_SETPROXY, HsmSlot, false, true, none, none},
      {MS_HSMFINALIZE, HsmSlot, false, true, none, none},
      {MS_HSMGETKEYFILE, HsmSlot, false, true, edit<MESSAGE_MS_HSMGETKEYFILE>([](auto* m) { m->lRet = 1; }),
       edit<MESSAGE_MS_HSMGETKEYFILE>([](auto* m) { m->lRet = 0; })},
      {MS_HTTPSSLCLIENT2, HsmSlot, false, true, none, none},
      {MS_HSMINITIALIZE, HsmSlot, false, true, none, none},
      {MS_HSMSLOTLIST, HsmSlot, false, true, none, none},
      {MS_HSMOBJLIST, HsmSlot, false, true, none, none},
      {MS_HTTPSPOST, HsmSlot, false, true, none, none},
      {MS_HSMMODULUS, HsmSlot, false, true, none, none},
      {MS_HSMEXPONENT, HsmSlot, false, true, none, none},
      {MS_HSMPRIVSIGN, HsmSlot, false, true, none, none},
      {MS_HSMGETCERTFILE, HsmSlot, false, true, none, none},
      {MS_HTTPSETPASS, HsmSlot, false, true, none, none},
      {MS_HTTPGETSTATUS, HsmSlot, false, true, none, none},
      {MS_HTTPSGET, HsmSlot, false, true, none, none},
      {MS_HSMPRIVVERY, HsmSlot, false, true, none, none},
      // Text files: nothing is open, every read is at the end.
      {MS_NANFORCLOSE, NanForSlot, false, true, none, none},
      {MS_NANFOREOF, NanForSlot, false, true, none, edit<MESSAGE_MS_NANFOREOF>([](auto* m) { m->lEof = 1; })},
      {MS_NANFORGOTO, NanForSlot, false, true, none, none},
      {MS_NANFORGOTOP, NanForSlot, false, true, none, none},
      {MS_NANFORLASTREC, NanForSlot, false, true, none,
       edit<MESSAGE_MS_NANFORLASTREC>([](auto* m) { m->nLastRec = -1; })},
      {MS_NANFOROPEN, NanForSlot, false, true, none, none},
      {MS_NANFORREADLN, NanForSlot, false, true, edit<MESSAGE_MS_NANFORREADLN>([](auto* m) { m->cLine = "left"; }),
       edit<MESSAGE_MS_NANFORREADLN>([](auto* m) { m->cLine = ""; })},
      {MS_NANFORRECNO, NanForSlot, false, true, none, edit<MESSAGE_MS_NANFORRECNO>([](auto* m) { m->nRecno = -1; })},
      {MS_NANFORSKIP, NanForSlot, false, true, none, none},
      {MS_NANFORGOTO64, NanForSlot, false, true, none, none},
      {MS_NANFORRECNO64, NanForSlot, false, true, none,
       edit<MESSAGE_MS_NANFORRECNO64>([](auto* m) { m->nRecno64 = -1; })},
  };
}

TReceiveMessage* Made(uint16_t code, uint16_t comp, const Edit& e) {
  TReceiveMessage* m = TReceiveMessage::CreateMessage(comp, code);
  if (m != nullptr && e) e(m);
  return m;
}

}  // namespace

TEST(ServiceHooks, EachCodeReachesTheBrowserOrIsAnsweredHereAsItsTableSays) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(TLogMessages::getMsgString(row.code));
    ServiceRig r;
    // The message as it should look once the hook is done with it.
    std::unique_ptr<TReceiveMessage> want(Made(row.code, 1, row.fromServer));
    ASSERT_NE(want, nullptr);
    if (row.expected) row.expected(want.get());

    // Exactly one service hook owns the code.
    for (int s = 0; s < ServiceSlotCount; ++s) {
      TServiceHook* h = r.hook.serviceHooks[s];
      if (h == nullptr) continue;
      std::unique_ptr<TReceiveMessage> probe(Made(row.code, 1, none));
      EXPECT_EQ(h->canExec(probe.get()), s == row.owner) << "slot " << s;
    }
    std::unique_ptr<TReceiveMessage> asked(Made(row.code, 1, row.fromServer));
    EXPECT_EQ(r.hook.agentExec(asked.get()), row.agent);

    TReceiveMessage* got = Made(row.code, 1, row.fromServer);
    std::string reply;
    bool pending = false;
    const std::vector<char> sent = r.dispatch(got, [&] {
      reply = replyOf(got);
      pending = got->hasReceiveFlags(TReceiveMessage::replyExpected) && got->hasFlags(TMessage::pending);
    });
    EXPECT_EQ(reply, replyOf(want.get()));
    if (row.toBrowser) {
      EXPECT_EQ(sent, batchOf(want.get()));
    } else {
      EXPECT_TRUE(sent.empty()) << "answered here, nothing for the browser";
      EXPECT_FALSE(pending) << "a reply the server awaits is released at once";
      EXPECT_EQ(r.conn->stacked(), 0u);
    }
  }
}

TEST(ServiceHooks, OnAComponentHandleTheyTakeNothing) {
  // The root hook asks them only for its own handle: a component without a
  // hook gets the message unchanged, and the agent never takes it.
  ServiceRig r;
  auto* open = static_cast<MESSAGE_MS_EXECINDLLOPEN*>(Made(MS_EXECINDLLOPEN, 7, none));
  EXPECT_FALSE(r.hook.agentExec(open));
  EXPECT_EQ(r.hook.exec(open), 1);
  EXPECT_EQ(open->dllHandle, 0);
  ORH_MESSAGE_MS_EXECINDLLOPEN want(7);
  EXPECT_EQ(r.dispatch(open, [&] { EXPECT_TRUE(open->hasFlags(TMessage::pending)) << "it waits for the browser"; }),
            batchOf(&want));
}

TEST(ServiceHooks, AHookGivesZeroForACodeNotItsOwn) {
  ServiceRig r;
  ORH_MESSAGE_MS_TXTWIDTHGRAPHICPRINT width(1);
  width.fsize = -3;
  for (int s = 0; s < ServiceSlotCount; ++s) {
    TServiceHook* h = r.hook.serviceHooks[s];
    if (h == nullptr || s == GraphicPrintSlot) continue;
    EXPECT_EQ(h->exec(&width), 0) << "slot " << s;
    EXPECT_FALSE(h->agentExec(&width)) << "slot " << s;
  }
  EXPECT_EQ(width.fsize, -3);
}

TEST(ServiceHooks, TheNative64BitRecordNumberIsMinusOneOnTheWire) {
  ORH_MESSAGE_MS_NANFORRECNO64 recno(1);
  ServiceRig r;
  EXPECT_EQ(r.hook.exec(&recno), 0);
  EXPECT_EQ(replyOf(&recno), std::string(8, '\xFF'));
}

namespace {

// A service hook that takes one code and notes who was asked.
class TakerDouble : public TServiceHook {
 public:
  TakerDouble(TMessageHookWeb* parent_, int slot, std::vector<int>* execs, std::vector<int>* agents)
      : TServiceHook(parent_, kRow, 1), slot_(slot), execs_(execs), agents_(agents) {}
  int exec(TReceiveMessage* msg) override {
    execs_->push_back(slot_);
    return TServiceHook::exec(msg);
  }
  bool agentExec(TReceiveMessage*) override {
    agents_->push_back(slot_);
    return true;
  }
  static constexpr ServiceCode kRow[] = {{MS_SETKEY, 0, true, nullptr}};

 private:
  int slot_;
  std::vector<int>* execs_;
  std::vector<int>* agents_;
};

}  // namespace

TEST(ServiceHooks, TheRootHookAsksThemInItsFixedOrder) {
  ServiceRig r;
  // The hooks in their slots; the file manager's place is empty.
  const std::vector<std::string> want = {
      typeid(THotKeysHook).name(), typeid(TGraphicPrintHook).name(), typeid(THelpDialogTextHook).name(),
      typeid(TMessageBoxHook).name(), typeid(TLibManager).name(), typeid(TResourceManagerHook).name(),
      "",  // the file manager
      typeid(TPrinterHook).name(), typeid(THsmHook).name(), typeid(TNanFor).name()};
  std::vector<std::string> have;
  for (TServiceHook* h : r.hook.serviceHooks) have.push_back(h != nullptr ? typeid(*h).name() : "");
  EXPECT_EQ(have, want);

  // Every slot gets a hook that takes the same code; each exec and agent
  // question goes to the first still there.
  std::vector<int> execs, agents;
  for (int s = 0; s < ServiceSlotCount; ++s) {
    delete r.hook.serviceHooks[s];
    r.hook.serviceHooks[s] = new TakerDouble(&r.hook, s, &execs, &agents);
  }
  ORH_MESSAGE_MS_SETKEY key(1);
  for (int s = 0; s < ServiceSlotCount; ++s) {
    EXPECT_EQ(r.hook.exec(&key), 0);
    r.hook.agentExec(&key);
    delete r.hook.serviceHooks[s];
    r.hook.serviceHooks[s] = nullptr;
  }
  EXPECT_EQ(execs, (std::vector<int>{HotKeysSlot, GraphicPrintSlot, HelpDialogTextSlot, MessageBoxSlot, LibManagerSlot,
                                     ResourceManagerSlot, FileManagerSlot, PrinterSlot, HsmSlot, NanForSlot}));
  // The help dialog and the message box are not asked about the agent: while
  // they are first the next one answers.
  EXPECT_EQ(agents, (std::vector<int>{HotKeysSlot, GraphicPrintSlot, LibManagerSlot, LibManagerSlot, LibManagerSlot,
                                      ResourceManagerSlot, FileManagerSlot, PrinterSlot, HsmSlot, NanForSlot}));
  // Nobody left: the browser gets it, and the agent does not.
  EXPECT_EQ(r.hook.exec(&key), 1);
  EXPECT_FALSE(r.hook.agentExec(&key));
}

TEST(ServiceHooks, TheBrowsersWidthsOfAPrintedFontAreKeptOnceUnderItsPixelKey) {
  ServiceRig r;
  auto ask = [&](int32_t size, unsigned char fill) {
    auto* f = static_cast<MESSAGE_MS_FONTWIDTHSGRAPHICPRINT*>(Made(MS_FONTWIDTHSGRAPHICPRINT, 1, none));
    f->fontName = "Arial";
    f->fontSize = size;
    f->lBold = 1;
    r.dispatch(f);
    EXPECT_EQ(r.hook.popMessageStack(1, MS_FONTWIDTHSGRAPHICPRINT), f) << "it waits for the browser";
    f->aSizes.SetLength(3);
    std::memset(f->aSizes.data, fill, 3);
    r.hook.respond(f);
    EXPECT_FALSE(f->hasFlags(TMessage::pending)) << "the answer goes on to the server";
  };
  ask(-12, 7);
  TBinaryBuffer kept;
  ASSERT_TRUE(r.hook.getFontWidths("Arial,12px,true,false,false", &kept)) << "stored under the size the browser saw";
  ASSERT_EQ(kept.length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(kept.data), 3), std::string(3, '\x07'));
  EXPECT_FALSE(r.hook.getFontWidths("Arial,12pt,true,false,false", nullptr)) << "the printed widths are pixels";

  // A second answer for the same font does not replace the first.
  ask(12, 9);
  ASSERT_TRUE(r.hook.getFontWidths("Arial,12px,true,false,false", &kept));
  EXPECT_EQ(kept.data[0], 7);
}

TEST(ServiceHooks, TheFontKeyJoinsNameSizeUnitAndStyles) {
  EXPECT_EQ(TerminalMessageHook::fontKey("Arial", 12, "pt", 0, 0, 0), "Arial,12pt,false,false,false");
  EXPECT_EQ(TerminalMessageHook::fontKey("Courier New", 0, "px", 1, 0, 2), "Courier New,0px,true,false,true");
  EXPECT_EQ(TerminalMessageHook::fontKey(nullptr, 8, "px", 0, 1, 0), ",8px,false,true,false");
}

namespace {

std::string* printed = nullptr;

// The terminal's store below a fresh web root, with the front-end's image
// directory, as the module lays it out.
struct StoreRig : ServiceRig {
  StoreRig() : root(web.path() + "/web/") {
    std::filesystem::create_directories(root + "resources/images");
    hook.resources = std::make_unique<ResourceManager>(&hook, root, &hook.theme);
    hook.resources->setCacheDirectory("/app", "Env#1", "TCP");
    hook.resources->setUserDirectory("/app", "0123456789abcdef0123456789abcdef");
    printed = &said;
    msprintf_set_sink([](const char* text) { *printed += text; });
  }
  ~StoreRig() { msprintf_set_sink(nullptr); }
  ResourceManager& store() { return *hook.resources; }
  int exec(TReceiveMessage* m) { return hook.exec(m); }
  static void put(const std::string& path, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  TempDir web;
  std::string root;
  std::string said;
};

const std::string kPng("\x89PNG\r\n\x1A\n\x01\x02\x00\x03", 12);

std::string BufferText(const TBinaryBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data), b.length); }

}  // namespace

TEST(ResourceServiceHook, ImagesTheServerSendsAreStoredAndTheirBytesReleased) {
  StoreRig r;
  struct Case {
    const char* name;
    std::string data;
    const char* stored;  // below the cache directory, or null: nothing stored
  } cases[] = {
      {"Logo", kPng, "logo.png"},           // named by its kind, lower case
      {"Icons/A.BMP", "xyz", "icons/a.bmp"},  // its own extension, its folder made
      {"", kPng, nullptr},                  // no name: nothing stored
      {"../../../outside.png", kPng, nullptr},  // leaves the cache: refused
      {"/etc/passwd", "root", "etc/passwd"},  // a rooted name stays below the cache
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ORH_MESSAGE_MS_SENDBMPBUFFER send(1);
    send.cBmpName = c.name;
    send.buffer.SetLength(static_cast<uint32_t>(c.data.size()));
    std::memcpy(send.buffer.data, c.data.data(), c.data.size());
    EXPECT_EQ(r.exec(&send), 0);
    EXPECT_EQ(send.buffer.length, 0u);
    EXPECT_EQ(send.buffer.data, nullptr) << "the bytes are released in every case";
    if (c.stored != nullptr) {
      EXPECT_EQ(StoreRig::content(r.store().cache_dir + c.stored), c.data);
    }
  }
  // Only the three stored ones are on the disk: nothing left the cache.
  size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(r.web.path()))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 3u);

  // Whether the server still has to send an image: the cache decides.
  const struct {
    const char* name;
    bool send;
  } needs[] = {{"logo.png", false}, {"icons/a.bmp", false}, {"missing.png", true}, {"../cache/tcp/env#1/logo.png", true}};
  for (const auto& n : needs) {
    ORH_MESSAGE_MS_CHECKNEEDBMP check(1);
    check.cBmpName = n.name;
    EXPECT_EQ(r.exec(&check), 0);
    EXPECT_EQ(check.lSendBuffer, n.send ? 1 : 0) << n.name;
  }
}

TEST(ResourceServiceHook, TheServerGetsTheBytesOfAStoredImageOrAnEmptyBuffer) {
  StoreRig r;
  StoreRig::put(r.store().cache_dir + "logo.png", kPng);
  StoreRig::put(r.root + "resources/images/ok.gif", "GIF89a-ok");
  StoreRig::put(r.store().user_dir + "photo.jpg", "\xFF\xD8\xFF-photo");
  StoreRig::put(r.store().cache_dir + "blank.png", "");
  StoreRig::put(r.web.path() + "/secret.png", "secret");
  const struct {
    const char* name;
    std::string bytes;
    const char* said;  // the start of what is printed, or empty
  } cases[] = {
      {"LOGO", kPng, ""},                       // the cache, by its kind's extension
      {"ok", "GIF89a-ok", ""},                  // the front-end's own images
      {"C:\\pictures\\photo", "\xFF\xD8\xFF-photo", ""},  // the user directory, by its last element
      {"unknown", "", "MESSAGE_MS_GETBMPBUFFER Error: invalid resource name unknown \n"},
      {"blank", "", "MESSAGE_MS_GETBMPBUFFER Error: invalid image size."},  // empty: answered, not fatal
      {"../../secret", "", "MESSAGE_MS_GETBMPBUFFER Error: invalid resource name ../../secret \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.said.clear();
    ORH_MESSAGE_MS_GETBMPBUFFER get(1);
    get.cName = c.name;
    EXPECT_EQ(r.exec(&get), 0);
    EXPECT_EQ(BufferText(get.buffer), c.bytes);
    if (*c.said == '\0') {
      EXPECT_EQ(r.said, "");
    } else {
      EXPECT_EQ(r.said.rfind(c.said, 0), 0u) << r.said;
    }
  }
}

TEST(ResourceServiceHook, AStoredImageGoesBackToTheServerOverTheConnection) {
  StoreRig r;
  StoreRig::put(r.store().cache_dir + "logo.png", kPng);
  auto* get = static_cast<MESSAGE_MS_GETBMPBUFFER*>(TReceiveMessage::CreateMessage(1, MS_GETBMPBUFFER));
  get->cName = "logo";
  std::string reply;
  EXPECT_TRUE(r.dispatch(get, [&] { reply = replyOf(get); }).empty()) << "the browser is not asked";
  ORH_MESSAGE_MS_GETBMPBUFFER want(1);
  want.buffer.SetLength(static_cast<uint32_t>(kPng.size()));
  std::memcpy(want.buffer.data, kPng.data(), kPng.size());
  EXPECT_EQ(reply, replyOf(&want));
}

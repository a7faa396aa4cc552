// A root hook without a server whose resource store lies in a fresh web root,
// with makers for the server's file messages and the bytes of their answers
// as the server reads them.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "lib/hooks/file_manager_hook.h"
#include "lib/hooks/resource_manager.h"
#include "lib/terminal.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_session.h"
#include "lib_base/tvalue.h"
#include "lib_base/memstream.h"
#include "remote/connreader.h"
#include "remote/messages.h"
#include "support/temp_dir.h"
#include "support/le_bytes.h"

namespace filetest {

// Assembles what a file test needs: a temporary directory, a session whose settings point to a web
// root inside it, a terminal that records method calls instead of sending them, and the root hook
// on top. A test fills the user directory with put, builds a message with one of the makers,
// passes it to hook.exec and reads the answer with reply. Messages come back as raw pointers that
// the caller has to free. Texts are copied with their explicit length, so zero bytes inside them
// survive.
inline std::string T(const tString& s) { return std::string(s.c_str(), static_cast<size_t>(s.Length())); }

using support::Bytes;
using support::hex;

// A browser's method call to component comp: the numbers, then the texts.
inline std::unique_ptr<MESSAGE_MS_SRVMETHODCALL> MethodCall(uint16_t comp, int32_t id,
                                                           const std::vector<double>& numbers,
                                                           const std::vector<std::string>& texts) {
  auto m = std::make_unique<MESSAGE_MS_SRVMETHODCALL>(comp);
  m->methodID = id;
  // Numbers go in before texts whatever order the method expects: {2} and {"a"} give the
  // parameters 2, "a". A call that needs a text first cannot be built here.
  for (double n : numbers) {
    auto* v = new tVariant();
    v->ValueType('N');
    v->value.n = n;
    m->params.Add(v);
  }
  for (const std::string& s : texts) {
    auto* v = new tVariant();
    v->ValueType('C');
    v->String() = s.c_str();
    m->params.Add(v);
  }
  return m;
}

constexpr char kSession[] = "5e55105e55105e55105e55105e55105e";

// The browser session: its id and the application's web root.
class Session : public TerminalSession {
 public:
  // The directory is created at once, so the root already exists when the hook is built on this
  // session.
  explicit Session(const std::string& root) {
    std::filesystem::create_directories(root);
    settings_.rootDir = root;
  }
  void sendResponse(MessageWriter*, TSendMessage*, const std::string&) override {}
  void sendResponse(TMessage*, const std::string&) override {}
  void postErrortoBrowser(const char*, const char*, unsigned int, const char*, const std::string&) override {}
  void sendConnErrorToBrowser(char, const std::string&) override {}
  void sendRemoteErrorToBrowser(const std::string&, const std::string&) override {}
  std::string getClientIP() override { return "127.0.0.1"; }
  std::string getPublicIP() override { return ""; }
  std::string uuid() const override { return kSession; }
  // The map is returned by reference and therefore has to be a member; it stays empty.
  const std::map<std::string, std::string>& getClientCertValues() const override { return certs_; }
  const GatewaySettings& settings() const override { return settings_; }

 private:
  GatewaySettings settings_;
  std::map<std::string, std::string> certs_;
};

// The terminal as the browser's side: the method calls the hook sends on its
// own, each as its id and parameters in text.
class Browser : public Tessaro_Terminal {
 public:
  explicit Browser(TerminalSession* session) : Tessaro_Terminal(session, "t1", NoThread{}) {}
  // Only the number of these calls is kept, not what was to be written.
  void sendResponse(MessageWriter*, TSendMessage*) override { ++flushes; }
  void sendResponse(TMessage* m) override {
    // Messages of other types are dropped without a trace, so calls holds method calls alone.
    auto* call = dynamic_cast<MESSAGE_MS_METHODCALL*>(m);
    if (call == nullptr) return;
    // The method id takes index 0, which moves the first parameter to index 1.
    std::vector<std::string> params{std::to_string(call->methodId)};
    for (int32_t i = 0; i < call->params.Count(); ++i) {
      tVariant* v = call->params.Get(i);
      // Values other than texts are cut to whole numbers: 2.9 is recorded as "2".
      params.push_back(v->Type() == 'C' ? std::string(v->String().c_str())
                                        : std::to_string(static_cast<int>(v->Numeric())));
    }
    calls.push_back(params);
    // Pushed together with the entry in calls, so the same index in both lists belongs to one
    // call.
    callHandles.push_back(m->comp);
  }
  std::vector<std::vector<std::string>> calls;
  std::vector<uint16_t> callHandles;  // the component of each call
  int flushes = 0;
};

// A terminal of that session with its root hook; no thread runs.
struct Rig {
  // Each initializer uses members set before it: root needs tmp, session needs root, browser and
  // hook take pointers to what precedes them, and u reads the store that the hook has created.
  Rig()
      : root(tmp.path() + "/web/"),
        session(root),
        browser(&session),
        hook(&browser, "t1", "demo", "env", "tcp", 768, 1024, 700, 1000, 17, "", 0, "", false, false),
        u(hook.resources->user_dir) {}

  // A file (or, with a name ending in "/", a directory) of the user directory.
  void put(const std::string& name, const std::string& content) {
    // The name must not be empty, as back() is undefined then. TempDir::write gets a path relative
    // to the temporary directory, so its prefix and the slash are cut from u: with /tmp/x,
    // /tmp/x/web/ becomes web/.
    if (name.back() == '/') std::filesystem::create_directories(u + name);
    else tmp.write(u.substr(tmp.path().size() + 1) + name, content);
  }

  template <class M>
  M* make() {
    // The cast is unchecked and relies on CreateMessage building an M for M::kCode.
    return static_cast<M*>(TReceiveMessage::CreateMessage(1, M::kCode));
  }
  // The reply fields as they go to the server.
  std::string reply(TReceiveMessage* m) {
    // The reader needs an input stream too, but it stays empty, since this direction only writes.
    TMemoryStream in, out;
    TMemoryConnectionReader r(&in, &out);
    m->write_conn(&r);
    // The size is passed explicitly because an answer such as i32(0) would otherwise end at its
    // first zero byte.
    return std::string(reinterpret_cast<const char*>(out.Payload()), out.PayloadSize());
  }

  MESSAGE_MS_MAKEDIR* makedir(const std::string& path) {
    auto* m = make<MESSAGE_MS_MAKEDIR>();
    m->cFullName = path.c_str();
    return m;
  }
  MESSAGE_MS_REMOVEDIR* removedir(const std::string& path) {
    auto* m = make<MESSAGE_MS_REMOVEDIR>();
    m->cFullName = path.c_str();
    return m;
  }
  MESSAGE_MS_FILECOPY* copy(const std::string& from, const std::string& to) {
    auto* m = make<MESSAGE_MS_FILECOPY>();
    m->cFullSource = from.c_str();
    m->cFullTarget = to.c_str();
    return m;
  }
  MESSAGE_MS_EXISTDIR* existdir(const std::string& path) {
    auto* m = make<MESSAGE_MS_EXISTDIR>();
    m->cFullMask = path.c_str();
    return m;
  }
  MESSAGE_MS_FILEEXISTS* exists(const std::string& path) {
    auto* m = make<MESSAGE_MS_FILEEXISTS>();
    m->cFileName = path.c_str();
    return m;
  }
  MESSAGE_MS_FILERENAME* rename(const std::string& from, const std::string& to) {
    auto* m = make<MESSAGE_MS_FILERENAME>();
    m->cFileName = from.c_str();
    m->cNewName = to.c_str();
    return m;
  }
  MESSAGE_MS_FILEDELETE* del(const std::string& name, unsigned char changeCase) {
    auto* m = make<MESSAGE_MS_FILEDELETE>();
    m->cFileName = name.c_str();
    m->bChangeCase = changeCase;
    return m;
  }
  MESSAGE_MS_FILECHMOD* chmod(const std::string& path, int mode) {
    auto* m = make<MESSAGE_MS_FILECHMOD>();
    m->fileName = path.c_str();
    // Tests pass the mode in octal, so 0600 arrives as the number 384.
    m->nMode = mode;
    return m;
  }
  MESSAGE_MS_GETDISKSPACE* diskspace(int drive) {
    auto* m = make<MESSAGE_MS_GETDISKSPACE>();
    m->nDrive = drive;
    return m;
  }
  MESSAGE_MS_FILEDIR* dir(const std::string& mask, const char* attrib) {
    auto* m = make<MESSAGE_MS_FILEDIR>();
    m->cFullMask = mask.c_str();
    m->cAttrib = attrib;
    return m;
  }
  MESSAGE_MS_FILEOPEN* open(const std::string& name, int mode) {
    auto* m = make<MESSAGE_MS_FILEOPEN>();
    m->cFileName = name.c_str();
    m->nMode = mode;
    // This is the four-letter text NULL, not a null pointer.
    m->cSettings = "NULL";
    return m;
  }

  // Members are built in this order and destroyed in reverse, so keep it: the hook goes before the
  // browser and session it was given, and the directory goes last.
  TempDir tmp;
  std::string root;
  Session session;
  Browser browser;
  TerminalMessageHook hook;
  // A copy taken at construction; it does not follow a later change of the store's user_dir.
  std::string u;
};

}  // namespace filetest

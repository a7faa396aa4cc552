// A program's files on the running module's disk, over real sockets with the
// stand-in's program "files" (a picture for the image cache, a report in the
// session's user directory that the browser downloads):
//  - what a browser's connect may name as cache directories, and that the
//    directories come with the first image stored, not with the connect;
//  - that the report's URL names no session id, so it resumes no session;
//  - that a file stored again is moved into place whole, never rewritten
//    where readers fetch it, nor any file a program writes into the served
//    user directory (archives, their extraction, local handles).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../entry/loopback_get.h"
#include "../gateway/running_module.h"
#include "standin.h"
#include "support/directory_watch.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kRemoteStarted = 0x823E;
constexpr uint16_t kMethodCall = 0x0429;
constexpr uint16_t kSendFile = 0x845E;
constexpr uint16_t kShow = 0x00F7;
constexpr uint16_t kCreateDialog = 0x0207;

// The fields of the messages the program "files" makes the module send to
// the browser, as texts (T), fixed bytes (a digit) or a method call's list (L).
const std::map<uint16_t, std::string>& FieldShapes() {
  static const std::map<uint16_t, std::string> shapes = {
      {0x03F1, "TT"},  // MS_SETIMGDICT: source, URL
      {0x03D3, "T"},   // MS_SETCSS
      {kSendFile, "T"},
      {0x0207, "4"},  // MS_CREATEDIALOG
      {0x00F2, "T"},  // MS_SETTEXT
      {kShow, ""},
      {kRemoteStarted, ""},
      {kMethodCall, "4L"},
  };
  return shapes;
}

struct Message {
  uint16_t code = 0, comp = 0;
  std::vector<std::string> texts;
};

// The messages of one response frame; false when one of them is not known.
bool ReadMessages(Reader& r, int32_t count, std::vector<Message>* out) {
  for (int32_t i = 0; i < count; ++i) {
    Message m;
    m.code = r.num<uint16_t>();
    m.comp = r.num<uint16_t>();
    const auto shape = FieldShapes().find(m.code);
    if (shape == FieldShapes().end()) return false;
    for (char f : shape->second) {
      if (f == 'T') m.texts.push_back(r.text());
      if (f == '4') r.num<uint32_t>();
      if (f != 'L') continue;
      const int32_t n = r.num<int32_t>();
      for (int32_t k = 0; k < n; ++k) {
        const char type = r.num<char>();
        if (type == 'C' || type == 'I' || type == 'D') m.texts.push_back(r.text());
        if (type == 'L') r.num<char>();
        if (type == 'N') r.num<double>();
      }
    }
    out->push_back(m);
  }
  return true;
}

// What one run of a program showed its browser.
struct Seen {
  std::vector<std::string> errors;  // the texts of error reports (MS_METHODCALL 1)
  std::string imageUrl;             // where the page fetches the stored picture (MS_SETIMGDICT)
  std::string reportUrl;            // the file the program asked to be shown
  bool shown = false;               // the program's dialog came
};

std::string ConnectFrame(const std::string& session, const std::string& thread, const std::string& program,
                         const std::string& communication, const std::string& environment) {
  return Bytes()
      .u8(2).u8(1).text(session).text(thread)
      .text("ISO-8859-1").text(program).text(environment).text(communication).text("").u32(0)
      .text("user").text("host").u32(0).text("").text("").u8(0)
      .u32(768).u32(1024).u32(700).u32(1000).u32(17)
      .str();
}

// The browser's start message for the program, as the front-end sends it.
std::string StartFrame(const std::string& session, const std::string& thread, const std::string& program) {
  return Bytes()
      .u8(2).u8(2).text(session).text(thread).text("p-" + thread).u16(1).u16(kRemoteStarted)
      .u32(1).u32(0).text(program).u32(0).u8(0).text("").text("").u32(0).u16(0).u32(800).u32(600).u32(0)
      .str();
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every directory below dir.
int DirectoriesBelow(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec)) ++n;
  return n;
}

// The status line and body of an answer read whole.
struct Got {
  int status = 0;
  std::string body;
};

Got Fetch(uint16_t port, const std::string& path) {
  const std::string a = entry::get(port, path);
  Got g;
  if (a.size() > 12) g.status = std::atoi(a.c_str() + 9);
  const size_t end = a.find("\r\n\r\n");
  if (end != std::string::npos) g.body = a.substr(end + 4);
  return g;
}

class ProgramFiles : public RunningModule {
 protected:
  void SetUp() override {
    RunningModule::SetUp();
    // Real programs, against the application-server stand-in.
    Orvelle_Session::setTerminalFactory(nullptr);
    const int appPort = server_.start();
    ASSERT_GT(appPort, 0);
    port_ = start(settings(), appPort);
    ASSERT_NE(port_, 0);
  }
  fs::path web() const { return dir_ / "web"; }
  virtual std::string settings() const { return ""; }

  // A browser on a WebSocket with a session of its own.
  std::unique_ptr<Client> open(std::string* session) {
    auto c = std::make_unique<Client>(port_);
    if (!c->connected() || !c->upgrade("/ws")) return nullptr;
    *session = startSession(*c);
    c->sendFrame(0x82, Bytes().u8(4).text(*session).str());
    return c;
  }

  // Reads until the program's dialog is shown (the bound is a safety net),
  // acknowledging each response and answering the request to show a file,
  // as the front-end does.
  Seen follow(Client& c, const std::string& session) {
    Seen run;
    for (int frames = 0; frames < 200 && !run.shown; ++frames) {
      const Frame f = c.readFrame();
      if (!f.ok) break;
      Reader r(f.payload);
      r.num<int16_t>();
      r.text();
      const uint8_t kind = r.num<uint8_t>();
      if (kind != 1 && kind != 2) continue;
      const std::string thread = r.text();
      const std::string id = r.text();
      std::vector<Message> messages;
      bool known = true;
      if (kind == 2) {
        r.text();
        known = ReadMessages(r, 1, &messages);
        messages.clear();
      }
      if (known) known = ReadMessages(r, r.num<int32_t>(), &messages);
      EXPECT_TRUE(known) << "a message the test cannot read";
      c.sendFrame(0x82, Bytes().u8(2).u8(6).text(session).text(thread).text(id).str());
      for (const Message& m : messages) {
        if (m.code == kMethodCall && m.comp == 1 && !m.texts.empty()) run.errors.push_back(m.texts[0]);
        if (m.code == kShow) run.shown = true;
        if (m.code == 0x03F1 && m.texts.size() == 2) run.imageUrl = m.texts[1];
        if (m.code != kSendFile || m.texts.empty()) continue;
        run.reportUrl = m.texts[0];
        c.sendFrame(0x82, Bytes().u8(2).u8(3).text(session).text(thread).text("a-" + id).u16(m.comp).u16(kSendFile)
                              .u8(1).str());
      }
    }
    return run;
  }

  // Runs the program "files" on a new thread of the session.
  Seen runFiles(Client& c, const std::string& session, const std::string& thread,
               const std::string& communication = "tcp", const std::string& environment = "env") {
    c.sendFrame(0x82, ConnectFrame(session, thread, appserver::kFilesProgram, communication, environment));
    c.sendFrame(0x82, StartFrame(session, thread, appserver::kFilesProgram));
    return follow(c, session);
  }

  // Opens a browser (its session in *session) and runs "files" on its thread
  // T1 into *run: a success when the dialog came and the report lies under /user/.
  ::testing::AssertionResult openAndRunFiles(std::unique_ptr<Client>* browser, std::string* session, Seen* run) {
    *browser = open(session);
    if (*browser == nullptr) return ::testing::AssertionFailure() << "no browser with a session";
    *run = runFiles(**browser, *session, "T1");
    if (!run->shown) return ::testing::AssertionFailure() << "the program's dialog did not come";
    if (run->reportUrl.rfind("/user/", 0) != 0) return ::testing::AssertionFailure() << "report at " << run->reportUrl;
    return ::testing::AssertionSuccess();
  }

  appserver::StandIn server_;
  uint16_t port_ = 0;
};

TEST_F(ProgramFiles, CacheDirectoriesComeWithTheFirstImageAndHostileNamesAreRefused) {
  std::string session;
  auto browser = open(&session);
  ASSERT_NE(browser, nullptr);
  ASSERT_EQ(session.size(), 32u);
  std::string deep;
  for (int i = 0; i < 120; ++i) deep += std::string(i == 0 ? "" : "/") + static_cast<char>('a' + i % 26);
  const struct {
    std::string communication, environment;
  } hostile[] = {
      {deep, "env"},                                  // 120 directories
      {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", "env"},  // 17
      {"tcp", "line\nbreak"},                        // a control character
      {"\x1b[2J", "env"},                            // an escape sequence
      {std::string(256, 'c'), "env"},                 // 256 characters
      // Values that name no directory of their own.
      {".", "env"},
      {"tcp", ".."},
      {"a/../b", "env"},
      {"a/./b", "env"},
      {"../user", "env"},
      {"..\\..\\x", "env"},
      {"tcp", "env\\.."},
  };
  // Commands of one WebSocket are taken in turn: a well-formed connect, the
  // hostile ones, then the program "files".
  LogCapture log;
  browser->sendFrame(0x82, ConnectFrame(session, "T0", "demo", "Tcp", "Env#1"));
  int thread = 0;
  for (const auto& h : hostile)
    browser->sendFrame(0x82, ConnectFrame(session, "H" + std::to_string(++thread), "demo", h.communication,
                                          h.environment));
  const Seen run = runFiles(*browser, session, "T1");
  ASSERT_TRUE(run.shown);
  // Each hostile connect was told why.
  EXPECT_EQ(run.errors.size(), std::size(hostile));
  for (const std::string& e : run.errors) EXPECT_EQ(e.rfind("Invalid communication or environment", 0), 0u) << e;
  // The log is told once in the process, not once a connect (no other test
  // of this program has a connect refused, and each test runs in a process
  // of its own).
  EXPECT_EQ(log.linesWith("Refusing connects whose"), 1u) << log.str();
  // Of the connects only the program's stored image made directories: its own.
  EXPECT_EQ(DirectoriesBelow(web() / "cache"), 2);
  EXPECT_FALSE(fs::exists(web() / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(web() / "cache/tcp/env#1"));
  const Got picture = Fetch(port_, "/cache/tcp/env/logo.png");
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.body, FileText(web() / "cache/tcp/env/logo.png"));
  EXPECT_EQ(picture.body.compare(0, 4, "\x89PNG"), 0);
}

TEST_F(ProgramFiles, TheReportsUrlNamesNoSessionAndResumesNone) {
  std::string session;
  std::unique_ptr<Client> browser;
  Seen run;
  ASSERT_TRUE(openAndRunFiles(&browser, &session, &run));
  const std::string folder = run.reportUrl.substr(6, run.reportUrl.find('/', 6) - 6);
  EXPECT_EQ(run.reportUrl, "/user/" + folder + "/" + appserver::kFilesReport);
  EXPECT_EQ(run.reportUrl.find(session), std::string::npos);
  EXPECT_EQ(folder.size(), 32u);

  // The browser downloads the report from there.
  const Got report = Fetch(port_, run.reportUrl);
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.body, appserver::kFilesContent);

  // Whoever holds the link starts a session of its own with what it names.
  Client other(port_);
  ASSERT_TRUE(other.upgrade("/ws"));
  other.sendFrame(0x82, Bytes().u8(1).i32(1).text(folder).str());
  const Frame answer = other.readFrame();
  ASSERT_TRUE(answer.ok);
  Reader r(answer.payload);
  EXPECT_EQ(r.num<int16_t>(), 91) << "a link to a file resumed its session";
  EXPECT_EQ(sessionOf(answer).find(session), std::string::npos);
}

TEST_F(ProgramFiles, FilesStoredAgainAreMovedIntoPlaceNeverRewrittenWhereTheyAreServed) {
  std::string session;
  std::unique_ptr<Client> browser;
  Seen first;
  ASSERT_TRUE(openAndRunFiles(&browser, &session, &first));
  // The first program still runs: the session's user directory stays.
  const fs::path cache = web() / "cache/tcp/env";
  const fs::path user = web() / first.reportUrl.substr(1, first.reportUrl.rfind('/'));
  DirectoryWatch cacheWatch(cache), userWatch(user);
  ASSERT_TRUE(cacheWatch.ok() && userWatch.ok());

  const Seen second = runFiles(*browser, session, "T2");
  ASSERT_TRUE(second.shown);
  EXPECT_EQ(second.reportUrl, first.reportUrl);
  cacheWatch.collect();
  userWatch.collect();
  // Each file came whole under its own name: a fetch meanwhile got the
  // former file or the new one, never one emptied or half written.
  const struct {
    DirectoryWatch* watch;
    const char* name;
  } served[] = {{&cacheWatch, "logo.png"}, {&userWatch, appserver::kFilesReport}};
  for (const auto& s : served) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.watch->writtenInPlace[s.name], 0);
    EXPECT_EQ(s.watch->movedThere[s.name], 1);
  }
  EXPECT_EQ(Fetch(port_, first.reportUrl).body, appserver::kFilesContent);
  EXPECT_EQ(FileText(cache / "logo.png").compare(0, 4, "\x89PNG"), 0);
  // Nothing written on the way is left behind.
  for (const fs::path& dir : {cache, user}) {
    SCOPED_TRACE(dir.string());
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);
  }
}

// A program writing into the user directory of a session with each of the
// writers a program has there: a ZIP archive made (MS_ZZIP2) and unpacked
// (MS_ZUNZIP2), the module's own archive made (MS_ZIPFILE) and unpacked
// (MS_UNZIPFILE), and a file created through a local handle (MS_FILEOPEN of
// an "l:" name, MS_FILEWRITE, MS_FILECLOSE). Each answer is reported as
// "writers: <step> <first field>"; then it shows a dialog.
class Writers : public appserver::Program {
 public:
  Writers(std::string user, std::function<void(const std::string&)> report)
      : user_(std::move(user)), report_(std::move(report)) {}

  appserver::Pack next(const appserver::Msg& request) override {
    using appserver::putText;
    using appserver::putU32;
    if (request.code != kRemoteStarted) return {};
    appserver::Msg m{1, 0, {}};
    switch (step_++) {
      case 0:
        m.code = 0xA26A;  // MS_ZZIP2
        putText(m.fields, user_ + "reports.zip");
        putU32(m.fields, 1);
        putText(m.fields, user_ + appserver::kFilesReport);
        putText(m.fields, user_);
        putText(m.fields, "");
        m.fields.push_back(0);
        return {m};
      case 1:
        m.code = 0xA26B;  // MS_ZUNZIP2
        putText(m.fields, user_ + "reports.zip");
        putText(m.fields, user_ + "unzipped");
        putText(m.fields, "");
        m.fields.push_back(0);
        return {m};
      case 2:
      case 3:
        m.code = step_ == 3 ? 0x0185 : 0x0183;  // MS_ZIPFILE, then MS_UNZIPFILE
        putText(m.fields, user_ + "reports.msz");
        putText(m.fields, step_ == 3 ? user_ + appserver::kFilesReport : user_ + "unpacked");
        putText(m.fields, "");
        m.fields.push_back(0);
        return {m};
      case 4:
        m.code = 0x815E;  // MS_FILEOPEN
        putText(m.fields, "l:" + user_ + "notes.txt");
        putU32(m.fields, 0x08);
        putText(m.fields, "NULL");
        m.fields.push_back(0);
        return {m};
      case 5: {
        m.code = 0x8164;  // MS_FILEWRITE
        putU32(m.fields, handle_);
        const std::string text = appserver::kFilesContent;
        putU32(m.fields, static_cast<uint32_t>(text.size()));
        m.fields.insert(m.fields.end(), text.begin(), text.end());
        return {m};
      }
      case 6:
        m.code = 0x8157;  // MS_FILECLOSE
        putU32(m.fields, handle_);
        return {m};
      case 7:
        return {appserver::CreateMsg(kCreateDialog, 2, 1), appserver::TextMsg(2, "Written"),
                appserver::Msg{2, kShow, {}}, appserver::Msg{1, appserver::kReturn, {}}};
      default:
        return {};
    }
  }

  void reply(const appserver::Msg& r) override {
    const appserver::Bytes& f = r.fields;
    const uint32_t first = f.size() >= 4 ? uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 |
                                               uint32_t(f[3]) << 24
                                         : f.empty() ? 0xFFFFFFFFu : f[0];
    if (step_ == 5) handle_ = first;
    report_("writers: " + std::to_string(step_) + " " + std::to_string(int32_t(first)));
  }

 private:
  std::string user_;
  std::function<void(const std::string&)> report_;
  int step_ = 0;
  uint32_t handle_ = 0;
};

TEST_F(ProgramFiles, WritersIntoTheUserDirectoryMoveTheirFilesIntoPlace) {
  std::string session;
  std::unique_ptr<Client> browser;
  Seen first;
  ASSERT_TRUE(openAndRunFiles(&browser, &session, &first));
  const fs::path user = web() / first.reportUrl.substr(1, first.reportUrl.rfind('/'));
  const std::string userDir = fs::canonical(user).string() + "/";
  server_.setProgram("writers", [userDir](std::function<void(const std::string&)> report) {
    return std::unique_ptr<appserver::Program>(new Writers(userDir, std::move(report)));
  });
  fs::create_directories(user / "unzipped");
  fs::create_directories(user / "unpacked");
  DirectoryWatch userWatch(user), unzipped(user / "unzipped"), unpacked(user / "unpacked");
  ASSERT_TRUE(userWatch.ok() && unzipped.ok() && unpacked.ok());

  browser->sendFrame(0x82, ConnectFrame(session, "T2", "writers", "tcp", "env"));
  browser->sendFrame(0x82, StartFrame(session, "T2", "writers"));
  const Seen run = follow(*browser, session);
  ASSERT_TRUE(run.shown);
  userWatch.collect();
  unzipped.collect();
  unpacked.collect();
  // Every writer succeeded ...
  std::vector<std::string> answers;
  for (const std::string& line : server_.reports())
    if (line.find("writers: ") != std::string::npos) answers.push_back(line.substr(line.find("writers: ")));
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_EQ(answers[0], "writers: 1 0");
  EXPECT_EQ(answers[1], "writers: 2 0");
  EXPECT_EQ(answers[2], "writers: 3 1");
  EXPECT_EQ(answers[3], "writers: 4 1");
  EXPECT_GT(std::atoi(answers[4].c_str() + 11), 0);
  EXPECT_EQ(answers[5], "writers: 6 " + std::to_string(std::string(appserver::kFilesContent).size()));
  EXPECT_EQ(answers[6], "writers: 7 1");
  // ... and each file came whole under its own name.
  const struct {
    DirectoryWatch* watch;
    const char* name;
  } written[] = {
      {&userWatch, "reports.zip"}, {&unzipped, appserver::kFilesReport}, {&userWatch, "reports.msz"},
      {&unpacked, appserver::kFilesReport}, {&userWatch, "notes.txt"},
  };
  for (const auto& w : written) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.watch->writtenInPlace[w.name], 0);
    EXPECT_EQ(w.watch->movedThere[w.name], 1);
  }
  for (const char* served : {"unzipped/report.txt", "unpacked/report.txt", "notes.txt"}) {
    SCOPED_TRACE(served);
    const Got got = Fetch(port_, first.reportUrl.substr(0, first.reportUrl.rfind('/') + 1) + served);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, appserver::kFilesContent);
  }
}

// The browser's own file calls (33113 create, 33124 write, 33111 close) on a
// running program's thread, as the front-end sends them: each answered call
// is waited for, so the calls are done in turn.
class BrowserFiles : public ProgramFiles {
 protected:
  static constexpr uint16_t kServerMethodCall = 0x842A;

  // Sends the call and reads until its answer (a method call of the same
  // number) comes: its first number, or -1 when none came.
  double call(Client& c, const std::string& session, const std::string& thread, int32_t method,
              const Bytes& params, int32_t count) {
    const std::string promise = "f" + std::to_string(++calls_);
    c.sendFrame(0x82, Bytes().u8(2).u8(2).text(session).text(thread).text(promise).u16(1).u16(kServerMethodCall)
                          .i32(method).i32(count).str() + params.str());
    if (method == 33111) return 0;  // no answer
    for (int frames = 0; frames < 50; ++frames) {
      const Frame f = c.readFrame();
      if (!f.ok) break;
      Reader r(f.payload);
      if (r.num<int16_t>() != 200) continue;
      r.text();
      BinaryResponse out;
      out.kind = r.num<uint8_t>();
      if (out.kind != 1 && out.kind != 2) continue;
      readResponse(r, &out);
      c.sendFrame(0x82, Bytes().u8(2).u8(6).text(session).text(out.thread).text(out.id).str());
      for (const Call& k : out.calls)
        if (k.code == kMethodCall && k.method == method) return method == 33113 ? lastNumber(f) : k.firstNumber;
    }
    return -1;
  }
  // The handle a create answers: its second parameter.
  static double lastNumber(const Frame& f) {
    const std::string& p = f.payload;
    double d = -1;
    if (p.size() >= 8) std::memcpy(&d, p.data() + p.size() - 8, 8);
    return d;
  }
  int32_t create(Client& c, const std::string& session, const std::string& name) {
    return static_cast<int32_t>(call(c, session, "T1", 33113, Bytes().u8('C').text(name), 1));
  }
  double write(Client& c, const std::string& session, int32_t handle, const std::string& bytes) {
    return call(c, session, "T1", 33124, Bytes().u8('N').f64(handle).u8('C').text(Base64(bytes)), 2);
  }
  void close(Client& c, const std::string& session, int32_t handle) {
    call(c, session, "T1", 33111, Bytes().u8('N').f64(handle), 1);
  }
  // A file written whole through the calls: create, write, close; then a
  // create of another name, whose answer shows the close was done.
  void writeFile(Client& c, const std::string& session, const std::string& name, const std::string& bytes) {
    const int32_t handle = create(c, session, name);
    ASSERT_GT(handle, 0) << name;
    write(c, session, handle, bytes);
    close(c, session, handle);
    ASSERT_GT(create(c, session, "after-" + std::to_string(handle)), 0);
  }
  static std::string Base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
      if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
      if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
      out += digits[v >> 18 & 63];
      out += digits[v >> 12 & 63];
      out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
      out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
  }
  // A browser that ran "files" on its thread T1, the program still there:
  // its session and its user folder.
  ::testing::AssertionResult openBrowser() {
    Seen run;
    const ::testing::AssertionResult ok = openAndRunFiles(&browser_, &session_, &run);
    if (ok) user_ = web() / run.reportUrl.substr(1, run.reportUrl.rfind('/'));
    return ok;
  }

  int calls_ = 0;
  std::unique_ptr<Client> browser_;
  std::string session_;
  fs::path user_;
};

// A name the browser gives its file, however it names the shared cache,
// lands in its own session's user folder: the cache's picture, served to
// every browser, stays the program's.
TEST_F(BrowserFiles, TheBrowsersFileCallsStayInItsUserFolder) {
  ASSERT_TRUE(openBrowser());
  Client& browser = *browser_;
  const std::string& session = session_;
  const fs::path& user = user_;
  const fs::path picture = web() / "cache/tcp/env/logo.png";
  const std::string stored = FileText(picture);
  ASSERT_EQ(stored.compare(0, 4, "\x89PNG"), 0);
  const std::string root = web().string() + "/";
  for (const std::string& name : {root + "cache/tcp/env/logo.png", root + "cache/evil.html",
                                   root + "cache/../cache/tcp/env/logo.png", root + "cache/tcp/env/../../evil2.html"}) {
    SCOPED_TRACE(name);
    writeFile(browser, session, name, "<script>alert(1)</script>");
  }
  EXPECT_EQ(FileText(picture), stored);
  EXPECT_EQ(Fetch(port_, "/cache/tcp/env/logo.png").body, stored);
  EXPECT_FALSE(fs::exists(web() / "cache/evil.html"));
  EXPECT_FALSE(fs::exists(web() / "cache/evil2.html"));
  // Each went to the user folder under its last name.
  EXPECT_EQ(FileText(user / "logo.png"), "<script>alert(1)</script>");
  EXPECT_EQ(FileText(user / "evil.html"), "<script>alert(1)</script>");
}

// A program that creates a file in the shared cache (MS_FILECREATE of the
// path it is given), writes to it and shows a dialog, the file still open:
// "cache: created handle <n>" is reported.
class CacheWriter : public appserver::Program {
 public:
  CacheWriter(std::string path, std::function<void(const std::string&)> report)
      : path_(std::move(path)), report_(std::move(report)) {}

  appserver::Pack next(const appserver::Msg& request) override {
    if (request.code != kRemoteStarted) return {};
    appserver::Msg m{1, 0, {}};
    switch (step_++) {
      case 0:
        m.code = 0x8159;  // MS_FILECREATE
        appserver::putText(m.fields, path_);
        appserver::putU32(m.fields, 0);
        m.fields.push_back(0);
        return {m};
      case 1: {
        m.code = 0x8164;  // MS_FILEWRITE
        appserver::putU32(m.fields, handle_);
        const std::string text = "the program's";
        appserver::putU32(m.fields, static_cast<uint32_t>(text.size()));
        m.fields.insert(m.fields.end(), text.begin(), text.end());
        return {m};
      }
      case 2:
        return {appserver::CreateMsg(kCreateDialog, 2, 1), appserver::TextMsg(2, "Writing"),
                appserver::Msg{2, kShow, {}}, appserver::Msg{1, appserver::kReturn, {}}};
      default:
        return {};
    }
  }
  void reply(const appserver::Msg& r) override {
    const appserver::Bytes& f = r.fields;
    if (step_ != 1 || f.size() < 4) return;
    handle_ = uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24;
    report_("cache: created handle " + std::to_string(int32_t(handle_)));
  }

 private:
  std::string path_;
  std::function<void(const std::string&)> report_;
  int step_ = 0;
  uint32_t handle_ = 0;
};

// A browser's write and close reach only the handles its own calls opened:
// the application server's handle into the shared cache, however well
// guessed, takes nothing from the browser and is closed by no one else.
TEST_F(BrowserFiles, TheBrowsersFileCallsReachOnlyItsOwnHandles) {
  ASSERT_TRUE(openBrowser());
  Client& browser = *browser_;
  const fs::path cacheFile = fs::canonical(web() / "cache/tcp/env") / "shared.txt";
  server_.setProgram("cachewriter", [cacheFile](std::function<void(const std::string&)> report) {
    return std::unique_ptr<appserver::Program>(new CacheWriter(cacheFile.string(), std::move(report)));
  });
  browser.sendFrame(0x82, ConnectFrame(session_, "T2", "cachewriter", "tcp", "env"));
  browser.sendFrame(0x82, StartFrame(session_, "T2", "cachewriter"));
  ASSERT_TRUE(follow(browser, session_).shown);
  int32_t handle = 0;
  for (const std::string& line : server_.reports())
    if (line.find("cache: created handle ") != std::string::npos)
      handle = std::atoi(line.c_str() + line.find("handle ") + 7);
  ASSERT_GT(handle, 0);

  const std::string evil = "<script>alert(1)</script>";
  call(browser, session_, "T2", 33124, Bytes().u8('N').f64(handle).u8('C').text(Base64(evil)), 2);
  call(browser, session_, "T2", 33111, Bytes().u8('N').f64(handle), 1);
  // A create's answer shows the calls before it were done.
  const int32_t own = static_cast<int32_t>(call(browser, session_, "T2", 33113, Bytes().u8('C').text("own.txt"), 1));
  ASSERT_GT(own, 0);
  EXPECT_NE(own, handle);
  // The program's file is neither written by the browser nor put in place.
  EXPECT_FALSE(fs::exists(cacheFile));
  for (const auto& e : fs::recursive_directory_iterator(web() / "cache")) {
    if (e.is_regular_file()) {
      EXPECT_EQ(FileText(e.path()).find("alert"), std::string::npos) << e.path();
    }
  }
  // Its own handle on the same thread still writes.
  call(browser, session_, "T2", 33124, Bytes().u8('N').f64(own).u8('C').text(Base64("mine")), 2);
  call(browser, session_, "T2", 33111, Bytes().u8('N').f64(own), 1);
  ASSERT_GT(call(browser, session_, "T2", 33113, Bytes().u8('C').text("sync.txt"), 1), 0);
  EXPECT_EQ(FileText(user_ / "own.txt"), "mine");
}

class DiskBounds : public BrowserFiles {
 protected:
  std::string settings() const override { return "MaxUserFolderMB=1\n"; }
};

// "MaxUserFolderMB" bounds what one session's user folder takes: a write past
// it fails as on a full disk, and the file it was writing is dropped whole;
// a file replaced gives its room back.
TEST_F(DiskBounds, AWritePastTheUserFoldersBoundFailsAndLeavesNothing) {
  ASSERT_TRUE(openBrowser());
  Client& browser = *browser_;
  const std::string& session = session_;
  const fs::path& user = user_;
  LogCapture log;
  const std::string big(600 << 10, 'a');
  writeFile(browser, session, "first.bin", big);
  ASSERT_EQ(fs::file_size(user / "first.bin"), big.size());
  EXPECT_EQ(log.linesWith("(MaxUserFolderMB)"), 0u) << log.str();
  // The second one passes the megabyte on its first write.
  const int32_t handle = create(browser, session, "second.bin");
  ASSERT_GT(handle, 0);
  write(browser, session, handle, std::string(300 << 10, 'b'));
  write(browser, session, handle, std::string(300 << 10, 'b'));
  close(browser, session, handle);
  ASSERT_GT(create(browser, session, "sync"), 0);
  // The host is told once, however many writes were refused.
  EXPECT_EQ(log.linesWith("[WARN] Refusing writes into the user folder of a browser session: it would pass 1 MB "
                          "(MaxUserFolderMB)"),
            1u)
      << log.str();
  // Nor its temporary file.
  for (const auto& e : fs::directory_iterator(user))
    EXPECT_EQ(e.path().filename().string().find("second.bin"), std::string::npos) << e.path();
  EXPECT_EQ(fs::file_size(user / "first.bin"), big.size());
  // Replaced by a smaller one, the first file leaves room for it.
  writeFile(browser, session, "first.bin", std::string(300 << 10, 'c'));
  EXPECT_EQ(fs::file_size(user / "first.bin"), 300u << 10);
}

class DiskReserve : public BrowserFiles {
 protected:
  // Larger than any disk.
  std::string settings() const override { return "MinFreeDiskMB=2000000000\n"; }
};

// The web root's file system keeps "MinFreeDiskMB" free for what programs
// store as for uploads: with a reserve larger than the disk, a program's
// picture is not stored in the image cache (and the page is given no URL of
// it), nothing is written into the user folder, neither the program's report
// nor through the browser's file calls, and the log says so once.
TEST_F(DiskReserve, AReserveLargerThanTheDiskStoresNoImageAndNoFileOfTheBrowsers) {
  LogCapture log;
  std::unique_ptr<Client> browser;
  std::string session;
  Seen run;
  browser = open(&session);
  ASSERT_NE(browser, nullptr);
  run = runFiles(*browser, session, "T1");
  ASSERT_TRUE(run.shown) << "the program runs on";
  EXPECT_FALSE(fs::exists(web() / "cache/tcp/env/logo.png"));
  EXPECT_EQ(run.imageUrl, "");
  // The browser's file calls: the file is made, nothing is written into it.
  const int32_t handle = create(*browser, session, "kept.bin");
  ASSERT_GT(handle, 0);
  write(*browser, session, handle, "abc");
  close(*browser, session, handle);
  ASSERT_GT(create(*browser, session, "sync"), 0);
  ASSERT_TRUE(fs::exists(web() / "user"));
  for (const auto& e : fs::recursive_directory_iterator(web() / "user"))
    EXPECT_FALSE(e.is_regular_file() && fs::file_size(e.path()) > 0) << e.path();
  EXPECT_EQ(log.linesWith("[WARN] Refusing writes: ", "(MinFreeDiskMB)"), 1u) << log.str();
}

class CacheSweep : public BrowserFiles {
 protected:
  // A session whose browser left is swept 10 s later.
  std::string settings() const override { return "garbage_timeout=1\nsession_timeout=10\n"; }
};

// The image cache's directories go with the last session that used them;
// those a living session uses stay.
TEST_F(CacheSweep, CacheDirectoriesNoLivingSessionUsesAreSwept) {
  ASSERT_TRUE(openBrowser());
  // The first browser stays busy: a write to no file is answered and does nothing.
  const auto busy = [&] { write(*browser_, session_, 9999, "x"); };
  std::string otherSession;
  auto other = open(&otherSession);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(runFiles(*other, otherSession, "T1", "gone", "env").shown);
  busy();
  ASSERT_TRUE(fs::exists(web() / "cache/gone/env/logo.png"));
  fs::create_directories(web() / "cache/stray/deep");
  std::ofstream(web() / "cache/stray/deep/left.png") << "left behind";
  other.reset();  // its browser leaves: the session ends once idle
  EXPECT_TRUE(support::eventually(
      [&] {
        busy();
        return !fs::exists(web() / "cache/gone") && !fs::exists(web() / "cache/stray");
      },
      120));
  EXPECT_TRUE(fs::exists(web() / "cache/tcp/env/logo.png"));
  EXPECT_EQ(Fetch(port_, "/cache/tcp/env/logo.png").status, 200);
}

// The cache's URLs name its directories as they are named on the disk,
// whatever characters the connect's values hold.
TEST_F(ProgramFiles, CacheUrlsAreEncodedAsTheirDirectoriesAreNamed) {
  const struct {
    std::string communication, environment;
  } values[] = {{"with blank", "env"}, {"what?", "100%"}, {"caf\xc3\xa9", "a+b#c"}};
  for (const auto& v : values) {
    SCOPED_TRACE(v.communication + " " + v.environment);
    std::string session;
    auto browser = open(&session);
    ASSERT_NE(browser, nullptr);
    const Seen run = runFiles(*browser, session, "T1", v.communication, v.environment);
    ASSERT_TRUE(run.shown);
    const fs::path stored = web() / "cache" / v.communication / v.environment / "logo.png";
    ASSERT_TRUE(fs::exists(stored));
    const Got picture = Fetch(port_, run.imageUrl);
    EXPECT_EQ(picture.status, 200) << run.imageUrl;
    EXPECT_EQ(picture.body, FileText(stored));
  }
}

}  // namespace
}  // namespace gateway

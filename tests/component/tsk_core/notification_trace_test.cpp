// Handle notifications delivered on the worker pool, and the trace file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "echo_fixture.h"

namespace {

using namespace echo;

// Records what reaches it; posts nothing.
class Recorder : public Context_t {
 public:
  using Context_t::Context_t;
  char type() override { return 7; }
  // Runs on a worker thread while the test thread polls seen(), so both vectors change only under
  // lock_. Returning 3 lets the context go back to CTX_IDLE, which the test waits for.
  int execMessage(Message_t* m) override {
    std::lock_guard<std::mutex> g(lock_);
    // The explicit length keeps zero bytes inside the data. std::string must not be built from a
    // null pointer, so a message without data is recorded as an empty string, with transferred 0.
    seen_.push_back(std::string(m->data ? m->data : "", m->transferred));
    results_.push_back(m->IoResult);
    return 3;
  }
  // Returns a copy made under the lock, so the caller can look at it while a worker appends.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> seen_;
  std::vector<int> results_;
};

class RecorderManager : public Context_Manager_t {
 public:
  using Context_Manager_t::Context_Manager_t;
  // Stops while this class is still whole: once this destructor has ended, a virtual call would no
  // longer reach the allocNewContext below.
  ~RecorderManager() override { stop(); }
  Context_t* allocNewContext(char) override { return new Recorder(this); }
};

TEST(HandleNotifications, AReadNotificationHandsItsMessageToTheContextOnAWorker) {
  Message_Pool_t messages;
  Handle_Pool_t handles;
  RecorderManager manager(&messages, &handles);
  // Port 0 opens no listener, so no connection adds messages to the one built below.
  ASSERT_EQ(0, manager.start(0, 7, nullptr, nullptr, false));
  Handle_t* h = manager.getHandleToUse(HND_ACCEPT, HND_TYPE_NONE);
  auto* ctx = static_cast<Recorder*>(manager.newContext(h, 7));
  ASSERT_NE(nullptr, ctx);

  auto* m = new Message_t();
  m->type = MSG_TYPE_READ;
  m->handleId = h->id.load();
  m->manager = &manager;
  // The buffer must exist before the copy, and transferred is set by hand because the recorder
  // takes its length from there.
  m->setBuffer(5);
  memcpy(m->data, "hello", 5);
  m->transferred = 5;
  // The call clears the pointer it is given when it takes the message; m still holds the old
  // address and must not be used after that.
  Message_t* given = m;
  h->fireReadNotification(ctx, &given);
  EXPECT_EQ(nullptr, given);  // the notification owns it now
  ASSERT_TRUE(waitFor([&] { return ctx->seen().size() == 1; }));
  EXPECT_EQ("hello", ctx->seen()[0]);
  EXPECT_TRUE(waitFor([&] { return h->notifications.pending() == 0; }));
  // The worker hands the context back once its handler has returned.
  EXPECT_TRUE(waitFor([&] { return ctx->status.load() == CTX_IDLE; }));

  // A closed handle takes no notification and leaves the caller's message.
  ASSERT_TRUE(h->Close(false, true));
  // A message on the stack will do here, because a refused notification leaves ownership with the
  // caller.
  Message_t local;
  Message_t* mine = &local;
  h->fireReadNotification(ctx, &mine);
  EXPECT_EQ(&local, mine);
  EXPECT_EQ(0u, h->notifications.pending());
}

class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/tsk_trace_XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The log settings are static and outlive a test: closing first makes the next record open a
    // file in the new folder, numbered from 0.
    Super_Context::closeLog();
    Super_Context::s_filePath = dir_ + "/";
    Super_Context::s_fileSequence = 0;
    Super_Context::s_rotateSize = 104857599ULL;
  }
  void TearDown() override {
    Super_Context::closeLog();
    Super_Context::s_filePath.clear();
    Super_Context::s_fileName.clear();
    Super_Context::s_rotateSize = 104857599ULL;
    Super_Context::s_fileSequence = 0;
    std::string cmd = "rm -rf " + dir_;
    (void)system(cmd.c_str());
  }
  // Number 2 gives the suffix " 0000000002.log". s_fileName is filled by the first record, so log
  // something before calling this; a file that cannot be opened reads as empty text.
  std::string read(uint64_t number) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, " %010llu.log", static_cast<unsigned long long>(number));
    std::ifstream f(Super_Context::s_fileName + suffix);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool exists(uint64_t number) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, " %010llu.log", static_cast<unsigned long long>(number));
    struct stat st;
    return stat((Super_Context::s_fileName + suffix).c_str(), &st) == 0;
  }
  std::string dir_;
  Recorder ctx_{nullptr};
};

TEST_F(TraceFile, RecordsGoToANumberedFileWithHeaderAndDataBlocks) {
  Super_Context::logMessage(__FILE__, 10, MSG_TYPE_READ, 0, 5, "abcde", 42, nullptr, ~0ULL, &ctx_);
  Super_Context::logMessage(__FILE__, 11, MSG_TYPE_ACCEPT, 0, 5, "abcde", 43, nullptr, ~0ULL, &ctx_);
  ctx_.logRequest(__FILE__, 12, "Write", 9, 44, MSG_TYPE_WRITE, 0, 3, "xyz");
  ASSERT_EQ(0u, Super_Context::s_fileName.find(dir_ + "/"));
  const std::string text = read(0);
  EXPECT_EQ(0u, text.find("Broker '")) << text;
  EXPECT_NE(std::string::npos, text.find(std::string(168, '-') + "\n"));
  // The Read shows its bytes, the Accept does not.
  EXPECT_NE(std::string::npos, text.find(">>>>>>>\nabcde\n<<<<<<<\n"));
  // First and last match coincide, so the block occurs once although both records carried "abcde".
  EXPECT_EQ(text.find(">>>>>>>\nabcde"), text.rfind(">>>>>>>\nabcde"));
  EXPECT_NE(std::string::npos, text.find("request Write, Write, handle(9),\ncontext(0,ctx:000)"));
  EXPECT_NE(std::string::npos, text.find(">>>>>>>\nxyz\n<<<<<<<\n"));
}

TEST_F(TraceFile, RotationKeepsTheCurrentFileAndTheTenBefore) {
  // Every record is longer than 10 bytes, so each one after the first starts a new file: 13
  // records give numbers 0 to 12. File 12 and the ten before it, 2 to 11, stay.
  Super_Context::s_rotateSize = 10;
  for (int i = 0; i < 13; ++i)
    Super_Context::logMessage(__FILE__, 20, MSG_TYPE_READ, 0, 1, "r", i, nullptr, 0, &ctx_);
  EXPECT_EQ(12u, Super_Context::s_fileSequence);
  EXPECT_FALSE(exists(0));
  EXPECT_FALSE(exists(1));
  for (uint64_t n = 2; n <= 12; ++n) EXPECT_TRUE(exists(n)) << n;
}

}  // namespace

namespace {

std::string g_written;
// A plain function has no state of its own, so the text is gathered in a global.
void captureLine(const char* text, uint32_t length) { g_written.append(text, length); }

TEST(PrintMessage, WritesAnEntryOfTheFrameworkLogAtOnce) {
  using Tessaro::log_tsk;
  log_tsk::init(log_tsk::E | log_tsk::I, false, &captureLine, 0, 0);
  // Drops anything written during init, leaving just the entry under test.
  g_written.clear();
  Super_Context::printMessage(true, __FILE__, __LINE__, 1, -5, nullptr, 0, "listener %d failed", 7);
  // Detaches captureLine before the check, so later log entries of this process do not reach it.
  log_tsk::init(log_tsk::E | log_tsk::W, false, nullptr, 0, 0);
  EXPECT_NE(std::string::npos, g_written.find("listener 7 failed")) << g_written;
}

}  // namespace

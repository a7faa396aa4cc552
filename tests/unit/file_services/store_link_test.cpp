// The root hook's answers that the resource store serves: the browser's file
// calls (create, write, close on the store's handles) and the file names the
// browser returns (a file choice on the module's side, a picture).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_rig.h"
#include "lib/terminal.h"
#include "lib_base/msassert.h"
#include "lib_base/tvalue.h"
#include "utils/base64.h"

namespace {

namespace fs = std::filesystem;
using filetest::Rig;
using filetest::T;


// The steps run in order on one store, because each 33113 reply hands out the handle number (1,
// then 2, then 3) that later rows pass back. Reordering or adding such a row shifts the handles
// after it.
TEST(StoreLink, TheBrowsersFileCallsWriteThroughTheStore) {
  Rig r;
  filetest::Browser& browser = r.browser;
  const struct {
    int32_t id;
    std::vector<double> numbers;
    std::vector<std::string> texts;
    std::vector<std::string> reply;  // empty: no reply
  } steps[] = {
      {33113, {}, {"C:\\Docs\\Report.csv"}, {"33113", "C:\\Docs\\Report.csv", "1"}},
      {33124, {1}, {utils::base64::encode("hello ")}, {"33124", "1"}},
      {33124, {1}, {utils::base64::encode("world")}, {"33124", "1"}},
      {33111, {1}, {}, {}},
      {33124, {1}, {utils::base64::encode("late")}, {"33124", "1"}},
      {33113, {}, {"../../escape.txt"}, {"33113", "../../escape.txt", "2"}},
      {33124, {2}, {utils::base64::encode("kept inside")}, {"33124", "2"}},
      {33111, {2}, {}, {}},
      {33113, {}, {"dir/.."}, {"33113", "dir/..", "3"}},
      {33124, {3}, {utils::base64::encode("nowhere")}, {"33124", "3"}},
      {33124, {9}, {utils::base64::encode("no file")}, {"33124", "9"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    // Emptied before each step so that the comparison sees this step's reply alone.
    browser.calls.clear();
    auto call = filetest::MethodCall(1, s.id, s.numbers, s.texts);
    EXPECT_EQ(r.hook.before_send(call.get()), 0);
    if (s.reply.empty()) {
      EXPECT_TRUE(browser.calls.empty());
    } else {
      EXPECT_EQ(browser.calls, std::vector<std::vector<std::string>>{s.reply});
    }
  }
  // The text "late" is missing because 33111 closed handle 1 before that write, although the write
  // still got its usual reply.
  EXPECT_EQ(readAll(r.u + "Report.csv"), "hello world");
  EXPECT_EQ(readAll(r.u + "escape.txt"), "kept inside");
  EXPECT_FALSE(fs::exists(r.root + "escape.txt"));
  // The name "dir/.." was given handle 3 and its write was answered, so the replies do not show
  // that nothing was stored under that name.
  EXPECT_FALSE(fs::exists(r.u + "dir"));
  // A call without its parameters fails the list's bounds check.
  auto shortWrite = filetest::MethodCall(1, 33124, {1}, {});
  EXPECT_THROW(
      {
        try {
          r.hook.before_send(shortWrite.get());
        } catch (tAssertException* e) {
          // The assertion is thrown as a pointer, so whoever catches it must free it; the int
          // thrown next is what EXPECT_THROW waits for.
          delete e;
          throw 1;
        }
      },
      int);
}

// The message is rewritten in place. Separators are kept and an empty piece yields no path: in
// "x|y;|z" the gap between ; and | adds nothing. Without the "LOCAL:" marker only doubled
// backslashes are reduced, and no "l:" goes in front.
TEST(StoreLink, ChosenFilesOnTheModulesSideBecomeDiskPaths) {
  Rig r;
  const std::string u = r.u;
  const struct {
    std::string chosen;
    std::string answer;
    unsigned char ok = 1;
  } cases[] = {
      {"LOCAL: C:\\Temp\\a.txt", "l:" + u + "a.txt"},
      {"LOCAL: a.txt|LOCAL: b.txt", "l:" + u + "a.txt| " + u + "b.txt"},
      {"LOCAL: a.txt|LOCAL: \t\r\n b.txt", "l:" + u + "a.txt| " + u + "b.txt"},
      {"LOCAL: a.txt;b.txt", "l:" + u + "a.txt; " + u + "b.txt"},
      {"LOCAL: x|y;|z", "l:" + u + "x| " + u + "y;| " + u + "z"},
      {"LOCAL: " + u + "sub/c.txt", "l:" + u + "sub/c.txt"},
      {"LOCAL: ../../../etc/passwd", "l:" + u + "passwd"},
      // Refused (it leaves the user directory): a cancel, not a confirmed nothing.
      {"LOCAL: " + u + "../../outside.txt", "", 0},
      {"C:\\\\Docs\\\\d.txt", "C:\\Docs\\d.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    auto m = std::make_unique<MESSAGE_MS_EXECUTEGETFILE>(1);
    m->cFileName = c.chosen.c_str();
    EXPECT_EQ(r.hook.before_respond(m.get()), 1);
    EXPECT_EQ(T(m->cFileName), c.answer);
    EXPECT_EQ(m->lOk, c.ok);
  }
}

// A path inside the user folder keeps its subfolder (cam/IMG_1.png gives cam/img_1.png), while
// C:\Pics\Shot.JPG keeps just its last name; both are lowered. A refused name gives an empty
// address, yet the hook still returns 1.
TEST(StoreLink, APictureBecomesItsUserUrl) {
  Rig r;
  const std::string url = r.hook.resources->user_url;
  const struct {
    std::string address;
    std::string answer;
  } cases[] = {
      {"C:\\Pics\\Shot.JPG", url + "shot.jpg"},
      {r.u + "cam/IMG_1.png", url + "cam/img_1.png"},
      {"", ""},
      {"..", ""},
      {r.u + "../x.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto m = std::make_unique<MESSAGE_MS_MOBILETAKEPICTURE>(1);
    m->fileAddress = c.address.c_str();
    EXPECT_EQ(r.hook.before_respond(m.get()), 1);
    EXPECT_EQ(T(m->fileAddress), c.answer);
  }
}

}  // namespace

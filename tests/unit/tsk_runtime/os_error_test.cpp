/*
 * Checks how error numbers become message text and whole log lines. The table lookup is tested
 * alone; the line format is then compared in full, with a manual clock fixing the time so that the
 * expected text can be built beforehand. That clock is a local of its test and is unset before it
 * goes out of scope.
 */
#include "tsk/os_error.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>

#include "tsk/clock.h"

using namespace Tessaro;

namespace {

std::string format(int n, const char* note) {
  char out[2048];
  OS_FormatError(out, sizeof out, n, "toskel/tsk/x.cpp", 42, note);
  return out;
}

// ctime_r ends its text with a newline, which the log line does not carry, so the last character
// is dropped.
std::string ctimeOf(time_t t) {
  char buf[64];
  ctime_r(&t, buf);
  std::string s = buf;
  s.pop_back();
  return s;
}

TEST(OsError, TextsOfTheTable) {
  EXPECT_STREQ(tskErrorText(100001), "Erro na criacao do epoll");
  EXPECT_STREQ(tskErrorText(100013), "Erro no onaccept");
  EXPECT_STREQ(tskErrorText(100032), "Erro ao fechar a Treahd no join");
  EXPECT_STREQ(tskErrorText(100038), "Erro devolver a mensagem para posted");
  EXPECT_STREQ(tskErrorText(100039), "INVALIDO");
  EXPECT_EQ(tskErrorText(100000), nullptr);
  EXPECT_EQ(tskErrorText(100040), nullptr);
}

TEST(OsError, LineFormsByRange) {
  ManualClock clock(1700000000);
  setClock(&clock);
  const std::string t = ctimeOf(1700000000);
  EXPECT_EQ(format(100013, "the note"),
            t + ", (ERROR = 100013) Erro no onaccept. the note; [toskel/tsk/x.cpp:42]");
  EXPECT_EQ(format(100035, nullptr), t + ", (ERROR = 100035) Erro ao obter uma mensagem [toskel/tsk/x.cpp:42]");
  // The last row is not used: the system text of the number stands instead.
  EXPECT_EQ(format(100039, nullptr), t + ", (ERROR = 100039) " + strerror(100039) + " [toskel/tsk/x.cpp:42]");
  // Numbers above 200000 stand for resolver errors: 200002 is looked up as -2.
  EXPECT_EQ(format(200002, nullptr), t + ", (ERROR = 200002) " + gai_strerror(-2) + " [toskel/tsk/x.cpp:42]");
  // The number is printed as unsigned 64-bit, so -1 shows as 2^64 - 1, while the text lookup still
  // gets -1.
  EXPECT_EQ(format(-1, nullptr), t + ", (ERROR = 18446744073709551615) " + strerror(-1) + " [toskel/tsk/x.cpp:42]");
  EXPECT_EQ(format(2, "n"), t + ", (ERROR = 2) " + strerror(2) + ". n; [toskel/tsk/x.cpp:42]");
  setClock(nullptr);
}

TEST(OsError, ErrnoVariableIsAssignable) {
  toskel_errno = TSK_ERR_GET_MESSAGE;
  EXPECT_EQ(toskel_errno.load(), 100035);
}

}  // namespace

/*
 * Prints trace lines for messages to and from the browser and measures the time between them.
 * traceFromBrowser stamps lastReceive, and a later committing traceToBrowser prints the span since
 * that stamp. The mutex covers timeText and lastReceive; fillTime and writeLine do not lock, so
 * their callers here hold it.
 */
#include "remote/logmessages.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib_base/services.h"
#include "remote/message.h"

TLogMessages::TLogMessages(NowFn now)
    : enabled(false), threadId(0), timeText{}, lastReceive(), now_(now != nullptr ? now : &Clock::now) {}

void TLogMessages::formatClock(Clock::time_point t, char* out, size_t size) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {  // before the epoch: floor, so the milliseconds stay 0..999
    // For example, -1 ms splits into 0 s and -1 ms, which becomes -1 s and 999 ms.
    frac += 1000;
    --secs;
  }
  struct tm local {};
  localtime_r(&secs, &local);
  char clock[64];
  // On a result of 0 the array's content is unspecified, so it is made an empty string.
  if (strftime(clock, sizeof clock, "%y%m%d %H:%M:%S", &local) == 0) {
    clock[0] = '\0';
  }
  snprintf(out, size, "%s.%03ld", clock, frac);
}

void TLogMessages::formatElapsed(Clock::duration d, char* out, size_t size) {
  using namespace std::chrono;
  // A clock set back would give a negative span; show it as zero.
  long long ms = d.count() < 0 ? 0 : duration_cast<milliseconds>(d).count();
  // 3725250 ms gives 3725 s and 62 min, shown as 00:2:5.250: the full hour is dropped and minutes
  // and seconds are not padded.
  const long long secs = ms / 1000;
  const long long mins = secs / 60;
  // Hours are never shown: "00" is fixed text.
  snprintf(out, size, "       00:%lld:%lld.%03lld", mins % 60, secs - 60 * mins, ms % 1000);
}

void TLogMessages::fillTime(bool elapsed) {
  const Clock::time_point now = now_();
  if (elapsed) {
    formatElapsed(now - lastReceive, timeText, sizeof timeText);
  } else {
    formatClock(now, timeText, sizeof timeText);
  }
}

void TLogMessages::getTime(bool elapsed) {
  std::lock_guard<std::mutex> hold(lock_);
  fillTime(elapsed);
}

void TLogMessages::resetChronometer() {
  std::lock_guard<std::mutex> hold(lock_);
  lastReceive = now_();
}

void TLogMessages::writeLine(const char* tag, uint16_t comp, uint16_t code) {
  fillTime(false);
  msprintf("[%s] T %d\tO %4d\t%s %s\n", timeText, threadId, static_cast<int>(comp), tag, getMsgString(code));
}

void TLogMessages::traceToBrowser(uint16_t comp, uint16_t code) {
  if (!enabled.load(std::memory_order_relaxed)) {
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  if ((code & BIT_COMMIT) == 0) {
    writeLine("[S__]", comp, code);
    return;
  }
  writeLine("[SW>]", comp, code);
  // Reuses timeText, so the send line must be printed first. getTime would lock the mutex already
  // held here.
  fillTime(true);
  msprintf("[%s] T %d\tO %4d\t[__R] CHRONOMETER\n", timeText, threadId, static_cast<int>(comp));
}

void TLogMessages::traceFromBrowser(uint16_t comp, uint16_t code) {
  if (!enabled.load(std::memory_order_relaxed)) {
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  writeLine("[__R]", comp, code);
  // Stamped after the line is printed, so the printing does not count towards the measured span.
  lastReceive = now_();
}

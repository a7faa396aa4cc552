// Message names and the message trace of one terminal connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

class TLogMessages {
 public:
  using Clock = std::chrono::system_clock;
  using NowFn = Clock::time_point (*)();

  // The clock is injectable so that the time texts can be tested.
  explicit TLogMessages(NowFn now = &Clock::now);

  // The constant display name of a code ("MS_QUIT | BIT_COMMIT"), or
  // "MSG_UNKNOWN"; never null, lives as long as the program.
  static const char* getMsgString(uint16_t code);

  // Writes the current local time (elapsed false, "250131 09:05:07.042") or the
  // time since lastReceive (elapsed true, "       00:1:15.042") into timeText.
  void getTime(bool elapsed);

  // Trace lines, written through msprintf only while enabled. A message that
  // goes to the browser is "[S__]", or "[SW>]" with a "[__R] CHRONOMETER" line
  // when its code has BIT_COMMIT; a message from the browser is "[__R]" and
  // restarts the chronometer.
  void traceToBrowser(uint16_t comp, uint16_t code);
  void traceFromBrowser(uint16_t comp, uint16_t code);
  // Restarts the chronometer (when tracing is switched on for a connection).
  void resetChronometer();

  // The two time texts, at most size - 1 characters and NUL-terminated.
  static void formatClock(Clock::time_point t, char* out, size_t size);
  static void formatElapsed(Clock::duration d, char* out, size_t size);

  std::atomic<bool> enabled;
  int32_t threadId;                 // OS thread id of the terminal thread
  char timeText[128];               // the text getTime produced last
  Clock::time_point lastReceive;    // last traced message from the browser

 private:
  // Lines come from the terminal thread and from engine threads; one lock over a
  // whole line keeps their shared timeText from mixing.
  void writeLine(const char* tag, uint16_t comp, uint16_t code);
  void fillTime(bool elapsed);  // getTime under lock_

  NowFn now_;
  std::mutex lock_;
};

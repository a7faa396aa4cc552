/*
 * Turns a memory fault or trap on a thread that has set a recovery point into a written record and
 * a jump back to that point. InstallFaultHandlers keeps the earlier handlers in g_previous and
 * puts sigseg in their place. SetCurrent stores the thread-local pointers by which sigseg tells
 * whether to recover or to pass the signal on through ChainToPrevious. Reports go to the
 * descriptor in g_fatalFd, which OpenFatalErrorFile keeps in step with the _FdError stream, and to
 * standard error. AddAltStack gives a thread room to run the handler when its own stack is
 * exhausted.
 */
#include "lib_base/fault.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib_base/services.h"
#include "lib_base/threads.h"

FILE* stErrorHandler::_FdError = nullptr;
FILE* ARVENIC_fFileLog = nullptr;

namespace {

// Record templates: a value is written right after its anchor ("@", "#",
// "+"), the anchor stays and the character after the value becomes a space.
const char kSignalRecTemplate[] =
    "\nApplication Server Error: thread @@@@@@@@@@@@@ Signal #### received               \n";
// FillAfterAnchor counts back from this size to find the closing line feed, and szRecord must hold
// the same number of bytes, so a change of the template has to be made here too.
static_assert(sizeof kSignalRecTemplate == 85, "84 characters and a zero");

// Starts as standard error, so a report has somewhere to go before the file is opened. It is
// atomic because the handler reads it on whichever thread faulted.
std::atomic<int> g_fatalFd{2};

// Recovery point and thread of the calling module thread. Initial-exec TLS is
// read without any call, so the handler may look at it on any thread.
thread_local tRecoveryPoint* tlsPoint __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local tThread* tlsThread __attribute__((tls_model("initial-exec"))) = nullptr;

// The position of a signal here is also its position in g_previous; SignalIndex gives it, or -1
// for a signal not listed.
const int kFaultSignals[3] = {SIGSEGV, SIGBUS, SIGTRAP};
struct sigaction g_previous[3];
std::atomic<bool> g_installed{false};
std::mutex g_installLock;

int SignalIndex(int sig) {
  for (int i = 0; i < 3; ++i)
    if (kFaultSignals[i] == sig) return i;
  return -1;
}

// Async-signal-safe text building: fixed buffer, hand-made number formats.
class SigText {
 public:
  // Text beyond 319 characters is dropped and the buffer stays terminated; a null s adds nothing.
  SigText& Add(const char* s) {
    while (s != nullptr && *s != '\0' && n_ < sizeof buf_ - 1) buf_[n_++] = *s++;
    buf_[n_] = '\0';
    return *this;
  }
  // The width is a minimum: a longer text is added whole, so a wide number shifts the columns but
  // loses no digits.
  SigText& Pad(const char* s, int width) {  // right-aligned in width places
    int len = static_cast<int>(strlen(s));
    for (int i = len; i < width; ++i) Add(" ");
    return Add(s);
  }
  SigText& Unsigned(unsigned long v, int width) {
    char tmp[24];
    return Pad(FormatUnsigned(v, tmp), width);
  }
  SigText& Int(long v, int width) {
    char tmp[24];
    return Pad(FormatInt(v, tmp), width);
  }
  SigText& Ptr(const void* p, int width) {
    char tmp[24];
    return Pad(FormatPtr(p, tmp), width);
  }
  // A write may take only part of the text, so the loop goes on from the offset reached. An
  // interrupted write is repeated; any other failure, or a write of nothing, drops the rest, as a
  // handler has nowhere to report it.
  void WriteTo(int fd) const {
    size_t off = 0;
    while (off < n_) {
      ssize_t w = write(fd, buf_ + off, n_ - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
  const char* c_str() const { return buf_; }

  // Digits are built backwards from the end of out, which must have 24 bytes, and the result
  // points inside it, so it lives only as long as out. 64 bits need at most 20 digits, leaving
  // room for a sign and the zero. The do loop makes 0 come out as "0".
  static const char* FormatUnsigned(unsigned long v, char* out) {
    char* p = out + 23;
    *p = '\0';
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    return p;
  }
  static const char* FormatInt(long v, char* out) {
    if (v >= 0) return FormatUnsigned(static_cast<unsigned long>(v), out);
    // Negating in unsigned arithmetic also covers the smallest long, whose positive value does not
    // fit a long.
    char* p = const_cast<char*>(FormatUnsigned(0UL - static_cast<unsigned long>(v), out));
    *--p = '-';
    return p;
  }
  static const char* FormatPtr(const void* ptr, char* out) {
    if (ptr == nullptr) return "(nil)";
    uintptr_t v = reinterpret_cast<uintptr_t>(ptr);
    char* p = out + 23;
    *p = '\0';
    do {
      *--p = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    *--p = 'x';
    *--p = '0';
    return p;
  }

 private:
  char buf_[320];
  size_t n_ = 0;
};

// Writes value right after the first anchor of rec and a space after it.
void FillAfterAnchor(char* rec, size_t size, char anchor, const char* value) {
  char* a = static_cast<char*>(memchr(rec, anchor, size));
  if (a == nullptr) return;
  char* end = rec + size - 2;  // keep the closing line feed and zero
  char* p = a + 1;
  while (*value != '\0' && p < end) *p++ = *value++;
  if (p < end) *p = ' ';
}

// When the fatal-error file has fallen back to standard error, the text appears there twice.
void WriteBoth(const SigText& text) {
  text.WriteTo(g_fatalFd.load(std::memory_order_relaxed));
  text.WriteTo(STDERR_FILENO);
}

unsigned int KernelTid() { return static_cast<unsigned int>(syscall(SYS_gettid)); }

// A fault that is not ours goes where it would have gone without us.
void ChainToPrevious(int sig, siginfo_t* info, void* context) {
  int i = SignalIndex(sig);
  if (i >= 0) {
    const struct sigaction& prev = g_previous[i];
    // SA_SIGINFO tells which member of the handler union is valid, so it is tested before either
    // one is read.
    if ((prev.sa_flags & SA_SIGINFO) != 0) {
      if (prev.sa_sigaction != nullptr) {
        prev.sa_sigaction(sig, info, context);
        return;
      }
    } else if (prev.sa_handler == SIG_IGN) {
      return;
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != nullptr) {
      prev.sa_handler(sig);
      return;
    }
  }
  // Default action: put it back and let the signal take its course once this
  // handler returns (a hardware fault also repeats when the instruction runs
  // again).
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // The signal is blocked while its handler runs, since it was installed without SA_NODEFER, so
  // this one stays pending and takes the default action on return.
  raise(sig);
}

}  // namespace

void stErrorHandler::OpenFatalErrorFile(const char* name) {
  FILE* f = fopen(name != nullptr ? name : "console_error.log", "a");
  FILE* old = _FdError;
  _FdError = f != nullptr ? f : stderr;
  g_fatalFd.store(fileno(_FdError), std::memory_order_relaxed);
  // The old stream is closed last, after the new descriptor is published, and the standard streams
  // are never closed here.
  if (old != nullptr && old != stdout && old != stderr && old != _FdError) fclose(old);
}

int stErrorHandler::FatalErrorFd() { return g_fatalFd.load(std::memory_order_relaxed); }

namespace {
// Runs when the module is loaded. stdout is only a placeholder until the file is opened; a
// variable that is not set gives null and so the default file name.
struct FaultModuleInit {
  FaultModuleInit() {
    ARVENIC_fFileLog = stderr;
    stErrorHandler::_FdError = stdout;
    stErrorHandler::OpenFatalErrorFile(getenv("ARVENIC_CONSOLEERROR"));
  }
} g_faultModuleInit;
}  // namespace

void sigseg(int sig, siginfo_t* info, void* context) {
  int savedErrno = errno;
  tRecoveryPoint* point = tlsPoint;
  // No recovery point means the thread is not running under theThreadProc, so nothing is reported
  // and the earlier handler decides.
  if (point == nullptr) {
    errno = savedErrno;
    ChainToPrevious(sig, info, context);
    return;
  }
  tThread* thread = tlsThread;
  unsigned int tid = KernelTid();
  unsigned int now = static_cast<unsigned int>(time(nullptr));

  char rec[sizeof kSignalRecTemplate];
  memcpy(rec, kSignalRecTemplate, sizeof rec);
  char num[24];
  SigText tidText;
  // Twelve places fill the anchors after the first "@": thread 4711 becomes "@", eight spaces and
  // "4711". Signal 11 in three places likewise gives "# 11".
  tidText.Unsigned(tid, 12);
  FillAfterAnchor(rec, sizeof rec, '@', tidText.c_str());
  SigText sigText;
  sigText.Int(sig, 3);
  FillAfterAnchor(rec, sizeof rec, '#', sigText.c_str());

  SigText line;
  line.Unsigned(now, 10).Add(" - ").Add(rec).Add("\n");
  WriteBoth(line);
  static_assert(sizeof point->szRecord >= sizeof rec, "record fits");
  // The record is copied out before the jump, because the jump abandons this frame and rec with
  // it.
  memcpy(point->szRecord, rec, sizeof rec);
  point->nTime = now;

  if (point->bExiting == 0) {
    SigText jump;
    jump.Add("Jump THR: ").Unsigned(tid, 12).Add("\n");
    WriteBoth(jump);
    // Counting before the jump makes the first fault arrive as 1 and the second as 2, so
    // sigsetjmp's own 0 stays the mark of the first pass.
    point->nCount = point->nCount + 1;
    siglongjmp(point->jmpBuf, point->nCount);
  }

  // A fault during the thread's final clean-up: report it and end the thread
  // without trying that clean-up again.
  bool terminated = thread != nullptr && thread->bTerminated.load(std::memory_order_relaxed) != 0;
  // With no thread known, both free and terminated are reported as -1 and the pointer as "(nil)".
  int freeThread = thread != nullptr ? static_cast<int>(thread->aFreeThread) : -1;
  SigText exitRec;
  exitRec.Add("\nApplication Server Error: Unable to find thread @")
      .Unsigned(tid, 12)
      .Add(" - #")
      .Ptr(thread, 10)
      .Add(" - +")
      .Add(SigText::FormatInt(terminated ? 1 : 0, num))
      .Add("  \n\n");
  WriteBoth(exitRec);
  SigText thr;
  thr.Add("THR: ")
      .Unsigned(tid, 12)
      .Add(" - ")
      .Ptr(thread, 10)
      .Add(" - free: ")
      .Int(freeThread, 0)
      .Add(" terminated: ")
      .Int(thread != nullptr ? (terminated ? 1 : 0) : -1, 0)
      .Add("\n");
  WriteBoth(thr);
  point->nCount = point->nCount + 1;
  siglongjmp(point->jmpBuf, point->nCount);
}

int InstallFaultHandlers() {
  // The first check avoids the lock once all is installed; the second, under the lock, catches a
  // thread that waited while another did the work.
  if (g_installed.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> guard(g_installLock);
  if (g_installed.load(std::memory_order_relaxed)) return 0;
  struct sigaction ours;
  memset(&ours, 0, sizeof ours);
  ours.sa_sigaction = sigseg;
  // SA_ONSTACK makes the handler run on the stack from AddAltStack; on an overflowed stack it
  // could not start at all.
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  for (int i = 0; i < 3; ++i) {
    struct sigaction current;
    if (sigaction(kFaultSignals[i], nullptr, &current) != 0) return kFaultSignals[i];
    // After a failed attempt some signals may already be ours. Saving sigseg as its own
    // predecessor would make ChainToPrevious call it without end.
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == sigseg) continue;
    // Saved before the handler goes in, since a fault on another thread may need it at once.
    g_previous[i] = current;
    if (sigaction(kFaultSignals[i], &ours, nullptr) != 0) return kFaultSignals[i];
  }
  g_installed.store(true, std::memory_order_release);
  return 0;
}

int sigseg_exit(int sig) {
  unsigned int tid = KernelTid();
  unsigned int now = static_cast<unsigned int>(time(nullptr));
  const char* fmt = "\n### EXIT ### %10u - %s %s: thread %12u %s %3d %s\n";
  FILE* streams[2] = {stErrorHandler::_FdError, ARVENIC_fFileLog};
  for (FILE* f : streams) {
    if (f == nullptr) continue;
    fprintf(f, fmt, now, "Arvenic", "Application Server Error", tid, "Signal", sig, "received (exit)");
    // Flushed at once, so the report is not left in the stream's buffer if the process ends next.
    fflush(f);
  }
  return msprintf("\n%s%10u - %s%s%12u%s%3d%s", "### EXIT ### ", now, "Arvenic",
                  "Application Server Error: thread ", tid, " Signal ", sig, " received (exit)\n");
}

void getThreadMsg(char (*texts)[256]) {
  static const char* const kWords[10] = {
      "Error thread",       "aFreeThread",           "Sorry for this inconvenience",
      "Unexpected exception found", "theThreadProc -DoExecute()", "Please, contact",
      "ARVENIC",            "Technology Department", "Stack Overflow found",
      "Thread Info"};
  for (int i = 0; i < 10; ++i) {
    // strncpy writes no zero when the text fills the space, hence the explicit one. The caller
    // must provide all ten rows.
    strncpy(texts[i], kWords[i], 255);
    texts[i][255] = '\0';
  }
}

tManageSignal::tManageSignal(tThread* thread, const char* file, int line)
    : nCount(0), pPrevSignal(nullptr), pThread(thread), nLine(0), nReserved(0) {
  memset(szFile, 0, sizeof szFile);
  if (thread == nullptr) return;
  // One byte less than the array is copied, so the zero from memset above ends even a cut-off
  // name.
  if (file != nullptr) strncpy(szFile, file, sizeof szFile - 1);
  nLine = line;
}

tManageSignal::~tManageSignal() = default;

namespace fault_detail {

// The point is what makes sigseg act, so it is written after the thread. sigseg copes with a point
// whose thread is null.
void SetCurrent(tRecoveryPoint* point, tThread* thread) {
  tlsThread = thread;
  tlsPoint = point;
}

void SetCurrentThread(tThread* thread) { tlsThread = thread; }

namespace {
constexpr size_t kAltStackSize = 64 * 1024;
}

// The result is null when the thread already has a stack or a call fails. Otherwise the caller
// owns the mapping and hands it to RemoveAltStack on the same thread, as the setting belongs to
// the thread.
void* AddAltStack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0) return nullptr;
  if ((current.ss_flags & SS_DISABLE) == 0) return nullptr;  // someone else's
  // Its own mapping rather than the heap: its pages cost nothing until a
  // fault is handled on it, where a heap block may come already touched.
  void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, kAltStackSize);
    return nullptr;
  }
  return mem;
}

void RemoveAltStack(void* stack) {
  if (stack == nullptr) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0) return;  // state unknown: keep it
  // The stack is switched off before it is unmapped, or the next signal would run on memory that
  // is gone. If the thread has since moved to another stack, that one is left alone and only the
  // mapping is released.
  if (current.ss_sp == stack && (current.ss_flags & SS_DISABLE) == 0) {
    if ((current.ss_flags & SS_ONSTACK) != 0) return;  // still in use
    stack_t off;
    memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) != 0) return;
  }
  munmap(stack, kAltStackSize);
}

}  // namespace fault_detail

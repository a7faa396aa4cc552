/*
 * The allocation entry points pass straight through to the C library, while failed checks take one
 * path: DoAssert optionally logs the time and the stack, then throws a heap-allocated
 * tAssertException that the catch site deletes. GetStackTraceCpp collects the frames and
 * FormatStackFrame turns each symbol text into a readable line, handing one demangling buffer from
 * call to call. tAutoChar uses the same path to report a scratch buffer whose guard words were
 * overwritten.
 */
#include "lib_base/msassert.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "lib_base/stringz.h"

unsigned char lGlbHaltStack = 0;

void* _msmalloc(size_t size, eMemTypeList, const char*, int) { return malloc(size); }
void* _mscalloc(size_t count, size_t size, eMemTypeList, const char*, int) { return calloc(count, size); }
void* _msrealloc(void* block, size_t size, eMemTypeList, const char*, int) { return realloc(block, size); }
void _msfree(void* block, eMemTypeList, const char*, int) { free(block); }

void* msptrlist_malloc(size_t size) { return malloc(size); }
void* msptrlist_realloc(void* block, size_t size) { return realloc(block, size); }
void msptrlist_free(void* block) { free(block); }
void* msstrref_malloc(size_t size) { return malloc(size); }
void* msstrref_realloc(void* block, size_t size) { return realloc(block, size); }
void msstrref_free(void* block) { free(block); }
void* msstream_malloc(size_t size) { return malloc(size); }
void* msstream_realloc(void* block, size_t size) { return realloc(block, size); }
void msstream_free(void* block) { free(block); }

namespace {
// Null stays null, so an exception can carry no file or no message; the copy comes from new[] to
// match the delete[] in the destructor.
char* CopyText(const char* s) {
  if (s == nullptr) return nullptr;
  size_t len = std::strlen(s);
  char* out = new char[len + 1];
  std::memcpy(out, s, len + 1);
  return out;
}

unsigned int KernelThreadId() { return static_cast<unsigned int>(syscall(SYS_gettid)); }
}  // namespace

tAssertException::tAssertException(const char* f, unsigned int l, const char* m, unsigned char q)
    : file(CopyText(f)), message(nullptr), line(l), quiet(q) {
  // A constructor that throws gets no destructor call, so when the second copy fails the first one
  // has to be released here.
  try {
    message = CopyText(m);
  } catch (...) {
    delete[] file;
    throw;
  }
}

tAssertException::~tAssertException() {
  delete[] file;
  delete[] message;
}

void DoAssert(const char* file, unsigned int line, const char* message, unsigned char quiet) {
  // The assertion line and the stack are recorded only with the debugging
  // switch on: the catch sites report the exception themselves.
  if (quiet == 0 && lGlbHaltStack != 0) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // localtime_r counts months from 0 and years from 1900, hence the two additions.
    msprintf("%02d/%02d/%04d %02d:%02d:%02d [Thread %u] [THROW] %s at file %s line %i\n", local.tm_mday,
             local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, KernelThreadId(),
             message ? message : "Assert", file ? file : "NULL", int(line));
    tString trace = GetStackTraceCpp();
    msprintf("[%s %ld] *** %s ***\n%s*** %s ***\n", "Thread", long(KernelThreadId()), "Stack Trace BEGIN",
             trace.c_str(), "Stack Trace END");
  }
  throw new tAssertException(file, line, message, quiet);
}

// The text lives on this stack frame only; that is enough because the exception takes its own
// copy. The byte count is printed as 32 bits.
void DoAssertAllocation(const char* file, unsigned int line, size_t bytes) {
  char text[96];
  snprintf(text, sizeof text, "%s ( %u bytes )", "Memory Allocation Failure", static_cast<unsigned int>(bytes));
  DoAssert(file, line, text, 0);
}

void throwexit(int code) { throw code; }

void msThrowException() { raise(SIGSEGV); }

// For "./app(_Z3foov+0x1a) [0x4010]" the three marks are overwritten with zeros, which splits the
// text into "./app", "_Z3foov" and "0x1a"; frame 3 then prints as "  [3] ./app : foo()+0x1a". A
// text without that shape is printed whole.
char* FormatStackFrame(tString& line, int index, char* text, char* buffer, size_t* bufferSize) {
  // "module(symbol+offset) [address]": cut at the last "(" and "+" before the
  // first ")" that follows a "+".
  char* open = nullptr;
  char* plus = nullptr;
  char* close = nullptr;
  for (char* p = text; *p; ++p) {
    if (*p == '(') {
      open = p;
    } else if (*p == '+') {
      plus = p;
    } else if (*p == ')' && plus != nullptr) {
      if (open != nullptr && open < plus) close = p;
      break;
    }
  }
  if (close == nullptr) {
    line.sprintf("  [%d] %s\n", index, text);
    return buffer;
  }
  *open = *plus = *close = 0;
  int status = -1;
  // The demangler may reallocate the buffer and update its size, so its result replaces the old
  // pointer. On failure it returns null, the old buffer stays valid and the raw symbol is printed.
  char* demangled = buffer ? abi::__cxa_demangle(open + 1, buffer, bufferSize, &status) : nullptr;
  if (status == 0 && demangled != nullptr) {
    buffer = demangled;
    line.sprintf("  [%d] %s : %s+%s\n", index, text, buffer, plus + 1);
  } else {
    line.sprintf("  [%d] %s : %s()+%s\n", index, text, open + 1, plus + 1);
  }
  *open = '(';
  *plus = '+';
  *close = ')';
  return buffer;
}

tString GetStackTraceCpp() {
  tString result;
  try {
    void* frames[1025];
    int count = backtrace(frames, 1025);
    if (count <= 0) {
      result = "<empty, possibly corrupt>\n";
      return result;
    }
    // backtrace_symbols returns one malloc'd block holding both the pointers and the texts, so a
    // single free releases everything.
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), free);
    if (!symbols) {
      result = "<empty, possibly corrupt>\n";
      return result;
    }
    size_t nameSize = 256;
    std::unique_ptr<char, void (*)(void*)> name(static_cast<char*>(malloc(nameSize)), free);
    tString line;
    for (int i = 1; i < count; ++i) {
      // Ownership leaves the smart pointer for the call and comes back with the returned pointer,
      // because the block may have moved meanwhile.
      name.reset(FormatStackFrame(line, i, symbols.get()[i], name.release(), &nameSize));
      result.Concat(line);
    }
  } catch (...) {
    result = "Exception to Retrieve Stack \n";
  }
  return result;
}

void TerminateAppServer() {
  tString trace = GetStackTraceCpp();
  msprintf("*** Stack Trace \n%s", trace.c_str());
  msprintf("*** End of Stack Trace\n \n");
  abort();
}

// ---- tAutoChar ----

tAutoChar::tAutoChar(unsigned int n, const char* f, int l) : block(nullptr), file(f), line(l), size(n) {
  if (n >= 0x7FFFFFFFu) DoAssert(file, unsigned(line), "tAutoChar::setSize() ERROR - invalid size", 0);
  // The layout is guard, n usable bytes, guard: for n = 10 the block has 18 bytes, with the data
  // at 4 to 13 and the second guard at 14 to 17.
  block = new char[size_t(n) + 8];
  int32_t guard = kGuard;
  std::memcpy(block, &guard, 4);
  std::memcpy(block + 4 + n, &guard, 4);
  block[4] = 0;
}

tAutoChar::~tAutoChar() noexcept(false) {
  if (block == nullptr) return;
  // A second exception leaving a destructor during unwinding would end the process through
  // std::terminate, so damage is not reported on this path.
  if (std::uncaught_exceptions() > 0) {
    // Unwinding already: release when intact, never throw a second time.
    int32_t head, tail;
    std::memcpy(&head, block, 4);
    std::memcpy(&tail, block + 4 + size, 4);
    if (head == kGuard && tail == kGuard) delete[] block;
    block = nullptr;
    return;
  }
  Clear();
}

void tAutoChar::memcpy(const void* src, unsigned int count) {
  if (count > size) DoAssert(file, unsigned(line), "tAutoChar::memcpy() ERROR - INVALID SIZE", 0);
  std::memcpy(block + 4, src, count);
}

void tAutoChar::Clear() {
  if (block == nullptr) return;
  int32_t head, tail;
  std::memcpy(&head, block, 4);
  std::memcpy(&tail, block + 4 + size, 4);
  if (head != kGuard || tail != kGuard) {
    // The damaged block is left unreleased.
    block = nullptr;
    // The pointer was dropped first, so the destructor that runs while this exception unwinds
    // finds null and returns.
    DoAssert(file, unsigned(line), "tAutoChar::CheckBuffer() ERROR - *** BUFFER OVERRUN ***", 0);
  }
  delete[] block;
  block = nullptr;
}

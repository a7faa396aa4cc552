// Allocation entry points, the assertion path and the guarded scratch buffer:
// the floor every other part of the base library stands on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib_base/services.h"

class tString;

// What a heap block is for; accepted by the allocation entry points and
// named by the memory accounting (memhooks.h).
enum eMemTypeList {
  MEMTYPE_UNKNOWN = 0,
  MEMTYPE_OBJECT = 1,
  MEMTYPE_POOLOBJ = 2,
  MEMTYPE_LSTBUFF = 3,
  MEMTYPE_BUFFER = 4,
  MEMTYPE_BINARYREFBUFFER = 5,
  MEMTYPE_STRREF = 6,
  MEMTYPE_CHARPAGE = 7,
  MEMTYPE_VARLISTHASHTAB = 8,
  MEMTYPE_YACC = 9,
  MEMTYPE_OPENSSL = 10,
  MEMTYPE_DBAPI = 11,
  MEMTYPE_LIBXML2 = 12,
  MEMTYPE_LIBCJSON = 13,
};

// Single forwarding calls to the C library, so that any block can be handed
// to free()/realloc() anywhere else. Kind, file and line are ignored.
void* _msmalloc(size_t size, eMemTypeList kind, const char* file, int line);
void* _mscalloc(size_t count, size_t size, eMemTypeList kind, const char* file, int line);
void* _msrealloc(void* block, size_t size, eMemTypeList kind, const char* file, int line);
void _msfree(void* block, eMemTypeList kind, const char* file, int line);

void* msptrlist_malloc(size_t size);
void* msptrlist_realloc(void* block, size_t size);
void msptrlist_free(void* block);
void* msstrref_malloc(size_t size);
void* msstrref_realloc(void* block, size_t size);
void msstrref_free(void* block);
void* msstream_malloc(size_t size);
void* msstream_realloc(void* block, size_t size);
void msstream_free(void* block);

#define msmalloc(size, kind) _msmalloc((size), (kind), __FILE__, __LINE__)
#define mscalloc(count, size, kind) _mscalloc((count), (size), (kind), __FILE__, __LINE__)
#define msrealloc(block, size, kind) _msrealloc((block), (size), (kind), __FILE__, __LINE__)
#define msfree(block, kind) _msfree((block), (kind), __FILE__, __LINE__)

// A broken precondition or an exhausted resource. Always thrown as a pointer;
// the catch site owns it and deletes it.
class tAssertException {
 public:
  tAssertException(const char* file, unsigned int line, const char* message, unsigned char quiet);
  virtual ~tAssertException();
  tAssertException(const tAssertException&) = delete;
  tAssertException& operator=(const tAssertException&) = delete;

  const char* File() const { return file; }
  const char* Message() const { return message; }
  unsigned int Line() const { return line; }
  unsigned char Quiet() const { return quiet; }

  char* file;     // owned copy, or null
  char* message;  // owned copy, or null
  unsigned int line;
  unsigned char quiet;
};

// Throws a new tAssertException built from the arguments; never returns.
[[noreturn]] void DoAssert(const char* file, unsigned int line, const char* message, unsigned char quiet = 0);

// DoAssert with the caller's own source position.
#define MSASSERT(message) DoAssert(__FILE__, __LINE__, (message), 0)

// DoAssert "Memory Allocation Failure ( <bytes> bytes )".
[[noreturn]] void DoAssertAllocation(const char* file, unsigned int line, size_t bytes);

// Throws the code itself (an int); the gzip-family decoders catch it.
[[noreturn]] void throwexit(int code);
// Raises SIGSEGV in the calling process.
void msThrowException();

// The calling thread's stack, one line per frame (this routine's frame left out).
tString GetStackTraceCpp();
// One line of the trace for frame `index` whose symbol text is `text`
// (restored before return) into line; buffer is the demangling buffer
// (malloc'd, *bufferSize bytes), returned possibly moved by the demangler.
char* FormatStackFrame(tString& line, int index, char* text, char* buffer, size_t* bufferSize);
// Terminate handler of every base-library thread: prints the stack and aborts.
[[noreturn]] void TerminateAppServer();

// When set, an assertion also records the stack; nothing in the module sets it.
extern TESSARO_EXPORT unsigned char lGlbHaltStack;

// A heap scratch buffer with a guard word on either side of its usable bytes;
// Clear() (also run on unwinding) reports an overrun through DoAssert.
class tAutoChar {
 public:
  static constexpr int32_t kGuard = 0xFDFD;

  tAutoChar(unsigned int size, const char* file, int line);
  ~tAutoChar() noexcept(false);
  tAutoChar(const tAutoChar&) = delete;
  tAutoChar& operator=(const tAutoChar&) = delete;

  char* Data() const { return block ? block + 4 : nullptr; }
  unsigned int Size() const { return size; }
  // Copies count bytes into the buffer; more than it holds is an assertion.
  void memcpy(const void* src, unsigned int count);
  // Checks both guard words and releases the block.
  void Clear();

  char* block;
  const char* file;
  int line;
  unsigned int size;
};

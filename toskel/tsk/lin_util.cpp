/*
 * Wraps Linux and glibc calls in small functions that mostly stand alone. The state they share is
 * one epoll descriptor for the socket waits, a flag about thread ids and a table of the threads
 * seen. Sockets are passed as a pointer to an int descriptor, semaphores as an untyped pointer to
 * a heap object. Each socket wait goes through waitReady, which hands back a time-out as 0 and a
 * failure as a negative code, and then sorts the ready events into its own result.
 */
#include "tsk/lin_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <netdb.h>
#include <pthread.h>
#include <semaphore.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <csignal>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tsk/util.h"

namespace Tessaro {
namespace tsk_util {

namespace {

// The process-wide readiness epoll, made at load time and closed at exit.
struct EpollM {
  int fd;
  EpollM() : fd(epoll_create(1)) {
    // The socket waits all depend on this descriptor, so the process ends here rather than run
    // without it.
    if (fd < 0) abort();
  }
  ~EpollM() { ::close(fd); }
};
EpollM epollm;

// Relaxed order is enough: the flag stands alone and no other data is published through it.
std::atomic<bool> g_showThreadId{false};

}  // namespace

void* createSemaf() {
  // The semaphore belongs to the caller, who gives it back through destroySemaf.
  sem_t* s = new sem_t;
  sem_init(s, 0, 0);
  return s;
}
// An interrupted wait is not repeated: a signal handler can end it with -1 and errno EINTR, and
// the caller then has not taken the semaphore.
int requestSemaf(void* sem) { return sem_wait(static_cast<sem_t*>(sem)); }
bool tryRequestSemaf(void* sem) { return sem_trywait(static_cast<sem_t*>(sem)) == 0; }
int releaseSemaf(void* sem) { return sem_post(static_cast<sem_t*>(sem)); }
// No thread may still be waiting on the semaphore when it is destroyed.
void destroySemaf(void* sem) {
  if (sem == nullptr) return;
  sem_destroy(static_cast<sem_t*>(sem));
  delete static_cast<sem_t*>(sem);
}

// The leading :: matters: without it the name would resolve to this very function and recurse.
int access(const char* path, int mode) { return ::access(path, mode); }

static bool nameMatches(const char* pattern, const char* name) {
  // "?" stands for exactly one character, so unequal lengths cannot match and the loop need watch
  // only one terminator: "log?.txt" takes "log1.txt" but not "log10.txt".
  if (strlen(pattern) != strlen(name)) return false;
  for (; *pattern != '\0'; ++pattern, ++name) {
    if (*pattern != '?' && *pattern != *name) return false;
  }
  return true;
}

void findFiles(const char* pattern, std::list<std::string>& files) {
  files.clear();
  if (pattern == nullptr) return;
  // dirname and basename may change their argument: give each its own copy.
  std::vector<char> d(pattern, pattern + strlen(pattern) + 1);
  std::vector<char> b(d);
  // "/var/log/app?.log" splits into "/var/log" and "app?.log"; a pattern without a slash gives
  // ".", the current directory.
  std::string dir = dirname(d.data());
  std::string base = basename(b.data());
  DIR* dp = opendir(dir.c_str());
  if (dp == nullptr) return;
  while (dirent* e = readdir(dp)) {
    if (nameMatches(base.c_str(), e->d_name)) files.push_back(e->d_name);
  }
  closedir(dp);
}

std::string get_selfpath() {
  char buf[1024];
  // readlink writes no terminating zero, so the string is built from the returned length; a path
  // beyond 1,023 bytes comes back cut.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string getProgramDirectory() {
  std::string p = get_selfpath();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return p.substr(0, slash);
}

int gotoProgramDirectory() { return chdir(getProgramDirectory().c_str()); }

uint32_t getProcMemSize() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0;
  // Skips the first field, the total size, and reads the second, the resident pages.
  if (fscanf(f, "%*s%ld", &pages) != 1) pages = 0;
  fclose(f);
  // Counts in units of 1,000,000 bytes, rounded down: 5,000 pages of 4,096 bytes are 20,480,000
  // bytes and give 20.
  return static_cast<uint32_t>(static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1000000);
}

uint32_t getHandleCount() { return 0; }

// Claims the name by binding a socket to it: the kernel lets only one socket hold an abstract
// address, so a second process gets EADDRINUSE and false. The name is free again once the
// descriptor is closed, and no file stays behind.
bool setUniqueInstance(const std::string& name, int* error, std::string* errorText) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a zero byte, then the name, cut to the address size.
  size_t len = name.size() + 1;
  // Names that agree in their first 107 bytes therefore count as the same instance.
  if (len > sizeof addr.sun_path) len = sizeof addr.sun_path;
  memcpy(addr.sun_path + 1, name.data(), len - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // The 2 is the size of sun_family. The length must be exact, because trailing zero bytes would
  // belong to an abstract name: "abc" gives len 4 and an address length of 6.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(2 + len)) == 0) {
    return true;  // the socket stays open for the life of the process
  }
  // Saved first, since close may overwrite errno.
  int e = errno;
  if (fd >= 0) ::close(fd);
  if (error != nullptr) *error = e;
  if (errorText != nullptr) {
    char buf[128];
    *errorText = formatSystemError(e, buf, sizeof buf);
  }
  return false;
}

static void vsystemLog(int event, const char* name, const char* format, va_list ap) {
  char msg[256];
  vsnprintf(msg, sizeof msg, format, ap);
  // openlog may keep the name pointer instead of a copy, so the log is closed again before the
  // caller's string can go away.
  openlog(name, LOG_PID, LOG_USER);
  // The finished text goes in through %s, so percent signs in it are not read as a format a second
  // time.
  syslog(LOG_INFO, "evento=%03d mensagem=\"%s\"", event, msg);
  closelog();
}

void systemLog(int event, const char* name, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsystemLog(event, name, format, ap);
  va_end(ap);
}

void systemLog(int event, const std::string& name, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsystemLog(event, name.c_str(), format, ap);
  va_end(ap);
}

void getThisHostName(char* buffer, int length) {
  if (buffer == nullptr || length <= 0) return;
  // The zero fill supplies the terminator: strncpy below adds none when it has to cut the name.
  memset(buffer, 0, static_cast<size_t>(length));
  // gethostbyname is not reentrant; the _r form gives the same answer safely.
  hostent he{};
  hostent* res = nullptr;
  char tmp[2048];
  int herr = 0;
  const char* name = "unknown";
  if (gethostbyname_r("localhost", &he, tmp, sizeof tmp, &res, &herr) == 0 && res != nullptr && res->h_name != nullptr) {
    name = res->h_name;
  }
  strncpy(buffer, name, static_cast<size_t>(length - 1));
}

int getSystemError() { return errno; }

const char* formatSystemError(int error, char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return buffer;
  buffer[0] = '\0';
  // Error 0 leaves an empty text instead of the library's wording for success.
  if (error == 0) return buffer;
  char tmp[512];
  // GNU strerror_r returns the text, which may or may not be in tmp.
  const char* text = strerror_r(error, tmp, sizeof tmp);
  snprintf(buffer, static_cast<int>(size), "%s", text);
  return buffer;
}

int getThisThreadId() {
  static std::mutex m;
  static pthread_t table[64];
  static uint16_t count = 0;
  pthread_t self = pthread_self();
  std::lock_guard<std::mutex> lk(m);
  for (uint16_t i = 0; i < count; ++i) {
    if (pthread_equal(table[i], self)) return i + 1;
  }
  if (count >= 64) return 99;
  // The count is raised before it is returned, so the thread stored at index 0 gets 1, the same
  // number the search finds for it later.
  table[count++] = self;
  return count;
}

bool showThreadId() { return g_showThreadId.load(std::memory_order_relaxed); }
void showThreadId(bool on) { g_showThreadId.store(on, std::memory_order_relaxed); }

struct tm* localtime(const long* time, struct tm* result) {
  time_t t = static_cast<time_t>(*time);
  return localtime_r(&t, result);
}

uint64_t UniqueCounter::getNext() {
  std::lock_guard<std::mutex> lk(mutex_);
  // Gives the value before the step, so the first call returns 0; the mutex keeps two threads from
  // drawing the same number.
  return value_++;
}

uint64_t UniqueCounter::getCurrent() { return getNext(); }

// The buffer must hold 16 bytes; they are raw binary without a terminating zero.
void uuidCreate(char* sixteenBytes) {
  uuid_t u;
  uuid_generate(u);
  memcpy(sixteenBytes, u, 16);
}

std::string uuidCreateAscii() {
  char b[16];
  uuidCreate(b);
  return formatBinToHexString(b, 16);
}

// With SIGPIPE ignored, writing to a connection the peer has closed fails with EPIPE instead of
// ending the process.
void initSocketAPI() { signal(SIGPIPE, SIG_IGN); }

bool makeSocketNonBlocking(void* socket) {
  int fd = *static_cast<int*>(socket);
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Registers the socket in the shared epoll for `events`, waits once and
// removes it again. Returns the ready events (> 0), 0 on time-out, or a
// negative failure code.
static int waitReady(void* socket, uint32_t events, int timeoutMs) {
  int fd = *static_cast<int*>(socket);
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  // Failure codes carry errno below a base, -1000 here and -2000 for the wait: a descriptor that
  // is already registered fails with EEXIST (17) and returns -1017.
  if (epoll_ctl(epollm.fd, EPOLL_CTL_ADD, fd, &ev) != 0) return -errno - 1000;
  epoll_event out{};
  int n = epoll_wait(epollm.fd, &out, 1, timeoutMs < 0 ? -1 : timeoutMs);
  // Kept before the removal below, which may change errno.
  int err = errno;
  // Removed on every outcome, so that the next wait on this descriptor can add it again.
  epoll_ctl(epollm.fd, EPOLL_CTL_DEL, fd, nullptr);
  if (n < 0) return -err - 2000;
  if (n == 0) return 0;
  return static_cast<int>(out.events) | 0x40000000;  // keep it positive even without flags
}

int waitSocketReadyForReading(void* socket, int timeoutMs) {
  int r = waitReady(socket, EPOLLIN, timeoutMs);
  if (r <= 0) return r;
  // epoll reports EPOLLERR and EPOLLHUP unasked, so the wait can end without EPOLLIN.
  return (r & EPOLLIN) ? 1 : -3001;
}

int waitSocketReadyForWriting(void* socket, int timeoutMs) {
  int r = waitReady(socket, EPOLLOUT, timeoutMs);
  if (r <= 0) return r;
  return (r & EPOLLOUT) ? 1 : -4001;
}

int waitSocketReadyForRW(void* socket, int timeoutMs) {
  int r = waitReady(socket, EPOLLIN | EPOLLOUT, timeoutMs);
  if (r <= 0) return r;
  // 1 means readable, 2 writable and 3 both.
  int res = ((r & EPOLLIN) ? 1 : 0) | ((r & EPOLLOUT) ? 2 : 0);
  return res != 0 ? res : -5001;
}

int waitSocketConnectToServer(void* socket, int timeoutMs) {
  int r = waitReady(socket, EPOLLIN | EPOLLOUT, timeoutMs);
  if (r <= 0) return r;
  // Tested before EPOLLOUT because a refused connect makes the socket readable and writable at
  // once. The read fetches the pending error: ECONNREFUSED (111) returns -6111.
  if (r & EPOLLIN) {
    char c;
    if (read(*static_cast<int*>(socket), &c, 1) < 0) return -errno - 6000;
    return -6000;
  }
  if (r & EPOLLOUT) return 1;
  return -5001;
}

int millisleep(int ms) {
  timespec ts{};
  ts.tv_sec = ms / 1000;
  // 1500 ms becomes 1 s and 500,000,000 ns. A negative ms makes nanosleep fail at once, and a
  // signal ends the sleep early with -1.
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return nanosleep(&ts, nullptr);
}

int strCmpNoCase(const char* a, const char* b) { return strcasecmp(a, b); }
int strnCmpNoCase(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

int snprintf(char* buffer, int size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // A negative size counts as 0 and writes nothing. The result is the length of the full text, so
  // a value of size or more means it was cut.
  int n = vsnprintf(buffer, static_cast<size_t>(size < 0 ? 0 : size), format, ap);
  va_end(ap);
  return n;
}

int recursive_mkdir(const char* path) {
  char buf[256];
  ::snprintf(buf, sizeof buf, "%s", path);
  size_t len = strlen(buf);
  // Without the trailing slash the final mkdir makes the last directory itself, and its result is
  // the one returned.
  if (len > 1 && buf[len - 1] == '/') buf[len - 1] = '\0';
  for (char* p = buf + 1; *p != '\0'; ++p) {
    if (*p == '/') {
      *p = '\0';
      // The result is ignored because parents often exist already: "/a/b/c" tries "/a", then
      // "/a/b", before the last call.
      mkdir(buf, 0700);
      *p = '/';
    }
  }
  // An existing directory gives -1 with errno EEXIST, which callers must tell from a real failure.
  return mkdir(buf, 0700);
}

}  // namespace tsk_util
}  // namespace Tessaro

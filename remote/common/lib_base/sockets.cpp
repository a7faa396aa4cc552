/*
 * Wraps one socket descriptor with its address, last error and transfer counters. setup resolves
 * the host and opens the descriptor; after that a client calls Connect, and a server calls Bind,
 * Listen and an accept method. Send and the receive methods first pass EnterTransfer, which claims
 * the socket for one thread and can enforce that sends and receives alternate. The descriptor is
 * held in an atomic that Close and Reset swap for -1. tSocketAPI adds line reading and counters on
 * top of a socket, and small helpers cover ports, host lookups and descriptor sets.
 */
#include "lib_base/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "lib_base/hostutil.h"
#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "lib_base/threads.h"

// Both limits hold -1 until initStruct has run, and WaitFor refuses any handle that is not below
// nMaxFiles, so initStruct has to come before the first wait.
std::atomic<int32_t> nMaxFiles{-1};
std::atomic<int32_t> nFDSize{-1};
unsigned char glbIPV6Default = 0;
int32_t tAutoSetHostEnt::iHostEntUsed = 0;
tCriticalSection tAutoSetHostEnt::crSetHostEnt;
tCriticalSection tSocketPorts::spMutex;

namespace {

// Assertions raised here carry this name and fixed numbers chosen by the callers, not the position
// of the throwing line.
const char kSocketsFile[] = "remote/common/lib_base/sockets";
const char kNoAddress[] = "Address length returned 0 from Socket API";

// A monotonic clock keeps waits correct when the system time is changed while they run.
long long MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool IsInetFamily(int family) { return family == AF_INET || family == AF_INET6; }

// The caller must have checked the family: everything but AF_INET is read as an IPv6 address.
const void* InetAddressOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) return &reinterpret_cast<const sockaddr_in&>(sa).sin_addr;
  return &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
}

// Text of an IPv4 or IPv6 socket address; empty for any other family.
std::string AddressText(const sockaddr_storage& sa) {
  if (!IsInetFamily(sa.ss_family)) return std::string();
  char text[INET6_ADDRSTRLEN + 1] = {0};
  if (msinet_ntop(sa.ss_family, InetAddressOf(sa), text, sizeof text) == nullptr) return std::string();
  return text;
}

}  // namespace

// ---- tSocketBase ----

void tSocketBase::GetSentStat(unsigned int& calls, unsigned int& bytes, unsigned int& largest) {
  calls = nSendCalls;
  bytes = nBytesSent;
  largest = nMaxSent;
}

void tSocketBase::GetRecvStat(unsigned int& calls, unsigned int& bytes, unsigned int& largest) {
  calls = nRecvCalls;
  bytes = nBytesRecv;
  largest = nMaxRecv;
}

// ---- process-wide helpers ----

void tSocket::initStruct() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit rl;
    long long limit = 0;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
      limit = rl.rlim_cur == RLIM_INFINITY ? INT_MAX : static_cast<long long>(rl.rlim_cur);
    if (limit > INT_MAX) limit = INT_MAX;
    // Small limits are raised to 16000, with the matching size 16000 / 8 + 1 = 2001. A limit of
    // 65536 is taken as it is and gives 8193.
    if (limit < 16000) {
      nFDSize.store(2001);
      nMaxFiles.store(16000);
    } else {
      nFDSize.store(static_cast<int32_t>(limit / 8 + 1));
      nMaxFiles.store(static_cast<int32_t>(limit));
    }
  });
}

int tSocket::getFDSize() {
  initStruct();
  return nFDSize.load();
}

void SteSocketIPV6Default(unsigned char on) { glbIPV6Default = on; }
unsigned char GetocketIPV6Default() { return glbIPV6Default; }

// Prints rows of 16 bytes, first in hex, then as characters in brackets. A short last row is
// padded with blanks so that its bracket lines up with the rows above.
void DumpBuffer(const unsigned char* bytes, int length) {
  for (int start = 0; start < length; start += 16) {
    int n = length - start < 16 ? length - start : 16;
    char hex[16 * 3 + 1];
    char chars[17];
    int h = 0;
    for (int i = 0; i < 16; ++i) {
      if (i < n)
        h += snprintf(hex + h, sizeof hex - h, "%02X ", bytes[start + i]);
      else
        h += snprintf(hex + h, sizeof hex - h, "   ");
    }
    for (int i = 0; i < n; ++i) {
      unsigned char c = bytes[start + i];
      // Control characters would break up the log line, so they are shown as an underscore.
      chars[i] = c < 0x20 ? '_' : static_cast<char>(c);
    }
    chars[n] = '\0';
    msprintf("%s%s%s%s\n", hex, "[", chars, "]");
  }
  msprintf("\n");
}

// ---- construction ----

tSocket::tSocket() {
  // No descriptor is opened here; AcceptInto uses this constructor and fills in the handle and the
  // peer address itself.
  memset(&addr, 0, sizeof addr);
  initStruct();
}

tSocket::tSocket(const char* host, unsigned short port, int type) {
  memset(&addr, 0, sizeof addr);
  setup(host, port, type);
}

tSocket::tSocket(unsigned int address, unsigned short port, int type) {
  memset(&addr, 0, sizeof addr);
  char host[32];
  if (address == 0)
    snprintf(host, sizeof host, "%s", glbIPV6Default ? "0::0" : "0.0.0.0");
  else
    snprintf(host, sizeof host, "%d.%d.%d.%d", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
             (address >> 8) & 0xFF, address & 0xFF);
  setup(host, port, type);
}

tSocket::~tSocket() {
  // The handle goes first, so a thread that enters a wait in AcceptWT from now on finds -1 and
  // gives up; the loop below then lets the counted threads leave before the members disappear.
  tSocket::Reset();
  // Let threads inside AcceptWT leave (at most 10 s).
  for (int i = 0; i < 1000; ++i) {
    crSocket.Enter();
    int32_t waiters = nWaiters;
    crSocket.Exit();
    if (waiters <= 0) break;
    Sleep(10);
  }
}

// Puts the object back to its starting state before resolving. On failure the handle is -1 and
// nLastError holds either getaddrinfo's return code or the errno of socket(); callers have to
// check, as nothing is thrown here.
void tSocket::setup(const char* host, unsigned short port, int type) {
  bSync = 0;
  nBusyThread.store(0);
  hSocket.store(-1);
  eSRMode.store(0);
  initStruct();
  nAddrLen = 0;
  nWaiters = 0;
  memset(&addr, 0, sizeof addr);

  if (host == nullptr) {
    SocketEcho("[tSocket] Error in srv setup: trying using lookup 127.0.0.1");
    host = "127.0.0.1";
  }
  // A colon marks an IPv6 literal such as "::1". Everything else, host names included, is looked
  // up as IPv4 only.
  const int family = strchr(host, ':') != nullptr ? AF_INET6 : AF_INET;
  if (bVerbose) Echo("[tSocket] Fam %i Srv %s Port %i Type %i\n", family, host, port, type);

  // Trailing blanks are cut so that a name padded with spaces can still be resolved.
  std::string hostText(host);
  while (!hostText.empty() && hostText.back() == ' ') hostText.pop_back();
  char portText[8];
  snprintf(portText, sizeof portText, "%hu", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = type;
  struct addrinfo* result = nullptr;
  int rc = getaddrinfo(hostText.c_str(), portText, &hints, &result);
  if (rc != 0) {
    SetLastError(rc, "getaddrinfo");
    return;
  }
  // The first result supplies the address that Connect and Bind use later; the loop below only
  // searches for an entry whose socket() call succeeds. The hints fix one family, so address and
  // descriptor agree on it.
  memcpy(&addr, result->ai_addr, result->ai_addrlen);
  nAddrLen = static_cast<int32_t>(result->ai_addrlen);
  nLastError.store(0);
  nType = type;
  int fd = -1;
  for (struct addrinfo* ai = result; ai != nullptr && fd < 0; ai = ai->ai_next)
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  hSocket.store(fd);
  // errno is saved before freeaddrinfo, which might change it.
  SetLastError(fd >= 0 ? 0 : errno, "tSocket setup");
  freeaddrinfo(result);
  if (nLastError.load() != 0) {
    Reset();
    hSocket.store(-1);
  }
}

// ---- echo, errors, simple state ----

void tSocket::SocketEcho(const char* text) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%y%m%d %H:%M:%S", &local);
  std::string line;
  char head[96];
  snprintf(head, sizeof head, "[%s.%d][Thread %u][SOCKET] Mode %i ", stamp, static_cast<int>(tv.tv_usec),
           msGetThreadId(), eSRMode.load());
  line = head;
  line += text != nullptr ? text : "";
  // The text is passed as an argument and not as the format, so percent signs in host names or
  // error texts are printed as they stand.
  msprintf("%s", line.c_str());
}

void tSocket::Echo(const char* fmt, ...) {
  // Longer messages are cut at 1023 characters.
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  SocketEcho(text);
}

int tSocket::Handle() {
  int h = hSocket.load();
  // Values below -1 are folded into -1, which leaves callers a single invalid value to test.
  if (h < -1) {
    hSocket.store(-1);
    h = -1;
  }
  return h;
}

int tSocket::GetLastErrorStr(tString& text) {
  int code = nLastError.load();
  text = GetOSerrnoStr(code);
  return code;
}

void tSocket::SetLastError(int code, const char* where) {
  // The code is stored before the text is built, because GetLastErrorStr reads it back from
  // nLastError. Code 0 clears an earlier error and logs nothing.
  nLastError.store(code);
  if (code != 0 && (bVerbose || bErrorVerbose)) {
    tString text;
    GetLastErrorStr(text);
    Echo("[SetLastError] %s %d (%s) Hnd %i on %s\n", "Error", code, text.c_str(), hSocket.load(),
         where != nullptr ? where : "");
  }
}

int tSocket::IOCtlSocket(long request, unsigned int* argument) {
  if (ioctl(hSocket.load(), static_cast<unsigned long>(request), argument) == 0) return 1;
  if (bVerbose) Echo("[IOCtlSocket] %s %i\n", "Error", errno);
  return 0;
}

int tSocket::SetBlocking(unsigned char blocking) {
  int nonBlocking = blocking ? 0 : 1;
  return ioctl(hSocket.load(), FIONBIO, &nonBlocking);
}

// The sense is the reverse of SetBlocking: the value goes straight to FIONBIO, so 1 makes the
// socket non-blocking and 0 makes it blocking.
int tSocket::SetBlockingMode(int mode) {
  unsigned int value = static_cast<unsigned int>(mode);
  return IOCtlSocket(FIONBIO, &value) ? 0 : nLastError.load();
}

int tSocket::ShutDown(int how) {
  if (bVerbose) Echo("[ShutDown] Hnd %i\n", hSocket.load());
  return shutdown(hSocket.load(), how) == 0 ? 1 : 0;
}

int tSocket::Close() {
  if (bVerbose)
    Echo("[Close] Hnd %i %s %u Max %u IO %u\nBytes Recv %u Max %u IO %u\n", hSocket.load(), "Bytes Sent",
         nBytesSent, nMaxSent, nSendCalls, nBytesRecv, nMaxRecv, nRecvCalls);
  // The exchange lets just one caller take the descriptor. Closing it twice could hit an unrelated
  // file that has been given the same number in between.
  int h = hSocket.exchange(-1);
  if (h == -1) return 0;
  return close(h) == 0 ? 1 : 0;
}

// Unlike Close, success returns 0, and so does a socket that has no descriptor; -1 means that
// close failed.
int tSocket::Reset() {
  if (bVerbose)
    Echo("[Reset] Hnd %i %s %u Max %u IO %u Recv %u Max %u IO %u\n", hSocket.load(), "Sent", nBytesSent, nMaxSent,
         nSendCalls, nBytesRecv, nMaxRecv, nRecvCalls);
  int h = hSocket.exchange(-1);
  if (h == -1) return 0;
  // Linger on with 0 seconds: the close resets the connection.
  struct linger lg;
  lg.l_onoff = 1;
  lg.l_linger = 0;
  setsockopt(h, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // shutdown ends the connection itself, even where another descriptor still refers to the same
  // socket; close alone would only drop this one reference.
  shutdown(h, SHUT_RDWR);
  return close(h);
}

int tSocket::SetSockOpt(int level, int option, const char* value, int length) {
  if (setsockopt(hSocket.load(), level, option, value, static_cast<socklen_t>(length)) == 0) return 1;
  SetLastError(errno, "SetSockOpt()");
  return 0;
}

int tSocket::GetSockOpt(int level, int option, char* value, int* length) {
  // length is read as the room in value and receives the size actually written; with a null length
  // the room is taken as 0.
  socklen_t len = length != nullptr ? static_cast<socklen_t>(*length) : 0;
  if (getsockopt(hSocket.load(), level, option, value, &len) == 0) {
    if (length != nullptr) *length = static_cast<int>(len);
    return 1;
  }
  SetLastError(errno, "GetSockOpt()");
  return 0;
}

// ---- waits ----

int tSocket::PollHandle(short events, long long timeoutMs) {
  // Returns -1 on an error, 0 when the time is up, and otherwise the bit mask of events that poll
  // reported. A negative timeout waits without limit.
  struct pollfd p;
  p.fd = Handle();
  p.events = events;
  p.revents = 0;
  // A signal does not shorten the wait: poll again for the time left.
  const long long deadline = timeoutMs >= 0 ? MonotonicMs() + timeoutMs : -1;
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      long long left = deadline - MonotonicMs();
      // Once the deadline has passed the wait becomes 0, so the descriptor is still looked at one
      // more time.
      wait = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    int rc = poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    return p.revents;
  }
}

int tSocket::WaitFor(short events, long seconds, long microseconds, const char* where) {
  int h = Handle();
  // A missing or out-of-range handle counts as not ready, and no error is recorded for it.
  if (h < 0 || h >= nMaxFiles.load()) return 0;
  // poll works in milliseconds, so smaller parts are dropped: 1500 microseconds wait 1 ms, and 999
  // only test the current state. A negative total waits without limit.
  long long ms = static_cast<long long>(seconds) * 1000 + microseconds / 1000;
  int rc = PollHandle(events, ms < 0 ? -1 : ms);
  if (rc < 0) {
    SetLastError(errno, where);
    return 0;
  }
  // poll also reports errors and hang-ups that were not asked for; alone they do not count as
  // ready.
  return (rc & events) != 0 ? 1 : 0;
}

int tSocket::WaitForReceive(long seconds, long microseconds) {
  if (bVerbose) Echo("[WaitForReceive] Hnd %i %s %i\n", hSocket.load(), "Seconds", static_cast<int>(seconds));
  return WaitFor(POLLIN, seconds, microseconds, "WaitForReceive()");
}

int tSocket::WaitForSend(long seconds, long microseconds) {
  return WaitFor(POLLOUT, seconds, microseconds, "WaitForSend()");
}

// ---- connecting ----

bool tSocket::CheckAddress(unsigned int line) {
  // The assertion is raised and caught on the spot, so it reaches the log when the debugging
  // switch is on while the caller only sees false. The error code is cleared, so this failure
  // leaves 0 in nLastError.
  try {
    if (nAddrLen == 0) DoAssert(kSocketsFile, line, kNoAddress, 0);
  } catch (tAssertException* e) {
    delete e;
    nLastError.store(0);
    return false;
  }
  return true;
}

int tSocket::Connect() {
  if (bVerbose) Echo("[Connect] Hnd %i\n", hSocket.load());
  if (!CheckAddress(603)) return 0;
  int h = hSocket.load();
  if (connect(h, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(nAddrLen)) != 0) {
    int err = errno;
    if (err == EINTR) {
      // The connection goes on in the background: wait for its outcome.
      PollHandle(POLLOUT, -1);
      socklen_t len = sizeof err;
      if (getsockopt(h, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    // After an interrupted call, err holds the final outcome from SO_ERROR, and 0 means that the
    // connection was made after all.
    if (err != 0) {
      SetLastError(err, "Connect()");
      return 0;
    }
  }
  SetBlockingMode(0);
  return 1;
}

int tSocket::Connect(int seconds) {
  if (bVerbose) Echo("[Connect] Hnd %i TimeOut %i\n", hSocket.load(), seconds);
  if (seconds == 0) return Connect();
  // Non-blocking mode makes connect return at once, which leaves the time limit to WaitForSend.
  // Blocking mode is restored only on success; zero seconds uses the plain Connect above.
  SetBlockingMode(1);
  if (!CheckAddress(660)) return 0;
  int h = hSocket.load();
  if (connect(h, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(nAddrLen)) != 0 && errno != EAGAIN &&
      errno != EINPROGRESS && errno != EINTR) {
    SetLastError(errno, "Connect()");
    return 0;
  }
  int writable = WaitForSend(seconds, 0);
  // Writable only says the attempt ended: the pending error tells how.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(h, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  // The pending error is tested before the timeout, so a refused connection is reported with its
  // real cause even when the wait did not count as ready.
  if (err != 0) {
    SetLastError(err, "Connect()");
    return 0;
  }
  if (!writable) {
    SetLastError(ETIMEDOUT, "Connect()");
    return 0;
  }
  SetBlockingMode(0);
  return 1;
}

// Tests in three steps: a poll with no waiting time, a one-byte peek and, for telnet, a short
// probe that is really sent to the peer. The result is 1 when none of them shows a broken
// connection.
int tSocket::IsConnected(unsigned char telnet) {
  if (bVerbose) Echo("[IsConnected] Hnd %i %s %s\n", hSocket.load(), "Test", telnet ? "TELNET" : "GENSOCKET");
  int h = Handle();
  if (h == -1) {
    if (bVerbose) Echo("[IsConnected] %s\n", "INVALID SOCKET Handler");
    return 0;
  }
  struct pollfd p;
  p.fd = h;
  // Even with no events requested, poll reports errors, hang-ups and invalid descriptors, so any
  // positive result below means failure.
  p.events = 0;
  p.revents = 0;
  int rc = poll(&p, 1, 0);
  if (rc == -1) {
    SetLastError(errno, "IsConnected()");
    return 0;
  }
  if (rc > 0) return 0;  // error, hang-up or invalid descriptor

  char byte;
  // The peek leaves the byte in the queue for the next receive, and MSG_DONTWAIT keeps the test
  // from blocking on a quiet connection.
  ssize_t peek = recv(h, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Saved now because the telnet probe may change errno before the switch below looks at it.
  int e = errno;
  auto telnetFailure = [this]() {
    SetLastError(errno, "ISConnected - telnet");
    if (bVerbose) Echo("[IsConnected] %s %i\n", "Telnet Socket Test Error", GetLastError());
    return 0;
  };
  static const unsigned char kAreYouThere[2] = {0xFF, 0xF6};
  // A result of 0, meaning that the peer has finished sending, still counts as connected; the recv
  // in ReceiveCommon then returns that 0 to its caller.
  if (peek >= 0) {
    if (telnet && send(h, kAreYouThere, 2, MSG_NOSIGNAL) < 1) return telnetFailure();
    // The test has a side effect: it puts the socket into blocking mode, so the recv that follows
    // in ReceiveCommon blocks unless its flags say otherwise.
    SetBlockingMode(0);
    return 1;
  }
  if (telnet && send(h, kAreYouThere, 2, MSG_NOSIGNAL) < 1) return telnetFailure();
  switch (e) {
    case EINTR:
    // EAGAIN is the usual answer of a healthy connection that has no data waiting.
    case EAGAIN:
    case EINPROGRESS:
      SetBlockingMode(0);
      return 1;
    case ECONNRESET:
      SetBlockingMode(0);
      SetLastError(104, "IsConnected - Step(2)");
      return 0;
    case ENETDOWN:
    case ENETRESET:
    case ESHUTDOWN:
    case ETIMEDOUT:
      SetLastError(e, "IsConnected - Step(3)");
      return 0;
    case EFAULT:
    case EINVAL:
    case ENOTSOCK:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case EISCONN:
      SetLastError(e, "IsConnected - Step(4)");
      return 0;
    default:
      SetBlockingMode(0);
      if (bVerbose) Echo("[IsConnected] %s %i\n", "Step(9) Error", static_cast<int>(peek));
      SetLastError(e, "IsConnected - Step(9)");
      return 0;
  }
}

// ---- transfers ----

void tSocket::EnterTransfer(bool send, bool prot) {
  // Zero means that the socket is free. The exchange stores this thread's number only if nobody is
  // inside; otherwise busy receives the holder's number for the message. A nested call from the
  // same thread is refused as well. After a successful claim the caller must store 0 again on each
  // way out.
  const unsigned int me = msGetThreadId();
  unsigned int busy = 0;
  if (!nBusyThread.compare_exchange_strong(busy, me)) {
    char text[160];
    snprintf(text, sizeof text, "%s%u already running at thread %u in mode %d",
             send ? "tSocket::Send at Thread " : "tSocket::Receive at Thread ", me, busy, eSRMode.load());
    // The claim is left alone here, since it belongs to the transfer that is still running.
    DoAssert(kSocketsFile, send ? 1333 : prot ? 1942 : 1789, text, 0);
  }
  if (!bSync) return;
  // Send stores 1 while running and 2 afterwards; a receive stores 3 and then 4. Modes 5 and 6
  // permit repeating a receive or a send. With bSync set, a send may start from 0, 4 or 6 and a
  // receive from 0, 2 or 5, so two sends in a row fail because the second one meets mode 2.
  const int mode = eSRMode.load();
  const char* error = nullptr;
  unsigned int line = 0;
  if (send) {
    switch (mode) {
      case 0: case 4: case 6: break;
      case 1: error = "Socket still in send ? Sync Error"; line = 1346; break;
      case 2: error = "Send without receive ? Sync Error"; line = 1349; break;
      case 3: error = "Socket still in receive ? Sync Error"; line = 1352; break;
      case 5: error = "Invalid Send on ReceiveAgain"; line = 1358; break;
      default: error = "Unexpected SRMode in Send"; line = 1363; break;
    }
  } else {
    switch (mode) {
      case 0: case 2: case 5: break;
      case 1: error = "Socket still in send ? Sync Error"; line = prot ? 1955 : 1802; break;
      case 3: error = "Socket still in receive ? Sync Error"; line = prot ? 1963 : 1810; break;
      case 4: error = "Receive without send ? Sync Error"; line = prot ? 1967 : 1814; break;
      case 6: error = "Invalid Receive on SendAgain"; line = prot ? 1972 : 1819; break;
      default: error = "Unexpected SRMode in Receive"; line = prot ? 1975 : 1822; break;
    }
  }
  if (error != nullptr) {
    nBusyThread.store(0);  // the socket stays usable after the assertion
    DoAssert(kSocketsFile, line, error, 0);
  }
}

// Makes one send call, repeated only when a signal interrupts it, and returns its result: possibly
// fewer bytes than length, or -1 with the error recorded.
int tSocket::Send(void* data, unsigned int length, int flags) {
  EnterTransfer(true, false);
  eSRMode.store(1);
  const int h = hSocket.load();
  if (bVerbose) Echo("[Send] Hnd %i %s %i %s %i\n", h, "Size", static_cast<int>(length), "Flags", flags);
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would end the process by default.
    sent = send(h, data, length, flags | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent > 0) {
    unsigned int n = static_cast<unsigned int>(sent);
    ++nSendCalls;
    nBytesSent += n;
    if (n > nMaxSent) nMaxSent = n;
    if (bDumpVerbose) DumpBuffer(static_cast<const unsigned char*>(data), static_cast<int>(n));
  } else {
    SetLastError(errno, "Send()");
  }
  // The mode is set before the claim is released, so the next thread to enter sees a finished
  // send. A failed send ends in mode 2 too.
  eSRMode.store(2);
  nBusyThread.store(0);
  return static_cast<int>(sent);
}

// Waits if a time was given, checks the connection and then makes one successful recv at most.
// Returns the byte count, 0 for a timeout, a lost connection or an orderly close, and -1 for an
// error. prot adds the microseconds to the wait and selects its own assertion numbers.
int tSocket::ReceiveCommon(void* buffer, unsigned int size, int flags, long seconds, long microseconds, bool prot) {
  EnterTransfer(false, prot);
  eSRMode.store(3);
  const bool wait = prot ? (seconds > 0 || microseconds > 0) : seconds > 0;
  if (wait && !WaitForReceive(seconds, prot ? microseconds : 0)) {
    // Nothing was read, so mode 5 is requested: from it EnterTransfer admits another receive
    // without a send in between.
    ResetMode(5);
    nBusyThread.store(0);
    return 0;
  }
  ssize_t got;
  for (;;) {
    // The check stands inside the loop, so it is repeated after a signal has interrupted recv.
    if (!IsConnected(0)) {
      nBusyThread.store(0);
      eSRMode.store(4);
      return 0;
    }
    errno = 0;
    if (bVerbose) {
      if (prot)
        Echo("[Receive] Hnd %i wait for %i bytes - Flags %i TMO %i\n", hSocket.load(), static_cast<int>(size), flags,
             static_cast<int>(seconds));
      else
        Echo("[Receive] Hnd %i %s %i bytes - %s %i TMO %i\n", hSocket.load(), "wait for", static_cast<int>(size),
             "Flags", flags, static_cast<int>(seconds));
    }
    got = recv(hSocket.load(), buffer, size, flags);
    if (got > 0) break;
    if (got < 0 && errno == EINTR) continue;
    // 0 after an orderly close: errno was cleared, so no error is recorded.
    SetLastError(errno, "Receive()");
    if (bVerbose) Echo("[Receive] Hnd %i %s %i Bytes\n", hSocket.load(), "Received", static_cast<int>(got));
    eSRMode.store(4);
    nBusyThread.store(0);
    return static_cast<int>(got);
  }
  if (bVerbose) Echo("[Receive] Hnd %i %s %i Bytes\n", hSocket.load(), "Received", static_cast<int>(got));
  unsigned int n = static_cast<unsigned int>(got);
  ++nRecvCalls;
  nBytesRecv += n;
  if (n > nMaxRecv) nMaxRecv = n;
  if (bDumpVerbose) DumpBuffer(static_cast<const unsigned char*>(buffer), static_cast<int>(n));
  eSRMode.store(4);
  nBusyThread.store(0);
  return static_cast<int>(got);
}

int tSocket::Receive(void* buffer, unsigned int size, int flags, int seconds) {
  return ReceiveCommon(buffer, size, flags, seconds, 0, false);
}

int tSocket::ReceiveProt(void* buffer, unsigned int size, int flags, int seconds, long microseconds) {
  return ReceiveCommon(buffer, size, flags, seconds, microseconds, true);
}

int tSocket::ReceiveDataBlock(char* buffer, int length, int seconds) {
  if (length <= 0) return 0;
  // Clearing first means that the part behind a short result reads as zeros.
  memset(buffer, 0, static_cast<size_t>(length));
  int got = 0;
  // One receive may deliver only part of the block, so the loop asks for the rest. The time limit
  // applies to each piece, not to the whole block. With bSync set, a second piece would be
  // refused, because the first receive leaves mode 4.
  while (got < length) {
    int n = Receive(buffer + got, static_cast<unsigned int>(length - got), 0, seconds);
    if (n < 1) break;
    got += n;
  }
  return got;
}

int tSocket::ReceiveLine(char* buffer, int size, int seconds) {
  if (size <= 0) return 0;
  memset(buffer, 0, static_cast<size_t>(size));
  // One byte is kept back so that the cleared buffer always ends in a zero.
  int room = size - 1;
  int count = 0;
  if (bVerbose) Echo("[ReceiveLine] Hnd %i MaxLen %i TimeOut %i\n", hSocket.load(), room, seconds);
  while (room > 0) {
    // Reading byte by byte ensures that nothing behind the line end is taken from the socket. A
    // timeout or a closed connection returns the characters collected so far.
    if (Receive(buffer + count, 1, 0, seconds) < 1) return count;
    const char c = buffer[count];
    if (c == '\r') {
      // The byte after a carriage return needs a place that keeps the line
      // terminated; without one the line ends here.
      if (room < 2 || Receive(buffer + count + 1, 1, 0, 0) < 1) return count + 1;
      // Both bytes are stored: "AB\r\n" returns 4. If the second byte is not a line feed, the pair
      // stays in the text and reading goes on.
      count += 2;
      room -= 2;
      if (buffer[count - 1] == '\n') return count;
      continue;
    }
    if (c == '\n') return count + 2;
    ++count;
    --room;
  }
  return count;
}

int tSocket::SendTo(sockaddr_in* to, void* data, unsigned int length) {
  // The length 16 is that of an IPv4 sockaddr_in, so both datagram calls handle IPv4 only. They
  // bypass EnterTransfer and the transfer counters.
  ssize_t rc = sendto(hSocket.load(), data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(to), 16);
  if (rc < 1) SetLastError(errno, "SendTo()");
  return static_cast<int>(rc);
}

int tSocket::ReceiveFrom(sockaddr_in* from, void* buffer, unsigned int size) {
  socklen_t len = 16;
  ssize_t rc = recvfrom(hSocket.load(), buffer, size, 0, reinterpret_cast<sockaddr*>(from), &len);
  if (rc < 1) SetLastError(errno, "ReceiveFrom()");
  return static_cast<int>(rc);
}

// ---- server side ----

int tSocket::Bind() {
  if (bVerbose) Echo("[Bind] Hnd %i\n", hSocket.load());
  if (!CheckAddress(741)) return 0;
  if (bind(hSocket.load(), reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(nAddrLen)) != 0) {
    SetLastError(errno, "Bind()");
    return 0;
  }
  if (GetPort() != 0) return 1;
  // The system chose the port: read it back so that GetPort tells it.
  socklen_t len = sizeof addr;
  if (getsockname(hSocket.load(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    SetLastError(errno, "Bind() - getsockname");
    return 0;
  }
  return 1;
}

int tSocket::Listen(unsigned int backlog) {
  if (bVerbose) Echo("[Listen] Hnd %i MaxQueue %i\n", hSocket.load(), static_cast<int>(backlog));
  // Type 1 is SOCK_STREAM on Linux. Other types have no connection queue, so for them the call
  // succeeds without doing anything.
  if (nType != 1) return 1;
  if (listen(hSocket.load(), static_cast<int>(backlog)) != 0) {
    SetLastError(errno, "Listen()");
    return 0;
  }
  return 1;
}

tSocket* tSocket::AcceptInto(const char* where) {
  // The new object exists before the accept so that the peer address can be written straight into
  // it; each failing path deletes it. On success the caller owns the result.
  tSocket* accepted = new tSocket();
  if (nType != 1) {
    delete accepted;
    return nullptr;
  }
  socklen_t len = sizeof accepted->addr;
  int fd;
  do {
    fd = accept4(hSocket.load(), reinterpret_cast<sockaddr*>(&accepted->addr), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Only a failure is recorded as an error.
  SetLastError(fd >= 0 ? 0 : errno, where);
  // The error was recorded before this delete, because the destructor makes system calls that may
  // overwrite errno.
  if (fd < 0) {
    delete accepted;
    return nullptr;
  }
  accepted->hSocket.store(fd);
  accepted->nAddrLen = static_cast<int32_t>(len);
  return accepted;
}

tSocketBase* tSocket::Accept() {
  if (bVerbose) Echo("[Accept] Hnd %i\n", hSocket.load());
  return AcceptInto("Accept()");
}

// Returns null for a timeout, for an error and when accepting has been stopped. The count in
// nWaiters keeps the destructor waiting while a thread is in here.
tSocketBase* tSocket::AcceptWT(int seconds) {
  crSocket.Enter();
  ++nWaiters;
  crSocket.Exit();
  // A local object lowers the count on every way out, including an exception.
  struct Leave {
    tSocket* self;
    ~Leave() {
      self->crSocket.Enter();
      --self->nWaiters;
      self->crSocket.Exit();
    }
  } leave{this};
  if (bVerbose) Echo("[AcceptWT] Hnd %i TimeOut %i\n", hSocket.load(), seconds);
  if (seconds != 0) {
    if (!WaitForReceive(seconds, 0)) return nullptr;
    // A client may vanish between the wait and the accept; in blocking mode accept4 would then
    // hang until the next client arrives.
    SetBlockingMode(1);
  } else {
    SetBlockingMode(0);
  }
  tSocket* accepted = AcceptInto("AcceptWT()");
  if (accepted == nullptr) return nullptr;
  accepted->SetBlockingMode(0);
  // Tested after the accept, so a connection that arrives while the server is stopping is reset
  // and not handed out.
  if (bStopAccept != 0) {
    delete accepted;
    return nullptr;
  }
  return accepted;
}

// Overwrites addr with the local end of the socket, so GetPort and GetIPStr describe that end from
// then on.
int tSocket::GetName() {
  socklen_t len = sizeof addr;
  if (getsockname(hSocket.load(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    SetLastError(errno, "GetName()");
    return 0;
  }
  return 1;
}

// ---- addresses ----

unsigned short tSocket::GetPort() {
  // Ports are stored in network byte order. An address that was never filled in gives 0, which
  // Bind also reads as a port still to be chosen by the system.
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  return 0;
}

void tSocket::GetIPStr(tString& text) {
  std::string s = AddressText(addr);
  // An IPv4-mapped IPv6 address reads as plain IPv4.
  if (s.compare(0, 7, "::ffff:") == 0 && std::count(s.begin(), s.end(), '.') == 3) s.erase(0, 7);
  text = s.c_str();
}

void tSocket::GetIPStrLocal(tString& text) {
  if (!IsInetFamily(addr.ss_family)) {
    text = "";
    return;
  }
  // A separate variable receives the local address, which leaves the peer address in addr
  // unchanged, unlike GetName.
  sockaddr_storage local;
  memset(&local, 0, sizeof local);
  socklen_t len = sizeof local;
  if (getsockname(hSocket.load(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    text = "0.0.0.0";
    return;
  }
  text = AddressText(local).c_str();
}

int tSocket::GetAddressFromName(const char* name, tString& text) {
  if (name == nullptr) return 0;
  const char* at = strrchr(name, '@');
  // Only the part behind the last "@" is looked up, so "user@host" resolves "host"; a name that
  // merely starts with "@" is used whole.
  const char* host = at != nullptr && at != name ? at + 1 : name;
  {
    tAutoSetHostEnt guard;
    msgethostipv4byname(host, text);
  }
  return text.IsEmpty() ? 0 : 1;
}

int tSocket::GetHostAddress(tString& text) {
  char name[1024];
  if (gethostname(name, sizeof name) != 0) return 0;
  // gethostname need not terminate a name that it had to cut, so the last byte is set here.
  name[sizeof name - 1] = '\0';
  if (!GetAddressFromName(name, text)) return 0;
  if (bVerbose) Echo("[GetHostAddress] Hnd %i %s %s\n", hSocket.load(), "Return", text.c_str());
  return 1;
}

void tSocket::SetIpAddress(const char* address, unsigned int port) {
  if (address == nullptr) return;
  std::string text(address);
  // "a.b.c.d:8080" carries its own port.
  size_t colon = text.find(':', 1);
  if (text.find('.', 1) != std::string::npos && colon != std::string::npos) {
    port = static_cast<unsigned int>(strtol(text.c_str() + colon + 1, nullptr, 10));
    text.erase(colon);
  }
  char portText[8];
  snprintf(portText, sizeof portText, "%hu", static_cast<unsigned short>(port));
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // With these flags only numeric addresses are accepted and no name lookup takes place. A text
  // that cannot be parsed leaves addr as it was.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(text.c_str(), portText, &hints, &result) != 0) return;
  memcpy(&addr, result->ai_addr, result->ai_addrlen);
  freeaddrinfo(result);
}

// ---- tSocketAPI ----

tSocketAPI::~tSocketAPI() {
  // The socket is released only when bDelSock marks it as owned by this object; otherwise its
  // creator must delete it.
  if (bDelSock && pSock != nullptr) delete pSock;
}

// Shared by the three line readers: read stores one byte and is told whether it starts a step
// (true) or follows a carriage return (false). Only CR LF ends a line here; a line feed alone is
// stored like any other character. So "AB\r\n" returns 4, and a failed read returns what was
// collected.
template <typename ReadFn>
int tSocketAPI::ReadLine(char* buffer, int size, ReadFn read, int limit) {
  if (size <= 0) return 0;
  memset(buffer, 0, static_cast<size_t>(size));
  int room = size - 1;
  int count = 0;
  while (room > 0) {
    if (read(buffer + count, true) < 1) return count;
    // With a limit set, a line that reaches it without ending is dropped and reported as 0, the
    // same value as for no data.
    if (limit > 0 && count == limit) return 0;
    if (buffer[count] == '\r') {
      // The pair needs two places; with only one left, or no second byte, the line ends with the
      // carriage return.
      if (room < 2 || read(buffer + count + 1, false) < 1) return count + 1;
      count += 2;
      room -= 2;
      if (buffer[count - 1] == '\n') return count;
      continue;
    }
    ++count;
    --room;
  }
  return count;
}

int tSocketAPI::ReceiveLine(char* buffer, int size, int seconds) {
  return ReadLine(
      buffer, size, [&](char* at, bool first) { return Receive(at, 1, 0, first ? seconds : 0); }, 0);
}

// Same as ReceiveLine, but a line that goes on past 10239 characters returns 0.
int tSocketAPI::ReceiveLineFTP(char* buffer, int size, int seconds) {
  return ReadLine(
      buffer, size, [&](char* at, bool first) { return Receive(at, 1, 0, first ? seconds : 0); }, 10239);
}

int tSocketAPI::ReceiveLineProt(char* buffer, int size, int milliseconds) {
  int seconds;
  long micro;
  // Splits the time into whole seconds and the remaining microseconds: 2500 becomes 2 and 500000,
  // while 999 becomes 0 and 999000.
  if (milliseconds < 1000) {
    seconds = 0;
    micro = static_cast<long>(milliseconds) * 1000;
  } else {
    seconds = static_cast<int>(static_cast<float>(milliseconds) / 1000.0f);
    micro = static_cast<long>(milliseconds % 1000) * 1000;
  }
  return ReadLine(
      buffer, size, [&](char* at, bool first) { return ReceiveProt(at, 1, 0, first ? seconds : 0, first ? micro : 0); },
      0);
}

namespace {
// Reads a counter through a pointer to member, so that the null test for a missing socket is
// written once for all six getters.
template <typename Field>
unsigned int FieldOf(tSocketBase* sock, Field field) {
  return sock != nullptr ? sock->*field : 0;
}
}  // namespace

unsigned int tSocketAPI::GetBytesSend() { return FieldOf(pSock, &tSocketBase::nBytesSent); }
unsigned int tSocketAPI::GetBytesRecv() { return FieldOf(pSock, &tSocketBase::nBytesRecv); }
unsigned int tSocketAPI::GetMaxBytesSend() { return FieldOf(pSock, &tSocketBase::nMaxSent); }
unsigned int tSocketAPI::GetMaxBytesRecv() { return FieldOf(pSock, &tSocketBase::nMaxRecv); }
unsigned int tSocketAPI::GetIOSend() { return FieldOf(pSock, &tSocketBase::nSendCalls); }
unsigned int tSocketAPI::GetIORecv() { return FieldOf(pSock, &tSocketBase::nRecvCalls); }

// ---- host database guard, ports, descriptor sets ----

tAutoSetHostEnt::tAutoSetHostEnt() {
  crSetHostEnt.Enter();
  // Guards may nest or overlap across threads: only the first opens the host database and only the
  // last closes it, with the count changed under the lock.
  if (iHostEntUsed++ == 0) sethostent(1);
  crSetHostEnt.Exit();
}

tAutoSetHostEnt::~tAutoSetHostEnt() {
  crSetHostEnt.Enter();
  if (--iHostEntUsed == 0) endhostent();
  crSetHostEnt.Exit();
}

tSocketPorts* tSocketPorts::instance() {
  static tSocketPorts* ports = nullptr;
  // The lock makes sure that two first callers do not both create the object. It does not cover
  // the later setPort and getPort calls.
  tCriticalSectionLock guard(spMutex);
  if (ports == nullptr) ports = new tSocketPorts();
  return ports;
}

void tSocketPorts::setPort(PortType kind, int32_t port, unsigned char flagA, unsigned char flagB) {
  // Kinds 1 to 4 map to the array places 0 to 3; any other kind is ignored. The second flag is
  // kept for ptKind1 only, and getPort reports it as 0 for the others.
  if (kind < 1 || kind > 4) return;
  nPort[kind - 1] = port;
  bFlagA[kind - 1] = flagA;
  if (kind == ptKind1) bFlagB1 = flagB;
}

int32_t tSocketPorts::getPort(PortType kind, unsigned char& flagA, unsigned char& flagB) {
  if (kind < 1 || kind > 4) {
    flagA = flagB = 0;
    return -1;
  }
  flagA = bFlagA[kind - 1];
  flagB = kind == ptKind1 ? bFlagB1 : 0;
  return nPort[kind - 1];
}

int Set_Fd_Zero(fd_set* set) {
  // 128 bytes are the 1024 bits of a whole set.
  memset(set, 0, 128);
  return 0;
}

void Set_Fd_Sock(tSocketAPI* socket, fd_set* set) {
  int h = socket->Handle();
  // A set holds 1024 descriptors; a higher one cannot be marked in it.
  if (h < 0 || h >= 1024) return;
  uint64_t* words = reinterpret_cast<uint64_t*>(set);
  // Each word holds 64 descriptors: handle 70 sets bit 6 of word 1.
  words[h / 64] |= uint64_t{1} << (h % 64);
}

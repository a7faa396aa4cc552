#include "tsk/lnx_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tsk/client_connections.h"
#include "tsk/context.h"
#include "tsk/core_diag.h"
#include "tsk/lnx_engine.h"

namespace Tessaro {

// ---------------------------------------------------------- address families

int IPV_familyServer = AF_INET;
int IPV_familyClient = AF_INET;

namespace {
// What a side says of its choice; either is null where a side does not take
// AF_UNSPEC.
struct FamilyTexts {
  const char* v6;
  const char* either;
  const char* error;
};

// A family the side takes is kept; any other leaves IPv4, with an error.
bool setFamily(int& kept, int family, const FamilyTexts& texts) {
  if (family == AF_INET || family == AF_INET6 || (family == AF_UNSPEC && texts.either != nullptr)) {
    kept = family;
    if (family == AF_INET6) printf("%s", texts.v6);
    if (family == AF_UNSPEC) printf("%s", texts.either);
    return true;
  }
  kept = AF_INET;
  fprintf(stderr, "%s", texts.error);
  return false;
}
}  // namespace

bool SocketSetFamilyServer(int family) {
  return setFamily(IPV_familyServer, family, {"Server IPv6 Family \n", nullptr, "Server IPv Family error\n"});
}

bool SocketSetFamilyClient(int family) {
  return setFamily(IPV_familyClient, family,
                   {"Client IPv6 Family \n", "Client IPv 4 or 6 Family \n", "IPv Family error\n"});
}

namespace {
int familyFromEnvironment(const char* name) {
  const char* v = getenv(name);
  if (v == nullptr) return AF_INET;
  if (strcmp(v, "6") == 0) return AF_INET6;
  if (strcmp(v, "A") == 0) return AF_UNSPEC;
  return AF_INET;
}
}  // namespace

void SocketFamiliesFromEnvironment() {
  SocketSetFamilyServer(familyFromEnvironment("IPV_FAMILY_SERVER"));
  SocketSetFamilyClient(familyFromEnvironment("IPV_FAMILY_CLIENT"));
}

namespace {
// The families are chosen when the module is loaded.
struct FamiliesAtLoad {
  FamiliesAtLoad() { SocketFamiliesFromEnvironment(); }
} g_familiesAtLoad;
}  // namespace

bool SocketFamilyBind(sockaddr_in6* address, unsigned& length, const char* ip, int port, int& error) {
  memset(address, 0, sizeof *address);
  const bool v6 = IPV_familyServer == AF_INET6;
  length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  address->sin6_family = static_cast<sa_family_t>(IPV_familyServer);
  address->sin6_port = htons(static_cast<uint16_t>(port));
  if (ip == nullptr || *ip == 0) {
    if (v6) address->sin6_addr = in6addr_any;
    else reinterpret_cast<sockaddr_in*>(address)->sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  errno = 0;
  if (v6) {
    const int r = inet_pton(AF_INET6, ip, &address->sin6_addr);
    if (r == 1) return true;
    error = errno != 0 ? errno : -7;
    TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__,
                 "inet_pton ip: " << ip << " ret: " << r << " errno: " << errno << " result: " << error);
    return false;
  }
  const in_addr_t a = inet_addr(ip);
  if (a != INADDR_NONE) {
    reinterpret_cast<sockaddr_in*>(address)->sin_addr.s_addr = a;
    return true;
  }
  error = errno != 0 ? errno : -7;
  TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__, "inet_addr ip: " << ip << " result: " << error);
  return false;
}

unsigned SocketFamilyAddrIn(const sockaddr* address, unsigned length, sockaddr* out, unsigned& outLength) {
  memcpy(out, address, length);
  outLength = length;
  return length;
}

void SocketFamilyPrint_address(const sockaddr* address, unsigned) {
  char text[INET6_ADDRSTRLEN];
  if (address->sa_family == AF_INET6) {
    if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text))
      TSK_CORE_LOG(core_diag::LV_N, "TCT", __LINE__, "IPv6 Address: " << text);
    else TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__, "inet_ntop failed");
  } else if (address->sa_family == AF_INET) {
    if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text))
      TSK_CORE_LOG(core_diag::LV_N, "TCT", __LINE__, "IPv4 Address: " << text);
    else TSK_CORE_LOG(core_diag::LV_E, "TCT", __LINE__, "inet_ntop failed");
  }
}

// ------------------------------------------------------------ socket helpers

namespace {
void closeSocket(int& s) {
  shutdown(s, SHUT_RDWR);
  close(s);
  s = -1;
}
}  // namespace

int BindSocket(int& s, int& error, sockaddr_in6* address, unsigned length) {
  if (bind(s, reinterpret_cast<sockaddr*>(address), length) == 0) return 0;
  error = errno;
  TSK_CORE_LOG(core_diag::LV_E, "ENG", 2570, "BindSocket skt: " << s << " errno: " << error);
  closeSocket(s);
  return error;
}

int NonBlockSocket(int& s, int& error) {
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0) return 0;
  error = errno;
  closeSocket(s);
  return error;
}

int ReuseSocket(int& s, int& error) {
  const int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) return 0;
  error = errno;
  closeSocket(s);
  return error;
}

int CreateBindSocket(unsigned port, int& error, sockaddr_in6& address, unsigned& length, bool bindIt,
                     const char* host, int& family) {
  error = 0;
  length = sizeof(sockaddr_in6);
  memset(&address, 0, sizeof address);
  const std::string service = std::to_string(port);
  if (family != AF_INET && family != AF_INET6) family = IPV_familyClient;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = family == AF_INET ? (AI_V4MAPPED | AI_ALL | (bindIt ? AI_PASSIVE : 0))
                                     : (AI_PASSIVE | AI_CANONNAME | AI_ALL);
  if (host == nullptr) host = family == AF_INET ? "0.0.0.0" : "::";
  addrinfo* list = nullptr;
  if (getaddrinfo(host, service.c_str(), &hints, &list) != 0) {
    error = errno;
    return -1;
  }
  if (family == AF_UNSPEC) {
    family = AF_INET;
    for (addrinfo* a = list; a; a = a->ai_next)
      if (a->ai_family == AF_INET6) family = AF_INET6;
  }
  int s = -1;
  for (addrinfo* a = list; a && s < 0; a = a->ai_next) {
    if (a->ai_family != family) continue;
    s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s < 0) {
      error = errno;
      continue;
    }
    SocketFamilyAddrIn(a->ai_addr, a->ai_addrlen, reinterpret_cast<sockaddr*>(&address), length);
    if (bindIt) BindSocket(s, error, &address, length);
  }
  freeaddrinfo(list);
  if (s < 0) family = 0;
  return s;
}

bool SocketCreateThreadPoolIO(Handle_t* handle, bool configure, int& error, void* context) {
  if (handle == nullptr || handle->type.load() != HND_TYPE_TCP || handle->socket.load() == -1) return false;
  int s = handle->socket.load();
  if (configure) {
    if (ReuseSocket(s, error) != 0) {
      handle->socket = s;
      TSK_CORE_LOG(core_diag::LV_E, "SKT", 539, "error " << error << " in ReuseSocket");
      return false;
    }
    if (NonBlockSocket(s, error) != 0) {
      handle->socket = s;
      TSK_CORE_LOG(core_diag::LV_E, "SKT", 546, "error " << error << " in NonBlockSocket");
      return false;
    }
  }
  ThreadPool* e = CreateThreadpoolIo(s, nullptr, context, nullptr);
  handle->engine = e;
  if (e == nullptr) error = errno;
  return true;
}

int SocketCreate(Handle_t* handle, bool bindIt, const char* host, int port, Context_Manager_t* manager, int& family) {
  int error = 0;
  sockaddr_in6 address{};
  unsigned length = 0;
  const int s = CreateBindSocket(static_cast<unsigned>(port), error, address, length, bindIt, host, family);
  handle->socket = s;
  if (s == -1) {
    handle->Close(false, true);
    TSK_CORE_LOG(core_diag::LV_E, "SKT", 576, "error " << error << " in CreateBindSocket");
    printUsageSocket("SKT", 577, manager->getHandlePool(), 100);
    return error != 0 ? error : -1;
  }
  handle->family = family;
  addSocket("SKT", __LINE__, manager->getHandlePool());
  if (!SocketCreateThreadPoolIO(handle, true, error, manager)) handle->Close(false, true);
  return error;
}

// ------------------------------------------------------------- listener

bool SocketOpenAndListen(Context_Manager_t* manager, const char* ip, int port, int& portOrError, char contextType,
                         Logical_Protocols_Parms* parms) {
  Handle_t* handle = manager->getHandleToUse(HND_LISTEN, HND_TYPE_TCP);
  if (handle == nullptr) {
    portOrError = -1;
    return false;
  }
  int s = socket(IPV_familyServer, SOCK_STREAM, 0);
  if (s < 0) {
    portOrError = errno;
    handle->socket = -1;
    handle->Close(false, true);
    return false;
  }
  handle->socket = s;
  handle->family = IPV_familyServer;
  addSocket("SKT", __LINE__, manager->getHandlePool());
  // A failure before the engine watch: the socket goes, and the handle too.
  auto fail = [&](int error) {
    portOrError = error;
    close(s);
    handle->socket = -1;
    socketClosed();
    handle->Close(false, true);
    return false;
  };
  const int one = 1, zero = 0;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno);
  if (IPV_familyServer == AF_INET6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)
    perror("setsockopt failed");
  sockaddr_in6 address{};
  unsigned length = 0;
  int error = 0;
  if (!SocketFamilyBind(&address, length, ip, port, error)) return fail(error);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0) return fail(errno);
  if (port == 0) {
    sockaddr_in6 bound{};
    socklen_t blen = sizeof bound;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) return fail(errno);
    portOrError = ntohs(bound.sin6_port);  // same offset for IPv4 and IPv6
  }
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  ThreadPool* engine = CreateThreadpoolIo(s, nullptr, manager, nullptr);
  if (engine == nullptr) return fail(errno != 0 ? errno : 100001);
  handle->engine = engine;
  auto failWatched = [&](int error) {
    portOrError = error;
    CancelThreadpoolIo(engine);
    handle->engine = nullptr;
    CloseThreadpoolIo(engine);
    close(s);
    handle->socket = -1;
    socketClosed();
    handle->Close(false, true);
    return false;
  };
  if (listen(s, 128) != 0) return failWatched(errno);
  handle->protocolParms = parms;
  const int chosenPort = portOrError;
  if (manager->newContext(handle, contextType) == nullptr) return failWatched(100036);
  if (tskStartListening(manager, handle, false, contextType) != 0) return failWatched(100037);
  if (port == 0) portOrError = chosenPort;
  manager->listener = handle;
  return true;
}

bool SocketOpenAndListenInt(Handle_t*& handle, Context_Manager_t* manager, const char* host, int port, int& error,
                            Handle_State_e state, int s, int family, char contextType, Logical_Protocols_Parms* parms) {
  if (state == HND_ACCEPTING) {
    if (handle == nullptr) handle = manager->getHandleToUse(HND_ACCEPTING, HND_TYPE_TCP);
    if (handle == nullptr) {
      error = -2;
      return false;
    }
    handle->protocolParms = parms;
    handle->socket = s;
    handle->family = family;
    if (s == -1) {
      TSK_CORE_LOG(core_diag::LV_E, "SKT", 309, "error " << error << " in CreateBindSocket");
      printUsageSocket("SKT", 310, manager->getHandlePool(), 100);
      return false;
    }
    if (ThreadPool* e = handle->engine.load()) {
      e->fd = s;
    } else {
      ThreadPool* created = CreateThreadpoolIo(s, nullptr, manager, nullptr);
      if (created == nullptr) {
        error = errno;
        handle->socket = -1;
        handle->Close(false, true);
        return false;
      }
      handle->engine = created;
    }
    return true;
  }
  if (state == HND_ACCEPT) {
    handle->protocolParms = parms;
    handle->socket = s;
    handle->family = family;
    addSocket("SKT", __LINE__, manager->getHandlePool());
    int sock = s;
    if (ReuseSocket(sock, error) != 0) {
      handle->socket = -1;
      handle->clientPlace.reset();
      socketClosed();
      TSK_CORE_LOG(core_diag::LV_E, "SKT", 327, "error " << error << " in ReuseSocket");
      return false;
    }
    if (NonBlockSocket(sock, error) != 0) {
      handle->socket = -1;
      handle->clientPlace.reset();
      socketClosed();
      TSK_CORE_LOG(core_diag::LV_E, "SKT", 335, "error " << error << " in NonBlockSocket");
      return false;
    }
    if (ThreadPool* e = handle->engine.load()) {
      e->fd = s;
    } else {
      ThreadPool* created = CreateThreadpoolIo(s, nullptr, manager, nullptr);
      if (created == nullptr) {
        error = errno;
        return false;
      }
      handle->engine = created;
    }
    StartThreadpoolIo(handle->engine.load());
    return true;
  }
  // Listen and outgoing states: a socket of its own.
  if (handle == nullptr) handle = manager->getHandleToUse(state, HND_TYPE_TCP);
  if (handle == nullptr) {
    error = -2;
    return false;
  }
  sockaddr_in6 address{};
  unsigned length = 0;
  int fam = family;
  int sock = CreateBindSocket(static_cast<unsigned>(port), error, address, length, state != HND_LISTEN, host, fam);
  if (sock == -1) {
    TSK_CORE_LOG(core_diag::LV_E, "SKT", 309, "error " << error << " in CreateBindSocket");
    printUsageSocket("SKT", 310, manager->getHandlePool(), 100);
    return false;
  }
  handle->protocolParms = parms;
  handle->socket = sock;
  handle->family = fam;
  addSocket("SKT", __LINE__, manager->getHandlePool());
  if (!SocketCreateThreadPoolIO(handle, true, error, manager)) {
    handle->Close(false, true);
    return false;
  }
  if (state == HND_LISTEN) {
    int s2 = handle->socket.load();
    if (BindSocket(s2, error, &address, length) != 0) {
      TSK_CORE_LOG(core_diag::LV_E, "SKT", 351, "error " << error << " in BindSocket");
      handle->socket = -1;
      handle->Close(false, true);
      return false;
    }
    if (listen(s2, 128) != 0) {
      error = errno;
      TSK_CORE_LOG(core_diag::LV_E, "SKT", 385, "error " << error << " in function listen");
      handle->Close(false, true);
      return false;
    }
    if (manager->newContext(handle, contextType) == nullptr) {
      core_diag::setErrno(100036);
      error = 100036;
      TSK_CORE_LOG(core_diag::LV_E, "SKT", 398, "error, in function newContext");
      handle->Close(false, true);
      return false;
    }
    const int r = tskStartListening(manager, handle, false, contextType);
    if (r != 0) {
      error = r;
      TSK_CORE_LOG(core_diag::LV_E, "SKT", 408, "error " << r << " in function tskStartListening");
      handle->Close(false, true);
      return false;
    }
    return true;
  }
  StartThreadpoolIo(handle->engine.load());
  return true;
}

// ------------------------------------------------------------- read, write, close

int SocketReceive(Message_t* message, Handle_t* handle) {
  handle->receiving = true;
  handle->state = HND_WORKING;
  handle->lastActivity = time(nullptr);
  return restartWatchingReceiveEvent(message, handle->engine.load());
}

ssize_t SendMessageBytes(int socket, const Message_t* message, uint64_t sent, int flags) {
  if (message->tailSize == 0) return send(socket, message->data + sent, message->bufferSize - sent, flags);
  if (message->tailFile >= 0) {
    // The head leaves with the first bytes of the file, not in a packet of its own.
    if (sent < message->bufferSize)
      return send(socket, message->data + sent, message->bufferSize - sent, flags | MSG_MORE);
    const uint64_t done = sent - message->bufferSize;
    off_t offset = static_cast<off_t>(message->tailOffset + static_cast<int64_t>(done));
    // A file cut shorter meanwhile gives 0: the write fails, the length it promised cannot be kept.
    return sendfile(socket, message->tailFile, &offset, static_cast<size_t>(message->tailSize - done));
  }
  iovec parts[2];
  size_t count = 0;
  if (sent < message->bufferSize) {
    parts[count++] = iovec{message->data + sent, static_cast<size_t>(message->bufferSize - sent)};
    parts[count++] = iovec{const_cast<char*>(message->tail), static_cast<size_t>(message->tailSize)};
  } else {
    const uint64_t offset = sent - message->bufferSize;
    parts[count++] = iovec{const_cast<char*>(message->tail + offset), static_cast<size_t>(message->tailSize - offset)};
  }
  msghdr header{};
  header.msg_iov = parts;
  header.msg_iovlen = count;
  return sendmsg(socket, &header, flags);
}

namespace {

// Sends what the socket takes of the rest of a write without waiting; true
// when the whole write has gone.
bool sendWithoutWaiting(int s, Message_t* message) {
  const uint64_t total = MessageBytes(message);
  uint64_t sent = static_cast<uint64_t>(message->sent);
  while (sent < total) {
    const ssize_t n = SendMessageBytes(s, message, sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // full socket or an error: the engine's send finds out which
  }
  message->sent = static_cast<int32_t>(sent);
  return sent == total;
}

}  // namespace

int SocketSend(Message_t* message, Handle_t* handle) {
  handle->sending = true;
  handle->state = HND_WORKING;
  handle->lastActivity = time(nullptr);
  // On an engine thread the bytes go out at once; only a send the socket
  // cannot take whole waits to be reported writable.
  if (engineSendsAtOnce() && sendWithoutWaiting(handle->socket.load(), message) &&
      engineDeferWriteCompletion(message, handle->contextId.load()))
    return 0;
  handle->recvTimer->startSend(message);
  return restartWatchingSendEvent(message, handle->engine.load());
}

void SocketSendQueued(Handle_t* handle) {
  if (handle->type.load() != HND_TYPE_TCP) return;
  const int s = handle->socket.load();
  if (s < 0) return;
  std::lock_guard<std::recursive_mutex> g(handle->messageLock);
  for (Message_t* m : handle->writeQueue)
    if (m != nullptr && !sendWithoutWaiting(s, m)) return;
}

bool readAndDrop(int fd, uint64_t& dropped) {
  char scratch[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      dropped += static_cast<uint64_t>(n);
      if (dropped >= kLingerBytes) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// ----------------------------------------------------------- lingering close

namespace {

// The table's bound and a socket's time: kLingerSockets and kLingerMs,
// unless a test set others.
std::atomic<size_t> g_lingerSockets{kLingerSockets};
std::atomic<int> g_lingerMs{kLingerMs};
std::atomic<int> g_lingerBoundsDivisor{1};

}  // namespace

int lingerMs() { return g_lingerMs.load(); }

int64_t lingerClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PeerTaking watchPeer(int fd, int64_t sent, int64_t nowMs, int64_t untaken, int64_t tookAtMs) {
  // Taken as sent less queued: the writer before had sent none of these.
  if (tookAtMs != 0) return PeerTaking{-untaken, tookAtMs};
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  return PeerTaking{sent - queued, nowMs};
}

bool peerTakes(int fd, int64_t sent, PeerTaking& p, int64_t nowMs) {
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= 0) {
    const int64_t taken = sent - queued;
    if (tookByTheRule(p.took, taken, queued)) {
      p.took = taken;
      p.atMs = nowMs;
    }
  }
  return nowMs - p.atMs < lingerMs();
}

namespace {

// Sends bytes from at on as far as the socket takes them without waiting;
// false when the socket failed (a full one is not: the rest waits for room).
bool sendWhatFits(int fd, const std::string& bytes, size_t& at) {
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// Closes at once a socket that was to linger and could not. What its peer
// sent is read first (only what came already, within the byte bound) and
// its closing bytes go if the socket has room for them now: closed with
// nothing unread, it still sends the answers the peer has not taken yet,
// then its end, where unread bytes would reset the connection and drop them.
void closeReadDry(int fd, const std::string& rest, size_t restSent, const std::string& farewell) {
  uint64_t dropped = 0;
  readAndDrop(fd, dropped);
  // The cut write's rest as far as the socket takes it; the farewell only
  // after all of it, as its bytes would otherwise be read as the rest's.
  sendWhatFits(fd, rest, restSent);
  // Writable, the socket has a third of its buffer free: a record this short
  // goes whole or not at all.
  pollfd p{fd, POLLOUT, 0};
  if (restSent == rest.size() && !farewell.empty() && ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) {
    if (::send(fd, farewell.data(), farewell.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      // The peer is gone or the socket full: the end goes without them.
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// The sockets closed gracefully, served by one thread of their own while
// any lingers: each has its closing bytes sent and its write side shut,
// then what its peer still sends is read and dropped until the peer ends
// its side, its time is up or it sent too much; then it is closed. Closed
// at once, with unread bytes, a socket would reset the connection, and the
// peer would lose what it had not read yet of the answers.
//
// A lingering socket keeps its place among its client's connections until
// it closes: a client that makes connections the host ends holds no more
// descriptors than its bound. When the client needs the place for a new
// connection, its longest lingering socket ends early, as at its time: a
// client takes the gentle end neither from its own new connections nor from
// other clients. A full table ends early a refused WebSocket's socket first,
// then an answer's that had its least time and whose client sent nothing,
// then one the idle rule ended that had its least time, then a socket of a
// client holding a real share of it and two more than the coming socket's,
// whatever its state, else one whose peer can lose nothing by it, then an
// answer's that had its least time whose client sent, and last one the
// idle rule ended within its least time (see makeRoom).
//
// A refused WebSocket's socket lingers only while its peer takes what was
// queued for it: once it has taken nothing (peerTakes) for kLingerMs it
// ends, bounded as any WebSocket's by its time. Every other socket, one the
// idle rule ended among them, lingers while its peer takes what waits for
// it or sends (an answer's, see quietMs) or until it took all (a
// WebSocket's), and is closed in order then or at its bound: what its peer
// has not taken yet is then the system's to send. Closed while its peer
// still sends, the system would answer the peer's next bytes with a reset
// and drop what still waits. One the idle rule
// ended gives its place up next after the refused ones, ending in order as
// at its time: its browser gets the same from the system either way, where
// a client being served would lose its careful close.
class Lingering {
 public:
  static Lingering* instance() {
    static Lingering lingering;
    return s_gone.load() ? nullptr : &lingering;
  }
  ~Lingering() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
      wake();
      thread.swap(m_thread);
    }
    if (thread.joinable()) thread.join();
    for (auto& e : m_entries) ::close(e.first);
    m_entries.clear();
    m_clients.clear();
    m_order.clear();
    m_refused.clear();
    m_idleEnded.clear();
    m_quietAnswers.clear();
    m_spokenAnswers.clear();
    if (m_epoll >= 0) ::close(m_epoll);
    if (m_wake >= 0) ::close(m_wake);
    s_gone = true;
  }

  // False when the socket was not taken (the caller closes it); taken, it
  // keeps place (the connection's place among its client's) until it closes.
  // peer: the address the socket was accepted from.
  // tookAtMs, untaken: the clock of its peer's taking so far (0: none;
  // see watchPeer).
  // rest, farewell: its closing bytes (see SocketClose); sent: how many of
  // them went, when it was not taken.
  bool take(int fd, const sockaddr* peer, const std::string& rest, const std::string& farewell,
            std::shared_ptr<void>& place, int ms, bool yields, bool idleEnded, int64_t tookAtMs, int64_t untaken,
            size_t& sent) {
    Entry e;
    e.fd = fd;
    e.yields = yields;
    e.idleEnded = idleEnded && !yields;
    e.webSocket = idleEnded || ms > 0;
    e.keyed = ClientConnections::keyOf(peer, e.client, nullptr, nullptr);
    const auto now = std::chrono::steady_clock::now();
    // The linger follows what its peer takes: looked at from now on; a
    // refused socket's on the clock its taking already had. (Nothing of the
    // table's own is sent yet; what it sends is queued as it is counted
    // sent, so the count holds after.)
    e.taking = e.yields ? watchPeer(fd, 0, msOf(now), untaken, tookAtMs) : watchPeer(fd, 0, msOf(now));
    e.cameMs = e.readMs = msOf(now);
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stop || !start()) return false;
    if (m_entries.size() >= capacity() && !makeRoom(e)) return false;
    e.out = rest + farewell;
    e.deadline = now + std::chrono::milliseconds(std::max(ms, lingerMs()));
    e.bound = std::max(e.deadline, now + std::chrono::milliseconds((e.webSocket ? kWsLingerMs : kAnswerLingerMaxMs) /
                                                                   g_lingerBoundsDivisor.load()));
    e.due = e.deadline;
    const bool flushed = flush(fd, e);
    sent = e.sent;
    if (!flushed) return false;
    e.taken = ++m_taken;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (e.shut ? 0u : EPOLLOUT);
    ev.data.u64 = tag(fd, e);
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    if (e.keyed) {
      m_clients[e.client].emplace(e.taken, fd);
      m_order.emplace(e.taken, fd);
    }
    e.place = std::move(place);
    const uint64_t order = e.taken;
    if (e.yields) m_refused.emplace(order, fd);
    else if (e.idleEnded) m_idleEnded.emplace(order, fd);
    else if (!e.webSocket) m_quietAnswers.emplace(order, fd);
    m_entries.emplace(fd, std::move(e));
    m_count.store(m_entries.size());
    wake();
    return true;
  }

  // Ends the peer's client's longest lingering socket: false when none lingers.
  bool endOldestOf(const sockaddr* peer) {
    ClientConnections::Key key;
    if (!ClientConnections::keyOf(peer, key, nullptr, nullptr)) return false;
    std::lock_guard<std::mutex> g(m_lock);
    auto c = m_clients.find(key);
    if (c == m_clients.end() || c->second.empty()) return false;
    end(c->second.begin()->second, true);
    return true;
  }

  size_t count() const { return m_count.load(); }

 private:
  struct Entry {
    int fd = -1;
    std::string out;  // closing bytes, sent before the write side is shut
    size_t sent = 0;
    uint64_t dropped = 0;
    // Its least time, its bound while its peer takes or sends, and when its
    // peer is next looked at (but a refused one's).
    std::chrono::steady_clock::time_point deadline, bound, due;
    bool shut = false;
    uint64_t taken = 0;  // its order among the sockets taken
    bool keyed = false;  // its client is known
    bool yields = false;     // a refused WebSocket's: ended once it takes nothing
    bool idleEnded = false;  // the idle rule ended it: gives way after the refused
    bool webSocket = false;  // a WebSocket's: lingers until its browser took all
    PeerTaking taking;       // what its peer takes
    int64_t cameMs = 0;      // when it came to linger (msOf)
    int64_t readMs = 0;      // when its peer last sent (msOf), or its coming
    ClientConnections::Key client{};
    std::shared_ptr<void> place;
  };

  static int64_t msOf(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }

  // How often a WebSocket's browser that may not have taken all is looked
  // at once its least time has passed.
  static constexpr int64_t kLingerRelookMs = 1000;

  // How many of the longest lingering sockets a full table looks at for one
  // to end: up to two calls each (some microseconds), on the engine thread,
  // for every socket that comes while the table is full.
  static constexpr size_t kRoomLooks = 32;

  // A client's real share of the table: more than one of this many parts of
  // the table as the descriptor limit leaves it (64 sockets of 4,096), and
  // more than kShareFloor. Clients each holding no more keep theirs, so
  // holding the table against other clients takes some 65 addresses at its
  // full bound, some 32 at a limit of 1,024 (a table of 256). A share of the
  // full bound would let 4 addresses hold that smaller table, and any other
  // client coming to it would lose its careful close.
  static constexpr size_t kShareOf = 64;
  // The least share: above a browser's few connections (six to a host, a
  // few browsers behind one address), which keep their careful close
  // whatever the limit.
  static constexpr size_t kShareFloor = 8;

  // The sockets the table holds: its bound, within a quarter of the
  // descriptor soft limit as it is now (a test, or the host, may change it).
  static size_t capacity() {
    rlimit r{};
    const bool limited = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY;
    return lingerSocketsAt(limited ? static_cast<uint64_t>(r.rlim_cur) : 0, g_lingerSockets.load());
  }

  // An event's tag: the descriptor and its socket's order, so that an event
  // of a socket ended early is not taken for a later one's of its number.
  static uint64_t tag(int fd, const Entry& e) { return (e.taken << 32) | static_cast<uint32_t>(fd); }

  // The thread, with its epoll, runs while sockets linger: it ends once the
  // last is closed, and the next socket starts another.
  bool start() {
    if (m_running) return true;
    if (m_thread.joinable()) m_thread.join();  // it has left, or is leaving, its loop
    if (m_epoll < 0) m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_wake < 0) m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint32_t>(m_wake);  // order 0: no socket's
    if (m_epoll < 0 || m_wake < 0 || (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0 && errno != EEXIST)) {
      // Out of descriptors, say: keep none of the two while no thread runs.
      if (m_epoll >= 0) ::close(m_epoll);
      if (m_wake >= 0) ::close(m_wake);
      m_epoll = m_wake = -1;
      return false;
    }
    m_thread = std::thread([this] { run(); });
    m_running = true;
    return true;
  }

  // The table is full. A refused WebSocket's linger (Handle_t::lingerYields)
  // gives way first to any other socket: its browser was refused, and
  // refusals from many addresses, each below its share, would otherwise take
  // the careful close of clients that are being served. Then, to any socket
  // but a refused one, the longest lingering answer past its least time
  // whose client has sent nothing since it came: ended in order, the system
  // sends it the rest, and such a client loses nothing by it (a slow
  // download would otherwise hold its place for its whole download, and
  // newcomers lose their careful close). Then the longest lingering of
  // those the idle rule ended, once it has had its least time (its
  // browser's answer to the end comes within it): ended early, it still
  // ends in order. Then the client
  // holding the most, when it holds a real share of the table (more than
  // kShareOf-th of its size and than kShareFloor) and at least two more than
  // the coming socket's client, gives up its longest lingering socket
  // whatever its state: only its own answers are at stake, so a client's
  // excess costs that client, never another. A client holding a few (a
  // browser's connections, a few browsers behind one address) is no excess:
  // fresh addresses coming by the thousand do not take its careful close.
  // Else, when the coming socket's client holds none, the longest lingering
  // socket that its peer can lose nothing by ends, of any client, among the
  // kRoomLooks longest lingering: each client keeps its gentle ends, however
  // many clients fill the table. Then, to any socket but a refused one, the
  // longest lingering answer past its least time whose client sent: the
  // newcomer has had no time at all yet; and last the longest lingering
  // of those the idle rule ended, within its least time too (a crowd of
  // them ended at once would otherwise hold the table against the clients
  // being served). When none may end, the coming socket is closed at once.
  bool makeRoom(const Entry& coming) {
    if (!coming.yields) {
      if (!m_refused.empty()) {
        end(m_refused.begin()->second, true);
        return true;
      }
      if (const int fd = answerPastLeast(true); fd >= 0) {
        end(fd, true);
        return true;
      }
      if (!m_idleEnded.empty() && hadLeastTime(m_idleEnded.begin()->second)) {
        end(m_idleEnded.begin()->second, true);
        return true;
      }
    }
    auto most = m_clients.end();
    for (auto c = m_clients.begin(); c != m_clients.end(); ++c)
      if (most == m_clients.end() || c->second.size() > most->second.size()) most = c;
    size_t own = 0;
    if (coming.keyed) {
      auto c = m_clients.find(coming.client);
      if (c != m_clients.end()) own = c->second.size();
    }
    if (most != m_clients.end() && holdsExcess(most->second.size(), own)) {
      end(most->second.begin()->second, true);
      return true;
    }
    if (coming.keyed && own == 0) {
      size_t looks = 0;
      for (const auto& o : m_order) {
        if (++looks > kRoomLooks) break;
        if (settled(o.second)) {
          end(o.second, true);
          return true;
        }
      }
    }
    if (coming.yields) return false;
    if (const int fd = answerPastLeast(false); fd >= 0) {
      end(fd, true);
      return true;
    }
    if (!m_idleEnded.empty()) {
      end(m_idleEnded.begin()->second, true);
      return true;
    }
    return false;
  }

  // Whether a lingering socket has had the least time of a linger since it
  // came: its browser's answer to the end (a ping's, its close) comes
  // within it.
  bool hadLeastTime(int fd) const {
    auto it = m_entries.find(fd);
    return it == m_entries.end() || lingerClockMs() - it->second.cameMs >= lingerMs();
  }

  // Whether a client holding held lingering sockets holds more than its
  // share of a full table against the coming socket's client holding own.
  static bool holdsExcess(size_t held, size_t own) {
    return held > kShareFloor && held * kShareOf > capacity() && held >= own + 2;
  }

  // Whether the lingering socket fd may end without loss to its peer.
  bool settled(int fd) const {
    auto it = m_entries.find(fd);
    return it != m_entries.end() && lingerCanEndWithoutLoss(fd, it->second.shut);
  }

  void wake() {
    if (m_wake < 0) return;
    const uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) < 0) {
      // Already pending: the thread wakes all the same.
    }
  }

  // Sends what is left of the closing bytes, then shuts the write side
  // (the peer reads the end of the stream after everything written). False
  // when the socket is done for.
  static bool flush(int fd, Entry& e) {
    if (!sendWhatFits(fd, e.out, e.sent)) return false;
    if (e.sent < e.out.size()) return true;  // the rest waits for room
    if (!e.shut) {
      ::shutdown(fd, SHUT_WR);
      e.shut = true;
    }
    return true;
  }

  // Reads and drops what the peer sent, dating it: a peer that sends holds
  // the linger, as its next bytes after the close would be answered with a
  // reset.
  bool drain(int fd, Entry& e) {
    const uint64_t before = e.dropped;
    const bool alive = readAndDrop(fd, e.dropped);
    if (e.dropped != before) {
      e.readMs = lingerClockMs();
      spoke(e);
    }
    return alive;
  }

  // An answer's client sent after its answers: a full table lets it go
  // only after every other that may go.
  void spoke(const Entry& e) {
    if (e.yields || e.idleEnded || e.webSocket || m_quietAnswers.erase(e.taken) == 0) return;
    m_spokenAnswers.emplace(e.taken, e.fd);
  }

  // The longest lingering answer of those (quiet or spoken) past its least
  // time, or -1. A quiet one whose client's bytes wait unread has spoken.
  int answerPastLeast(bool quiet) {
    std::map<uint64_t, int>& answers = quiet ? m_quietAnswers : m_spokenAnswers;
    const auto now = std::chrono::steady_clock::now();
    while (!answers.empty()) {
      const int fd = answers.begin()->second;
      auto it = m_entries.find(fd);
      if (it == m_entries.end()) {
        answers.erase(answers.begin());
        continue;
      }
      Entry& e = it->second;
      if (e.deadline > now) return -1;  // the longest lingering first: none later is past it
      int unread = 0;
      if (quiet && ioctl(fd, SIOCINQ, &unread) == 0 && unread > 0) {
        e.readMs = lingerClockMs();
        spoke(e);
        continue;
      }
      return fd;
    }
    return -1;
  }

  // Whether a socket's linger is over, its peer looked at now if looking.
  // A refused one's once its peer took nothing for lingerMs() (what it
  // sends does not count), within its time. Any other's not before its
  // least time, and at its bound. An answer's once its client has neither
  // taken nor sent for quietMs. A WebSocket's once its browser has taken
  // all (its end included) and sent nothing for lingerMs(): a slow
  // browser's system takes in steps too far apart to tell it from one that
  // reads nothing within the bound, and the browser may still answer.
  // Any but a refused one's peer is looked at only when its linger may be
  // over (Entry::due), so that thousands of lingering sockets cost the
  // thread a call each some seconds: a take is dated then, which may hold a
  // socket up to its quiet longer.
  static bool over(int fd, Entry& e, std::chrono::steady_clock::time_point now, bool looking) {
    const int64_t nowMs = msOf(now);
    if (e.yields)
      return e.deadline <= now || (looking && !peerTakes(fd, static_cast<int64_t>(e.sent), e.taking, nowMs));
    if (e.bound <= now) return true;
    if (now < e.due) return false;
    int64_t quietUntilMs;
    if (e.webSocket) {
      if (nowMs - e.readMs >= lingerMs() && lingerCanEndWithoutLoss(fd, e.shut)) return true;
      quietUntilMs = std::max(e.readMs + lingerMs(), nowMs + kLingerRelookMs);
    } else {
      peerTakes(fd, static_cast<int64_t>(e.sent), e.taking, nowMs);
      quietUntilMs = std::max(e.taking.atMs, e.readMs) + quietMs(e);
      if (quietUntilMs <= nowMs) return true;
    }
    e.due = now + std::chrono::milliseconds(quietUntilMs - nowMs);
    return false;
  }

  // How long an answer's client may neither take nor send before its
  // socket ends. One that has done neither since it came is let go at
  // lingerMs(), as one that reads nothing has its system take only a few
  // KiB now and then. One that took or sent may take in steps: its system
  // opens its window once it has room for a large segment (64 KiB on a
  // loopback), some 2 to 3 s apart at 20 to 40 KiB/s.
  static int64_t quietMs(const Entry& e) {
    if (e.taking.atMs <= e.cameMs && e.readMs <= e.cameMs) return lingerMs();
    return std::max(kLingerQuietMs, lingerMs());
  }

  // Closes a lingering socket and gives its place back. Ended before its
  // peer did, what came last is read first: closed with nothing unread, the
  // socket still sends what the peer has not taken yet, then its end.
  void end(int fd, bool early) {
    auto it = m_entries.find(fd);
    if (it == m_entries.end()) return;
    Entry& e = it->second;
    if (early) drain(fd, e);
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    if (e.keyed) {
      auto c = m_clients.find(e.client);
      if (c != m_clients.end()) {
        c->second.erase(e.taken);
        if (c->second.empty()) m_clients.erase(c);
      }
      m_order.erase(e.taken);
    }
    if (e.yields) m_refused.erase(e.taken);
    else if (e.idleEnded) m_idleEnded.erase(e.taken);
    else if (!e.webSocket && m_quietAnswers.erase(e.taken) == 0) m_spokenAnswers.erase(e.taken);
    m_entries.erase(it);
    m_count.store(m_entries.size());
  }

  void run() {
    pthread_setname_np(pthread_self(), "tsk-linger");
    epoll_event events[64];
    std::vector<int> due;
    for (;;) {
      int waitMs = -1;
      {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_stop) return;
        if (m_entries.empty()) {
          ::close(m_epoll);
          ::close(m_wake);
          m_epoll = m_wake = -1;
          m_running = false;
          return;
        }
        // Every peer is looked at each kLingerLookMs, a socket's least time
        // still to come kept to the ms (one past it waits for the looks).
        const auto now = std::chrono::steady_clock::now();
        auto next = m_nextLook;
        for (const auto& e : m_entries)
          if (e.second.deadline > now) next = std::min(next, e.second.deadline);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        waitMs = left <= 0 ? 0 : static_cast<int>(left) + 1;
      }
      const int n = epoll_wait(m_epoll, events, 64, waitMs);
      std::lock_guard<std::mutex> g(m_lock);
      if (m_stop) return;
      for (int i = 0; i < n; ++i) {
        const int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
        if (fd == m_wake) {
          uint64_t count;
          while (::read(m_wake, &count, sizeof count) > 0) {
          }
          continue;
        }
        auto it = m_entries.find(fd);
        if (it == m_entries.end() || tag(fd, it->second) != events[i].data.u64) continue;
        Entry& e = it->second;
        const bool wasShut = e.shut;
        bool alive = flush(fd, e) && drain(fd, e);
        if (alive && (events[i].events & (EPOLLERR | EPOLLHUP))) alive = false;
        if (!alive) {
          end(fd, false);
          continue;
        }
        if (e.shut && !wasShut) {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = tag(fd, e);
          epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
        }
      }
      // The watched peers are looked at together, every kLingerLookMs; a
      // wake for events alone looks at none (a least time wakes the wait).
      const auto now = std::chrono::steady_clock::now();
      const bool looking = now >= m_nextLook;
      if (looking) m_nextLook = now + std::chrono::milliseconds(kLingerLookMs);
      if (!looking && n > 0) continue;
      due.clear();
      for (auto& e : m_entries)
        if (over(e.first, e.second, now, looking)) due.push_back(e.first);
      for (int fd : due) end(fd, true);
    }
  }

  static std::atomic<bool> s_gone;
  std::mutex m_lock;
  std::unordered_map<int, Entry> m_entries;
  // Each client's lingering sockets by their order: the longest first.
  std::map<ClientConnections::Key, std::map<uint64_t, int>> m_clients;
  // The sockets of known clients by their order: the longest first.
  std::map<uint64_t, int> m_order;
  // The sockets that give way first by their order, the longest first: the
  // refused ones (Entry::yields), then those the idle rule ended.
  std::map<uint64_t, int> m_refused;
  std::map<uint64_t, int> m_idleEnded;
  // The answers' sockets by their order, the longest first: those whose
  // clients have sent nothing since they came, and those whose clients sent.
  std::map<uint64_t, int> m_quietAnswers;
  std::map<uint64_t, int> m_spokenAnswers;
  // When the peers are next looked at.
  std::chrono::steady_clock::time_point m_nextLook;
  uint64_t m_taken = 0;
  std::atomic<size_t> m_count{0};
  int m_epoll = -1;
  int m_wake = -1;
  std::thread m_thread;
  bool m_running = false;
  bool m_stop = false;
};

std::atomic<bool> Lingering::s_gone{false};

}  // namespace

bool lingerCanEndWithoutLoss(int fd, bool shut) {
  int queued = 0, unread = 0;
  return shut && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0 && ioctl(fd, SIOCINQ, &unread) == 0 && unread == 0;
}

void setLingerSocketsForTesting(size_t sockets) { g_lingerSockets = sockets != 0 ? sockets : kLingerSockets; }

void setLingerMsForTesting(int ms) { g_lingerMs = ms > 0 ? ms : kLingerMs; }

void setLingerBoundsDivisorForTesting(int divisor) { g_lingerBoundsDivisor = divisor > 1 ? divisor : 1; }

size_t lingeringSockets() {
  Lingering* l = Lingering::instance();
  return l != nullptr ? l->count() : 0;
}

bool lingeringEndOldestOf(const sockaddr* peer) {
  Lingering* l = Lingering::instance();
  return l != nullptr && l->endOldestOf(peer);
}

void SocketClose(Handle_t* handle, bool linger, const std::string& rest, const std::string& farewell, int lingerMs,
                 bool idleEnded) {
  if (handle->type.load() != HND_TYPE_TCP) return;
  ThreadPool* engine = handle->engine.load();
  const int s = handle->socket.load();
  if (engine == nullptr) return;
  if (s == -1) {
    // Detached from a socket it never owned (a failed accept): only the
    // engine handle goes.
    handle->engine = nullptr;
    CloseThreadpoolIo(engine);
    handle->family = 0;
    return;
  }
  const bool accepting = handle->state.load() == HND_ACCEPTING;
  const uint16_t lingerSeconds = handle->closeLinger.load();
  if (!accepting) {
    CancelThreadpoolIo(engine);
    if (lingerSeconds != 0) {
      struct linger l{1, lingerSeconds};
      setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }
  handle->lastActivity = 0;
  // A prepared accept shares the listener's socket, which the listener
  // itself closes; closing it here could close a descriptor reused meanwhile.
  if (!accepting) {
    // Out of the engine's epolls above: from here the socket is the
    // lingering thread's alone, when it takes it.
    Lingering* lingering = linger && lingerSeconds == 0 ? Lingering::instance() : nullptr;
    const bool yields = handle->lingerYields.exchange(false);
    // Taken, the socket keeps its client's place until it closes.
    size_t sent = 0;
    if (lingering == nullptr ||
        !lingering->take(s, reinterpret_cast<const sockaddr*>(&handle->peerAddress), rest, farewell,
                         handle->clientPlace, lingerMs, yields, idleEnded, handle->lingerTookAtMs.exchange(0),
                         handle->lingerUntaken.exchange(0), sent)) {
      // Meant to linger, it ends as gently as it can without waiting.
      if (linger && lingerSeconds == 0) {
        closeReadDry(s, rest, std::min(sent, rest.size()), sent > rest.size() ? std::string() : farewell);
      } else {
        shutdown(s, SHUT_RDWR);
        close(s);
      }
    }
  }
  handle->socket = -1;
  handle->engine = nullptr;
  CloseThreadpoolIo(engine);
  handle->family = 0;
  handle->clientPlace.reset();
  if (!accepting) socketClosed();
}

int SocketConnect(Message_t* message, Handle_t* handle) {
  struct Target {
    const char* host;
    int32_t port;
  };
  if (message->data == nullptr || message->bufferSize == 0) {
    TSK_CORE_LOG(core_diag::LV_E, "SKT", 606,
                 "SocketConnect param NULL HNDID: " << handle->id.load() << " SKT: " << static_cast<void*>(handle)
                                                    << " skt: " << handle->socket.load());
    return -1;
  }
  Target target;
  memcpy(&target, message->data, sizeof target);
  int families[2] = {IPV_familyClient, -1};
  if (IPV_familyClient == AF_UNSPEC) {
    families[0] = AF_INET6;
    families[1] = AF_INET;
  }
  int error = -1;
  for (int family : families) {
    if (family == -1) break;
    if (family != AF_INET && family != AF_INET6) {
      TSK_CORE_LOG(core_diag::LV_E, "SKT", 758, "Invalid family " << family);
      break;
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = family == AF_INET ? (AI_V4MAPPED | AI_ALL) : (AI_PASSIVE | AI_CANONNAME | AI_ALL);
    addrinfo* list = nullptr;
    const std::string service = std::to_string(target.port);
    const int g = getaddrinfo(target.host, service.c_str(), &hints, &list);
    if (g != 0) {
      error = 200000 - g;
      TSK_CORE_LOG(core_diag::LV_E, "SKT", 671, "SocketConnect erro " << error << " em getaddrinfo family: " << family);
      return error;
    }
    for (addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family != family) continue;
      if (handle->family.load() != family) {
        SocketClose(handle);
        int fam = family;
        const int r = SocketCreate(handle, true, nullptr, 0, message->manager.load(), fam);
        if (r != 0 || handle->socket.load() == -1) {
          TSK_CORE_LOG(core_diag::LV_E, "SKT", 709, "Fail to create socket. family: " << family << " err: " << r);
          freeaddrinfo(list);
          handle->Close(false, true);
          return r != 0 ? r : -1;
        }
      }
      StartThreadpoolIo(handle->engine.load());
      sockaddr_in6 address{};
      unsigned length = 0;
      SocketFamilyAddrIn(a->ai_addr, a->ai_addrlen, reinterpret_cast<sockaddr*>(&address), length);
      error = tskStartWatchingConnectEvent(message, handle->engine.load(), &address, length, nullptr);
      if (error == 0) {
        freeaddrinfo(list);
        return 0;
      }
    }
    freeaddrinfo(list);
    TSK_CORE_LOG(core_diag::LV_D, "SKT", 765, "SocketConnect erro " << error << " family: " << family);
  }
  return error;
}

// ------------------------------------------------------------- completion

void ProcMessage(Message_t* message, Context_Manager_t* manager, Context_t* context, Handle_t* handle) {
  if (context == nullptr) return;
  if (message == nullptr || manager == nullptr || handle == nullptr || !manager->isRunning()) {
    context->status = CTX_IDLE;
    return;
  }
  if (context->status.load() == CTX_FREE) return;
  switch (handle->state.load()) {
    case HND_CONNECTING:
      handle->state = HND_CONNECT;
      handle->allocateLogicalProtocols(context);
      handle->setSideForLogicalProtocols(false);
      break;
    case HND_ACCEPTING:
      handle->state = HND_ACCEPT;
      handle->allocateLogicalProtocols(context);
      handle->setSideForLogicalProtocols(true);
      break;
    case HND_WORKING:
      if (message->type == MSG_TYPE_READ) {
        handle->receiving = false;
        if (!handle->sending.load()) handle->state = HND_IDLE;
      } else if (message->type == MSG_TYPE_WRITE) {
        handle->sending = false;
        if (!handle->receiving.load()) handle->state = HND_IDLE;
      } else if (!handle->receiving.load() && !handle->sending.load()) {
        handle->state = HND_IDLE;
      }
      break;
    default:
      TSK_CORE_LOG(core_diag::LV_E, "SKT", 136,
                   "ctx=" << static_cast<void*>(context) << ": handle_state " << int(handle->state.load()) << " unknown");
      break;
  }
  manager->verifyExecution(context, context->evaluate(message));
}

}  // namespace Tessaro


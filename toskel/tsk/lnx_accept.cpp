// Accept cycle: every accept is prepared in advance (an Accepting handle with
// its own context and a locked accept message), so one accept is always armed
// on the listening socket.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tsk/context.h"
#include "tsk/core_diag.h"
#include "tsk/lnx_engine.h"
#include "tsk/lnx_socket.h"

namespace Tessaro {

namespace {
int stopListening(int number, const char* step) {
  TSK_CORE_LOG(core_diag::LV_E, "ENG", __LINE__,
               "*** error " << number << ", stopping listening for new connections!!! (" << step << ")");
  return number;
}
}  // namespace

int tskStartListening(Context_Manager_t* manager, Handle_t* listener, bool rearm, char contextType) {
  Handle_t* handle = nullptr;
  int error = 0;
  if (!SocketOpenAndListenInt(handle, manager, nullptr, 0, error, HND_ACCEPTING, listener->socket.load(),
                              listener->family.load(), contextType, listener->protocolParms))
    return stopListening(error != 0 ? error : 100014, "1");
  Context_t* ctx = manager->newContext(handle, contextType);
  if (ctx == nullptr) {
    // The prepared handle shares the listener's socket: detach it first.
    handle->socket = -1;
    handle->Close(false, true);
    return stopListening(100014, "2");
  }
  Message_t* m = manager->getMessageLocked(184);
  if (m == nullptr) {
    ctx->Close();
    return stopListening(100035, "3");
  }
  ThreadPool* engine = handle->engine.load();
  StartThreadpoolIo(engine);
  m->type = MSG_TYPE_ACCEPT;
  m->handleId = handle->id.load();
  const tsk_ListenerInfo li{listener, listener->id.load(), listener->socket.load()};
  memcpy(m->data, &li, sizeof li);
  const uint64_t mid = m->id.load();
  const int r = ctx->MessageSend(m, handle);
  if (r != 0) {
    m->unlock();
    core_diag::setErrno(100035);
    stopListening(r, "3");
    return 100035;
  }
  int result = 0;
  const int readEpoll = threadPoolReadEpoll(engine);
  if (readEpoll < 0) {
    result = 100007;
    TSK_CORE_LOG(core_diag::LV_E, "ENG", 229,
                 "*** error, listener won't accept new connections because " << "pointer to thread pool" << " is null!!!");
  } else {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT | EPOLLET;
    ev.data.u64 = mid;
    int rc = epoll_ctl(readEpoll, rearm ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, li.socket, &ev);
    if (rc != 0 && rearm && errno == ENOENT) rc = epoll_ctl(readEpoll, EPOLL_CTL_ADD, li.socket, &ev);
    if (rc != 0) {
      result = errno;
      core_diag::setErrno(100007);
      TSK_CORE_LOG(core_diag::LV_E, "ENG", 254,
                   "*** error " << result << " in epoll_ctl, listener won't accept new connections!!!");
    }
  }
  m->unlock();
  if (result != 0) {
    handle->socket = -1;
    ctx->Close();
    return stopListening(result, "4");
  }
  return 0;
}

int acceptNewConnection(Message_t* message, Handle_t* accepting, Handle_t* listener, Context_Manager_t* manager,
                        char contextType) {
  const char* what = message == nullptr ? "event message"
                     : listener == nullptr ? "listener"
                     : manager == nullptr ? "context manager"
                     : accepting == nullptr ? "accepting handle"
                     : nullptr;
  if (what != nullptr) {
    core_diag::setErrno(100013);
    TSK_CORE_LOG(core_diag::LV_E, "ENG", 542, "error, " << what << " is null when accepting new connection");
    // A prepared handle keeps the listener's socket: never let its close
    // reach that socket.
    if (accepting != nullptr) accepting->socket = -1;
    return 100013;
  }
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  int fd = -1;
  std::shared_ptr<void> place;
  for (;;) {
    length = sizeof address;
    fd = accept(listener->socket.load(), reinterpret_cast<sockaddr*>(&address), &length);
    if (fd < 0) break;
    // A client past its bound of connections is closed at once, before any
    // byte of it is read (a TLS handshake alone costs tens of kilobytes);
    // the next waiting connection is taken instead. One of its connections
    // that only lingers after its last answer gives its place first.
    place = manager->clientConnections().admit(reinterpret_cast<const sockaddr*>(&address), &lingeringEndOldestOf);
    if (place) break;
    ::close(fd);
  }
  if (fd < 0) {
    const int err = errno;
    core_diag::setErrno(100013);
    if (err == EAGAIN || err == EWOULDBLOCK) return err;
    TSK_CORE_LOG(core_diag::LV_E, "ENG", err == EMFILE ? 581 : 589,
                 "erro " << err << " no accept event=" << static_cast<void*>(message) << " eventt_type=" << int(message->type)
                         << " handle_id=" << accepting->id.load() << " listener=" << static_cast<void*>(listener)
                         << " listener_fd=" << listener->socket.load() << (err == EMFILE ? " (too many open files)" : ""));
    if (err == EMFILE) tskRestartTCPServer(listener, manager, contextType, true);
    accepting->socket = -1;
    if (ThreadPool* e = accepting->engine.load()) e->fd = -1;
    return err;
  }
  // Responses go out as soon as they are written: a short last segment must
  // not wait for the peer's delayed acknowledgement of the one before it.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int error = 0;
  accepting->clientPlace = std::move(place);
  SocketOpenAndListenInt(accepting, manager, nullptr, 0, error, HND_ACCEPT, fd, listener->family.load(),
                         contextType, listener->protocolParms);
  return error;
}

}  // namespace Tessaro

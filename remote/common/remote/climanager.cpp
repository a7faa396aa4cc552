/*
 * Logs a client in to a message server and keeps the resulting connections, which callers address
 * by a 16-bit id. Open sends a login packet and reads a fixed-size answer, starting again on a new
 * socket while the server redirects it or asks for TLS, then hands the socket to a tMsgManCli in
 * the list. The remaining operations look the connection up by id and work through its socket and
 * messages. Abandon can break off a running Open: the two share the opening socket and a flag
 * under openingLock_.
 */
#include "remote/climanager.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib_base/hostutil.h"
#include "lib_base/services.h"
#include "lib_base/sockets.h"
#include "security/sslsocket.h"

namespace {
// Process-wide settings, atomic so that they can be changed while a login runs on another thread.
std::atomic<tTlsClientFactory> g_tlsFactory{&NewTlsClientSocket};
std::atomic<int64_t> g_answerWaitMs{int64_t(login::kAnswerWaitSeconds) * 1000};

// The steady clock keeps a deadline right when the system time is changed.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Copies at most width bytes of text, zero-padding the rest.
void putText(unsigned char* dst, size_t width, const char* text) {
  memset(dst, 0, width);
  if (text == nullptr) return;
  // Text of the full width is stored without a terminating zero, so a reader has to bound it by
  // the width, as fieldText does.
  size_t n = strnlen(text, width);
  memcpy(dst, text, n);
}

// A null name is replaced by this machine's name; an empty one is sent as it is.
void putComputer(unsigned char* dst, const char* computer) {
  if (computer != nullptr) {
    putText(dst, 32, computer);
    return;
  }
  char name[32];
  uint32_t size = sizeof name;
  MSGetComputerName(name, &size);
  name[31] = 0;
  putText(dst, 32, name);
}

// The result may still be null when USER is not set; putText then leaves the field zero.
const char* defaultUser(const char* user) {
  if (user != nullptr) return user;
  return getenv("USER");
}

// The text of a NUL-terminated field of width bytes (no NUL: all of it).
tString fieldText(const unsigned char* p, size_t width) {
  return tString(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), width));
}

// Strips blanks at both ends but not tabs, and turns a text of blanks into an empty one, which
// Open takes as no redirection.
tString trimSpaces(const tString& t) {
  const char* s = t.c_str();
  size_t n = strlen(s);
  size_t b = 0;
  while (b < n && s[b] == ' ') ++b;
  while (n > b && s[n - 1] == ' ') --n;
  return tString(s + b, n - b);
}
}  // namespace

// Open fetches the factory for each TLS attempt, so a change also reaches a login in progress;
// null makes TLS logins fail.
void SetTlsClientFactory(tTlsClientFactory factory) { g_tlsFactory.store(factory); }
tTlsClientFactory GetTlsClientFactory() { return g_tlsFactory.load(); }

namespace login {

void SetAnswerWait(std::chrono::milliseconds wait) { g_answerWaitMs.store(wait.count()); }
std::chrono::milliseconds AnswerWait() { return std::chrono::milliseconds(g_answerWaitMs.load()); }

// Fixed layout: mark at 0, type at 15, user at 16 to 47, computer at 82 to 113, build at 115 to
// 130, system at 132 and first at 133. Bytes in between stay zero. first is 1 until a plain
// redirection has been followed.
void BuildPacket(unsigned char out[kPacketSize], unsigned char type, const char* user, const char* computer,
                 const char* build, unsigned char first) {
  memset(out, 0, kPacketSize);
  memcpy(out, "--KORBELMUNT--", 14);
  out[15] = type;
  putText(out + 16, 32, defaultUser(user));
  putComputer(out + 82, computer);
  // The build keeps its terminating zero inside the 17 bytes.
  putText(out + 115, 16, build);
  out[132] = static_cast<unsigned char>(OsType());
  out[133] = first;
}

void BuildType12Packet(unsigned char out[kType12ExtraSize], const char* user, const char* computer) {
  memset(out, 0, kType12ExtraSize);
  putText(out, 32, defaultUser(user));
  putComputer(out + 33, computer);
}

// The fields lie back to back: the host fills 18 to 272, the port text 273 to 537, and the TLS
// flag is at 538. Text without leading digits gives port 0.
Answer ParseAnswer(const unsigned char in[kAnswerSize]) {
  Answer a;
  a.error = in[17];
  a.host = fieldText(in + 18, 255);
  tString portText = fieldText(in + 273, 265);
  a.port = static_cast<int>(strtol(portText.c_str(), nullptr, 10));
  a.tls = in[538] == 1;
  return a;
}
}  // namespace login

// ---- tCliConnManager ----

tCliConnManager::tCliConnManager() = default;

tCliConnManager::~tCliConnManager() { connections.Destroy(); }

uint16_t tCliConnManager::NextConnID() { return nextId++; }

// Returns null for an unknown id, which each caller has to handle.
tMsgManCli* tCliConnManager::FindConnection(uint16_t id) {
  for (int32_t i = 0; i < connections.Count(); ++i) {
    tMsgManCli* m = connections.Get(i);
    if (m != nullptr && m->connId == id) return m;
  }
  return nullptr;
}

tMsgManCli* tCliConnManager::GetNewMsgManCli(uint16_t id, tSocketBase* socket, tMsgManCli::MessageCallback callback,
                                             const char* host_, int port_) {
  return new tMsgManCli(id, socket, callback, host_, port_);
}

// Returns the new id, or 0 on failure. *error is 0 on success too, so the return value decides; on
// failure 0 means no connection or an abandoned login, 10 no answer or too many redirections, 17
// an answer cut short, and other values come from the server.
int tCliConnManager::Open(int type, const char* host_, int port_, tMsgManCli::MessageCallback callback,
                          unsigned char* error, const char* user, const char* computer, const char* build,
                          char* localAddr) {
  unsigned char scratchError = 0;
  if (error == nullptr) error = &scratchError;
  // host and port follow the redirections, so at the end they name the server actually reached.
  host = host_ != nullptr ? host_ : "";
  port = port_;
  bool tls = (type & login::kTlsBit) != 0;
  const unsigned char typeByte = static_cast<unsigned char>(type & ~login::kTlsBit);
  unsigned char first = 1;

  std::unique_ptr<tSocketBase> sock;
  // Lets go of the socket before it goes, however the Open ends.
  struct Unwatch {
    // Declared after sock and so destroyed before it: Abandon can no longer find the socket when
    // it is deleted.
    tCliConnManager* m;
    ~Unwatch() { m->watchOpening(nullptr); }
  } unwatch{this};
  for (int attempt = 0;; ++attempt) {
    if (attempt >= login::kMaxAttempts) {
      msprintf("[ERROR] Login to %s:%d abandoned after %d redirections\n", host.c_str(), port, attempt);
      *error = 10;
      return 0;
    }
    const unsigned short port16 = static_cast<unsigned short>(port);
    if (tls) {
      tTlsClientFactory factory = GetTlsClientFactory();
      if (factory == nullptr) {
        msprintf("[ERROR] TLS not available for %s:%d\n", host.c_str(), port);
        *error = 0;
        return 0;
      }
      sock.reset(factory(host.c_str(), port16));
    } else {
      sock.reset(new tSocket(host.c_str(), port16, 1));
    }
    // Registered before connecting, so that Abandon can reach the socket during the blocking
    // calls; false means that Abandon came first.
    if (!watchOpening(sock.get())) {
      *error = 0;
      return 0;
    }
    if (!sock || port16 == 0 || !sock->Connect()) {
      *error = 0;
      return 0;
    }
    tString local;
    sock->GetIPStrLocal(local);
    if (localAddr != nullptr) {
      strncpy(localAddr, local.c_str(), login::kLocalAddressRoom - 1);
      // strncpy adds no zero when the address fills the room.
      localAddr[login::kLocalAddressRoom - 1] = 0;
    }

    unsigned char packet[login::kPacketSize];
    login::BuildPacket(packet, typeByte, user, computer, build, first);
    // A packet that did not go out shows as a missing answer.
    sock->Send(packet, sizeof packet, 0);
    if (typeByte == 12) {
      unsigned char extra[login::kType12ExtraSize];
      login::BuildType12Packet(extra, user, computer);
      sock->Send(extra, sizeof extra, 0);
    }

    // The wait bounds the whole answer, so that a server trickling it out
    // cannot hold the login either.
    unsigned char answer[login::kAnswerSize];
    size_t got = 0;
    const int64_t until = nowMs() + g_answerWaitMs.load();
    while (got < sizeof answer) {
      // The time left is split into seconds and microseconds: 2500 ms becomes 2 and 500000. When
      // none is left, r stays 0 and the wait ends as a failure.
      const int64_t left = until - nowMs();
      int r = 0;
      if (left > 0)
        r = sock->ReceiveProt(answer + got, static_cast<unsigned int>(sizeof answer - got), 0,
                              static_cast<int>(left / 1000), static_cast<long>(left % 1000) * 1000);
      if (r <= 0) {
        *error = got == 0 ? 10 : 17;
        // Abandon's shutdown also ends the receive, so an abandoned login is told apart here from
        // a silent server.
        if (!watchOpening(sock.get())) *error = 0;
        return 0;
      }
      got += static_cast<size_t>(r);
    }
    login::Answer a = login::ParseAnswer(answer);
    if (a.error != 0) {
      *error = a.error;
      return 0;
    }
    unsigned char ack = 1;
    if (a.tls) {
      // An upgrade without a host (or port) stays on the current server.
      if (a.host.Length() > 0) host = a.host;
      if (a.port != 0) port = a.port;
      sock->Send(&ack, 1, 0);
      // Withdrawn before the reset, or Abandon could use a deleted socket. first stays 1 here,
      // unlike in a redirection.
      watchOpening(nullptr);
      sock.reset();
      tls = true;
      continue;
    }
    tString target = trimSpaces(a.host);
    if (target.Length() > 0) {
      host = target;
      // Taken even when it is 0, which the next attempt refuses; a TLS upgrade keeps the old port
      // instead. The tls setting carries over to the new server.
      port = a.port;
      sock->Send(&ack, 1, 0);
      watchOpening(nullptr);
      sock.reset();
      first = 0;
      continue;
    }
    break;
  }

  const uint16_t id = NextConnID();
  // release() gives the socket up to the new connection, so leaving Open does not delete it.
  tMsgManCli* m = GetNewMsgManCli(id, sock.release(), callback, host.c_str(), port);
  connections.Add(m);
  *error = 0;
  return id;
}

// Registers the socket being opened, or none with null, and returns false once the login has been
// abandoned.
bool tCliConnManager::watchOpening(tSocketBase* socket) {
  std::lock_guard<std::mutex> g(openingLock_);
  opening_ = socket;
  return !abandoned_;
}

// The flag is set even when no socket is registered, so an Open between two sockets stops at its
// next watchOpening.
void tCliConnManager::Abandon() {
  std::lock_guard<std::mutex> g(openingLock_);
  abandoned_ = true;
  if (opening_ == nullptr) return;
  const int fd = opening_->Handle();
  // Shutdown wakes a blocked receive but leaves the descriptor to the socket object; the lock
  // keeps that object alive meanwhile.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// Returns the payload size of the message returned by the send, or -1 for an unknown id, a
// connection that is not idle or a failed send.
int tCliConnManager::Send(uint16_t id, uint16_t handle, uint16_t code, const void* payload, int length,
                          unsigned char commit) {
  tMsgManCli* m = FindConnection(id);
  if (m == nullptr) return -1;
  // A new connection becomes idle on first use, once its socket is connected; ConnStatus makes the
  // same step.
  if (m->status == tMsgManager::kNew && m->Socket()->IsConnected(0)) m->status = tMsgManager::kIdle;
  if (m->status != tMsgManager::kIdle) return -1;
  TMsgPack* r;
  TMsgPack* out = m->OutgoingMsg();
  // Both the address and the full size must match, or the outgoing message would carry other bytes
  // than the caller asked for. Any other payload is copied through scratch.
  if (length > 0 && payload == out->Payload() && static_cast<uint32_t>(length) == out->PayloadSize()) {
    // The connection wrote the fields straight into the outgoing message.
    r = m->SendOutgoing(handle, code, commit);
  } else {
    scratch.Clear();
    if (length > 0 && payload != nullptr) scratch.Write(payload, static_cast<uint32_t>(length), -1);
    r = m->SendMsg(handle, code, commit, &scratch);
  }
  if (r == nullptr || m->Socket()->GetLastError() != 0) return -1;
  return static_cast<int>(r->PayloadSize());
}

int tCliConnManager::ConnLastError(uint16_t id) {
  tMsgManCli* m = FindConnection(id);
  if (m == nullptr || m->Socket() == nullptr) return -1;
  return m->Socket()->GetLastError() == 0 ? 0 : -1;
}

// Closes the socket but leaves the connection in the list, so the id can still be looked up.
// ConnTerminate does likewise with Reset.
int tCliConnManager::Close(uint16_t id) {
  tMsgManCli* m = FindConnection(id);
  if (m == nullptr) return 0;
  if (m->Socket() != nullptr) m->Socket()->Close();
  return 1;
}

// Successive calls go on from where the last one stopped unless rewind is set. The result is the
// count from the message's Read, or -1 for an unknown id.
int tCliConnManager::Read(uint16_t id, void* buffer, int length, unsigned char rewind) {
  tMsgManCli* m = FindConnection(id);
  if (m == nullptr) return -1;
  if (length <= 0 || buffer == nullptr) return 0;
  TMsgPack* r = m->ReceivedMsg();
  if (rewind) r->Position(0);
  return static_cast<int>(r->Read(buffer, static_cast<uint32_t>(length), -1));
}

int tCliConnManager::DataSize(uint16_t id) {
  tMsgManCli* m = FindConnection(id);
  return m == nullptr ? -1 : static_cast<int>(m->ReceivedMsg()->PayloadSize());
}

int tCliConnManager::ConnStatus(uint16_t id) {
  tMsgManCli* m = FindConnection(id);
  if (m == nullptr) return -1;
  // 6 stands for a connection without a connected socket, whatever its own status says.
  if (m->Socket() == nullptr || !m->Socket()->IsConnected(0)) return 6;
  if (m->status == tMsgManager::kNew) m->status = tMsgManager::kIdle;
  return m->status;
}

int tCliConnManager::ConnOnTimeOut(uint16_t id, tMsgManCli::TimeOutCallback callback) {
  tMsgManCli* m = FindConnection(id);
  if (m == nullptr) return 0;
  m->timeOutCallback = callback;
  return 1;
}

int tCliConnManager::ConnTerminate(uint16_t id) {
  tMsgManCli* m = FindConnection(id);
  if (m == nullptr) return 0;
  if (m->Socket() != nullptr) m->Socket()->Reset();
  return 1;
}

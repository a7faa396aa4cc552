#include "lib_comm/msgmanager.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "lib_base/sockets.h"
#include "lib_comm/apcompress.h"

namespace {
inline void putU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
inline uint32_t getU32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t getU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<int64_t> g_dataWaitMs{int64_t(tMsgManager::kDataLimitSeconds) * 1000};

// A pack whose magic and length word agree with the bytes it holds.
bool packIntact(const TDataPack* pack) {
  const uint32_t size = pack->Size();
  return size >= tMsgManager::kPackHeader && getU16(pack->Memory()) == tMsgManager::kMagic &&
         getU32(pack->Memory() + 2) == size;
}
}  // namespace

tMsgManager::tMsgManager(tSocketBase* socket_, unsigned char clientMode_)
    : msgBuffer(TMsgPack::kHeaderSize),
      recvMsg(TMsgPack::kHeaderSize),
      sendMsg(TMsgPack::kHeaderSize),
      dataPack(kPackHeader),
      clientMode(clientMode_),
      dataWaitMs(g_dataWaitMs.load()),
      threadId(static_cast<int32_t>(syscall(SYS_gettid))),
      socket(socket_) {}

tMsgManager::~tMsgManager() = default;

void tMsgManager::SetDataWait(std::chrono::milliseconds wait) { g_dataWaitMs.store(wait.count()); }

std::chrono::milliseconds tMsgManager::DataWait() { return std::chrono::milliseconds(g_dataWaitMs.load()); }

void tMsgManager::logExecMsg(uint16_t, uint16_t) {}
void tMsgManager::logSendMsg(uint16_t, uint16_t, unsigned char) {}
uint32_t tMsgManager::MsgPending() { return pending; }
TMsgPack* tMsgManager::MsgBuffer() { return &msgBuffer; }
void tMsgManager::doAfterLastMsg() {}

void tMsgManager::CheckConnected() {
  if (status == kNew && socket != nullptr && socket->IsConnected(0)) status = kIdle;
}

TMsgPack* tMsgManager::SendMsg(uint16_t handle, uint16_t code, unsigned char commit, TMsgPack* staging) {
  if (status == kFailed) return nullptr;
  sendMsg.Clear();
  sendMsg.SetHeader(handle, code);
  if (staging != nullptr) {
    if (staging->PayloadSize() > 0) sendMsg.Write(staging->Payload(), staging->PayloadSize(), -1);
    staging->Clear();
  }
  return Send(commit);
}

TMsgPack* tMsgManager::SendOutgoing(uint16_t handle, uint16_t code, unsigned char commit) {
  if (status == kFailed) return nullptr;
  sendMsg.SetHeader(handle, code);
  return Send(commit);
}

TMsgPack* tMsgManager::Send(unsigned char commit) {
  recvMsg.Clear();
  const uint16_t code = sendMsg.Code();
  if (status == kFailed) return nullptr;
  if (code != 0) {
    ++pending;
    dataPack.WriteStream(&sendMsg);
  }
  lastCode = code;
  if (commit == 0 && (code & kBitCommit) == 0) return &recvMsg;
  FlushBuffer();
  CheckConnected();
  return status == kFailed ? nullptr : &recvMsg;
}

void tMsgManager::FlushBuffer() {
  CommitDataPack();
  const uint16_t code = sendMsg.Code();
  if (code == kCodeQuit || (code & kBitEnd) != 0 || noWait) return;
  InternalManager();
}

int tMsgManager::CommitDataPack() {
  pending = 0;
  if (dataPack.PayloadSize() == 0) return 0;
  const int r = SendPack(&dataPack);
  dataPack.Clear();
  return r;
}

int tMsgManager::SendPack(TDataPack* pack) {
  if (pack == nullptr) return -1;
  CheckConnected();
  if (status != kIdle) return -1;
  status = kSending;
  const uint32_t n = pack->Size();
  pack->WriteMSUint16(kMagic, 0);
  pack->WriteMSUint(n, 2);

  const unsigned char* src = pack->Memory();
  uint32_t total = 0;
  if (n + 4 > kPlainFrameMax) {
    const uint32_t m = n + 4;
    uint32_t c = m + m / 1000 + 20;
    frame_.resize(8 + size_t(c));
    if (ap_compress(frame_.data() + 8, &c, src, n) == 0) {
      putU32(frame_.data(), 0x80000000u | (c + 4));
      putU32(frame_.data() + 4, n);
      total = 8 + c;
    }
  }
  if (total == 0) {
    frame_.resize(4 + size_t(n));
    putU32(frame_.data(), n);
    memcpy(frame_.data() + 4, src, n);
    total = 4 + n;
  }
  // The socket may take a large frame in several writes; a torn frame would
  // desynchronise the peer for good, so the rest is written until done.
  uint32_t off = 0;
  while (off < total) {
    const int r = socket->Send(frame_.data() + off, total - off, 0);
    if (r < 1) GenError(8, MSGMANAGER_SOURCE, __LINE__);
    off += static_cast<uint32_t>(r);
  }
  bytesSent += n;
  if (status == kSending) status = kIdle;
  CheckConnected();
  return static_cast<int>(total);
}

void tMsgManager::InternalManager() {
  TDataPack local(kPackHeader);
  for (;;) {
    if (!ReceiveNextMsgPack(&recvMsg, &local)) break;
    const uint16_t handle = recvMsg.Handle();
    const uint16_t code = recvMsg.Code();
    logExecMsg(code, handle);
    if ((code & kBitEnd) != 0) {
      // The answer; whatever the pack holds after it is dropped.
      idleSeconds = 0;
      break;
    }
    const bool last = local.Remain() == 0;
    unsigned char answered = 0;
    {
      // While messages of this pack wait their turn, a close of the server
      // behind them (a quit, then its end of the stream) is not yet news.
      struct Unread {
        int& n;
        bool on;
        ~Unread() {
          if (on) --n;
        }
      } unread{packsWithMore_, !last};
      if (!last) ++packsWithMore_;
      ExecMsg(&recvMsg, answered);
    }
    if (answered != 0) {
      if (!last) DoAssert(MSGMANAGER_SOURCE, __LINE__, "tMsgManager: an answered message is not the last of its pack");
      doAfterLastMsg();
    } else if (last) {
      logSendMsg(kCodeAck, handle, 1);
      SendMsg(handle, kCodeAck, 1, nullptr);
    }
    if (serverCallback != nullptr) serverCallback(userData, idleSeconds);
  }
}

int tMsgManager::ReceiveNextMsgPack(TMsgPack* msg, TDataPack* pack) {
  if (pack->Remain() == 0 && ReceivePack(pack) <= 0) {
    GenError(8, MSGMANAGER_SOURCE, __LINE__);
    return 0;
  }
  if (pack->Remain() < 4) DoAssert(MSGMANAGER_SOURCE, __LINE__, "Invalid ReadMSUint");
  const uint32_t len = pack->ReadMSUint(-1, 1);
  // A message shorter than its header or longer than the pack means the two
  // sides disagree about the stream.
  if (len < TMsgPack::kHeaderSize || len > pack->Remain()) {
    GenError(8, MSGMANAGER_SOURCE, __LINE__);
    return 0;
  }
  const uint32_t at = pack->HeaderSize() + pack->Position();
  msg->Clear();
  msg->Write(pack->Memory() + at, len, 0);
  pack->Position(pack->Position() + len);
  if (!packIntact(pack)) {
    GenError(8, MSGMANAGER_SOURCE, __LINE__);
    return 0;
  }
  msg->Position(0);
  return 1;
}

int tMsgManager::ReceivePack(TDataPack* pack) {
  CheckConnected();
  if (status == kFailed) {
    GenError(8, MSGMANAGER_SOURCE, __LINE__);
    return -1;
  }
  status = kReceiving;
  pack->Clear();
  const int r = ReceiveDataPack(socket, pack);
  if (status != kReceiving || r < int(kPackHeader) || uint32_t(r) != pack->Size() || !packIntact(pack))
    GenError(8, MSGMANAGER_SOURCE, __LINE__);
  status = kIdle;
  bytesRecv += static_cast<uint32_t>(r);
  return r;
}

int tMsgManager::ReadSome(tSocketBase* s, unsigned char* dst, uint32_t want) {
  // Each wait is one step, or what is left of the allowed silence.
  int64_t wait = silentUntil_ - nowMs();
  if (wait > int64_t(kReadWaitSeconds) * 1000) wait = int64_t(kReadWaitSeconds) * 1000;
  if (wait < 1) wait = 1;
  int r = s->ReceiveProt(dst, want, 0, static_cast<int>(wait / 1000), static_cast<long>(wait % 1000) * 1000);
  if (r > 0) {
    silentUntil_ = nowMs() + dataWaitMs;
    return r;
  }
  if (r < 0) return -1;
  // 0 is either a quiet wait or the end of the stream: a socket that is
  // readable yet yields nothing has been closed by the peer.
  if (s->WaitForReceive(0, 0)) {
    r = s->Receive(dst, want, 0, 0);
    if (r <= 0) return -1;
    silentUntil_ = nowMs() + dataWaitMs;
    return r;
  }
  if (wait == int64_t(kReadWaitSeconds) * 1000) idleSeconds += kReadWaitSeconds;
  if (!s->IsConnected(0)) return -1;
  if (nowMs() >= silentUntil_) {
    // A server that accepted the request and then says nothing must not
    // hold the program for good.
    msprintf("tMsgManager - Timeout waiting for data.\n");
    return -1;
  }
  return 0;
}

int tMsgManager::ReadFull(tSocketBase* s, unsigned char* dst, uint32_t n) {
  uint32_t filled = 0;
  while (filled < n) {
    uint32_t want = n - filled;
    if (want > kReadChunk) want = kReadChunk;
    const int r = ReadSome(s, dst + filled, want);
    if (r < 0) return -1;
    filled += static_cast<uint32_t>(r);
  }
  return static_cast<int>(filled);
}

int tMsgManager::ReceiveDataPack(tSocketBase* s, TDataPack* pack) {
  if (s == nullptr || pack == nullptr) return -1;
  silentUntil_ = nowMs() + dataWaitMs;
  // No read asks for more than the frame still owes, so a frame is never
  // taken from the stream together with the start of the next one.
  unsigned char word[4];
  if (ReadFull(s, word, 4) < 0) return -1;
  const uint32_t head = getU32(word);
  const bool compressed = (head & 0x80000000u) != 0;
  const uint32_t announced = head & 0x7FFFFFFFu;
  // The announced size is checked before anything is allocated for it.
  if (announced < (compressed ? 5 : kPackHeader) || announced > (compressed ? kMaxPackSize + 4 : kMaxPackSize)) {
    GenError(8, MSGMANAGER_SOURCE, __LINE__);
    return -1;
  }
  if (!compressed) {
    pack->BufferSize(announced);
    if (ReadFull(s, pack->Memory(), announced) < 0) return -1;
    return static_cast<int>(announced);
  }

  scratch_.resize(announced);
  if (ReadFull(s, scratch_.data(), announced) < 0) return -1;
  const uint32_t plain = getU32(scratch_.data());
  if (plain < kPackHeader || plain > kMaxPackSize) {
    GenError(8, MSGMANAGER_SOURCE, __LINE__);
    return -1;
  }
  pack->BufferSize(plain);
  uint32_t expanded = plain;
  if (ap_uncompress(pack->Memory(), &expanded, scratch_.data() + 4, announced - 4) != 0)
    DoAssert(MSGMANAGER_SOURCE, __LINE__, "[tMsgManager::ReceiveDataPack] Uncompress protocol buffer error.");
  // Fewer bytes than announced: the pack's own length word no longer matches
  // its size, which the caller reports as a sync error.
  if (expanded < plain) pack->BufferSize(expanded);
  return static_cast<int>(expanded);
}

void tMsgManager::GenError(int code, const char* file, unsigned int line) {
  if (status == kFailed) return;
  status = kFailed;
  errorCode = static_cast<char>(code);
  if (socket != nullptr) {
    socket->ShutDown(SHUT_WR);
    struct linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 30;
    socket->SetSockOpt(SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
    socket->Close();
  }
  throw new tConnnErrorException(static_cast<char>(code), file, line);
}

int tMsgManager::IdleWatchHandle() {
  if ((status != kIdle && status != kNew) || socket == nullptr || packsWithMore_ > 0) return -1;
  return socket->Handle();
}

void tMsgManager::CheckIdle() {
  const int h = IdleWatchHandle();
  if (h < 0) return;
  pollfd p{h, POLLIN | POLLRDHUP, 0};
  int rc;
  do {
    rc = poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return;
  // The peer's end of the stream (POLLRDHUP, with or without bytes before
  // it), a reset (POLLERR, POLLHUP) or a descriptor gone bad.
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) GenError(8, MSGMANAGER_SOURCE, __LINE__);
}

// ---- tMsgManCli ----

tMsgManCli::tMsgManCli(uint16_t connId_, tSocketBase* socket_, MessageCallback callback, const char* host_,
                       int port_)
    : tMsgManager(socket_, 1), connId(connId_), messageCallback(callback), host(host_), port(port_) {}

tMsgManCli::~tMsgManCli() { delete socket; }

void tMsgManCli::ExecMsg(TMsgPack* msg, unsigned char& answered) {
  answered = 0;
  if (messageCallback == nullptr) return;
  messageCallback(connId, msg->Handle(), msg->Code(), msg->Payload(), static_cast<int>(msg->PayloadSize()),
                  &answered);
}

unsigned char tMsgManCli::DoOnTimeOut() { return timeOutCallback != nullptr ? timeOutCallback(connId) : 1; }

/*
 * Listens on the loopback address and plays the application server's side of the protocol. An
 * acceptor thread gives each connection a thread of its own, which settles plain or TLS, reads the
 * login packet, sends the login answer and then serves framed packs of messages. The last message
 * of a client's pack is the request; its answer comes from the program named in the start message
 * or, without one, from the script. What clients send is recorded under lock_, which also guards
 * most settings, while listeners are called outside it. Stopping raises a flag and signals an
 * eventfd that the waits watch, then joins the acceptor before the sessions.
 */
#include "standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace appserver {

namespace {

constexpr size_t kLoginPacket = 134;
// The answer's layout: the error at 17, the host from 18, the port from 273 and the TLS flag in
// the last byte, 538.
constexpr size_t kLoginAnswer = 539;
constexpr int kHandshakeLimitSeconds = 10;
// The content type that opens a ClientHello's record. A plain login opens with '-' (0x2D), so one
// byte tells the two apart.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

bool makeCertificate(SSL_CTX* ctx, bool expired);

// One connection: the descriptor, and the TLS session over it when there is one.
struct Link {
  // Neither member is owned: session makes both last as long as the Link and releases them at its
  // end.
  int fd = -1;
  SSL* ssl = nullptr;
};

// Does no length check; the caller must have four bytes at p.
uint32_t getU32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t getU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Loops because a send may take part of the data. MSG_NOSIGNAL keeps a vanished client from
// raising SIGPIPE on a plain socket; SSL_write has no such flag, which is why start ignores the
// signal when TLS is on. SSL_write takes an int length, hence the cap.
bool writeAll(const Link& l, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = l.ssl != nullptr ? SSL_write(l.ssl, p, n > INT_MAX ? INT_MAX : int(n)) : send(l.fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Waits until fd is readable (1), the stand-in stops or the wait fails (-1),
// or limitMs passes (0; a negative limit waits without one).
int waitReadable(int fd, int stopFd, int limitMs) {
  pollfd q[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  int r;
  do {
    // Without a stop descriptor just the first entry is polled. A signal restarts the wait with
    // the full limit.
    r = poll(q, stopFd >= 0 ? 2 : 1, limitMs);
  } while (r < 0 && errno == EINTR);
  // A stop wins over data that is ready at the same time. A hang-up or socket error counts as
  // readable, and the read that follows finds it out.
  if (r < 0 || (stopFd >= 0 && (q[1].revents & POLLIN) != 0)) return -1;
  return r == 0 ? 0 : 1;
}

}  // namespace

// Low byte first: 0xAB21 goes out as 21 AB.
void putU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void putU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Creation is addressed to handle 1; the new object's own handle travels in the fields, followed
// by its owner's. Messages to the new handle must come after this one.
Msg CreateMsg(uint16_t code, uint16_t id, uint16_t owner) {
  Msg m{1, code, {}};
  putU16(m.fields, id);
  putU16(m.fields, owner);
  return m;
}

Msg TextMsg(uint16_t handle, const std::string& text) {
  Msg m{handle, 0x00F2, {}};  // MS_SETTEXT
  putText(m.fields, text);
  return m;
}

Msg AttachMsg(uint16_t handle, uint16_t to) {
  Msg m{handle, 0x00E9, {}};  // MS_SETPARENTWINDOW
  putU16(m.fields, to);
  return m;
}

Msg SizeMsg(uint16_t handle, uint16_t width, uint16_t height) {
  // One byte and four 16-bit numbers, nine bytes in all. For 400 by 300 they are 00, 00 00, 00 00,
  // 90 01, 2C 01.
  Msg m{handle, 0x00C6, {0}};  // MS_SETBOUNDS: lRealCoord, left, top, width, height
  for (uint16_t v : {uint16_t(0), uint16_t(0), width, height}) putU16(m.fields, v);
  return m;
}

Msg BoxMsg(const std::string& text, const std::string& caption, uint32_t buttons) {
  Msg m{1, kMessageBox, {}};
  putText(m.fields, text);
  putText(m.fields, caption);
  putU32(m.fields, buttons);
  return m;
}

void putText(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

namespace {

// A pack is a two-byte mark, its total length in four bytes, then the messages. Each message's
// length counts its handle, code and fields but not the length itself. A bare return is thus 14
// bytes: 6 of header, a length of 4, and the 4 bytes it counts.
Bytes buildPack(const Pack& p) {
  Bytes b;
  putU16(b, 0xAB21);
  putU32(b, 0);
  for (const Msg& m : p) {
    putU32(b, uint32_t(4 + m.fields.size()));
    putU16(b, m.handle);
    putU16(b, m.code);
    b.insert(b.end(), m.fields.begin(), m.fields.end());
  }
  const uint32_t n = uint32_t(b.size());
  // The total is known once the messages are in, so it is written over the zero put at offset 2.
  // It includes the six header bytes.
  for (int i = 0; i < 4; ++i) b[2 + i] = static_cast<unsigned char>(n >> (8 * i));
  return b;
}

// The client's rule: compressed when the plain frame would exceed 128 bytes.
bool writeFrame(const Link& fd, const Bytes& pack) {
  Bytes f;
  // The four bytes are the frame's length word: a pack of 124 bytes makes 128 and goes plain, one
  // of 125 is compressed.
  if (pack.size() + 4 > 128) {
    uLongf c = compressBound(pack.size());
    Bytes z(c);
    if (compress(z.data(), &c, pack.data(), pack.size()) == Z_OK) {
      // The top bit marks a compressed frame. The length covers the plain-size word as well as the
      // compressed bytes, hence the 4, and readPack takes the same 4 off again.
      putU32(f, 0x80000000u | uint32_t(c + 4));
      putU32(f, uint32_t(pack.size()));
      f.insert(f.end(), z.begin(), z.begin() + long(c));
      return writeAll(fd, f.data(), f.size());
    }
  }
  // Reached for short packs and also when compression fails, so the pack still goes out.
  putU32(f, uint32_t(pack.size()));
  f.insert(f.end(), pack.begin(), pack.end());
  return writeAll(fd, f.data(), f.size());
}

}  // namespace

Script DialogScript() {
  Script s;
  // The program's start shows the dialog and ends the answer in the same
  // pack: nothing is asked of the client yet.
  Pack dialog = {CreateMsg(0x0207, 2, 1),  // MS_CREATEDIALOG
                 TextMsg(2, kDialogTitle),
                 CreateMsg(0x0028, 3, 2),  // MS_CREATEBUTTON
                 TextMsg(3, kButtonText),
                 Msg{2, 0x00F7, {}},  // MS_SHOW
                 Msg{1, kReturn, {}}};
  // A client may start a program with one of three codes, and each gets the same dialog.
  for (uint16_t start : {uint16_t(0x000B), uint16_t(0x823E), uint16_t(0xA22D)})  // the start messages
    s.answers[start] = {dialog};
  // The button's click asks the message box; the client's answer (0xC16E
  // with nreturn) is read before the click's answer ends.
  s.answers[0x8021] = {{BoxMsg(kBoxText, kBoxCaption, kBoxYesNo)}};  // MS_CLICK
  return s;
}

namespace {

// A program that answers each request code with fixed packs, in order.
class PackProgram : public Program {
 public:
  explicit PackProgram(std::map<uint16_t, std::vector<Pack>> answers) : answers_(std::move(answers)) {}
  // The session calls this until it gets an empty pack, with the client's reply between two calls.
  // The place reached is kept per request code, so another request served in the meantime does not
  // move it.
  Pack next(const Msg& request) override {
    auto it = answers_.find(request.code);
    size_t& at = at_[request.code];
    if (it == answers_.end() || at == it->second.size()) {
      at = 0;  // this answer is over; the next request starts again
      return {};
    }
    return it->second[at++];
  }

 private:
  std::map<uint16_t, std::vector<Pack>> answers_;
  std::map<uint16_t, size_t> at_;
};

}  // namespace

namespace {

class Flood : public Program {
 public:
  // Whatever the request, a pack comes back without a kReturn to end the answer, so the session
  // sends one, waits for the client's reply and asks for the next.
  Pack next(const Msg&) override {
    if (!shown_) {
      shown_ = true;
      return {CreateMsg(0x0207, 2, 1), TextMsg(2, kFloodTitle), Msg{2, 0x00F7, {}}};  // MS_CREATEDIALOG, MS_SHOW
    }
    // Each title differs, as a program's updates do.
    Pack texts;
    for (int i = 0; i < kFloodTexts; ++i) {
      // The letter runs from a to z and starts over at the 27th title. The count lives on between
      // packs, so the first title of a pack also differs from the last of the one before.
      std::string text(kFloodTextSize, static_cast<char>('a' + count_ % 26));
      ++count_;
      texts.push_back(TextMsg(2, text));
    }
    return texts;
  }

 private:
  bool shown_ = false;
  uint64_t count_ = 0;
};

}  // namespace

// The report function goes unused; it is there because the programs_ table needs makers of one
// signature.
std::unique_ptr<Program> FloodProgram(std::function<void(const std::string&)>) {
  return std::unique_ptr<Program>(new Flood());
}

std::unique_ptr<Program> NestedDialogProgram(std::function<void(const std::string&)>) {
  auto centred = [](uint16_t handle) { return Msg{handle, 0x00CA, {1}}; };  // MS_SETCENTERED
  const uint16_t button = 3, second = 4;
  Pack dialogs = {CreateMsg(0x0207, kOuterDialog, 1),  // MS_CREATEDIALOG
                  TextMsg(kOuterDialog, kOuterTitle),
                  centred(kOuterDialog),
                  SizeMsg(kOuterDialog, 300, 200),
                  CreateMsg(0x0028, button, kOuterDialog),  // MS_CREATEBUTTON
                  AttachMsg(button, kOuterDialog),
                  TextMsg(button, kButtonText),
                  CreateMsg(0x0028, second, kOuterDialog),
                  AttachMsg(second, kOuterDialog),
                  TextMsg(second, kSecondButtonText),
                  CreateMsg(0x0207, kInnerDialog, kOuterDialog),
                  TextMsg(kInnerDialog, kInnerTitle),
                  centred(kInnerDialog),
                  SizeMsg(kInnerDialog, 200, 100),
                  Msg{kInnerDialog, 0x00F7, {}},  // MS_SHOW
                  Msg{kOuterDialog, 0x00F7, {}},
                  Msg{1, kReturn, {}}};
  std::map<uint16_t, std::vector<Pack>> answers;
  answers[0x823E] = {dialogs};
  // MS_QUERYCOORS (lRealCoords) waits for the client's reply; then the inner
  // dialog goes.
  answers[0x8021] = {{Msg{kInnerDialog, 0x80B4, {0}}}, {Msg{kInnerDialog, 0x0167, {}}}};
  // Both packs for the click end in a message that asks for a reply, so PackProgram hands out the
  // second after the first is answered, and the session adds the closing return.
  return std::unique_ptr<Program>(new PackProgram(std::move(answers)));
}

std::unique_ptr<Program> BulkyProgram(std::function<void(const std::string&)>) {
  return BulkyProgramOf(kBulkyTitleSize);
}

std::unique_ptr<Program> BulkyProgramOf(size_t titleBytes) {
  // Starts from the plain dialog's answers and replaces the click's, so the window's title is what
  // grows. The kReturn in the same pack means no reply is awaited.
  std::map<uint16_t, std::vector<Pack>> answers = DialogScript().answers;
  answers[0x8021] = {{TextMsg(2, std::string(titleBytes, 'x')), Msg{1, kReturn, {}}}};  // MS_CLICK
  return std::unique_ptr<Program>(new PackProgram(std::move(answers)));
}

// The table maps the name a start message carries to the maker of its program. setProgram can
// replace an entry; a program already running keeps going as it was made.
StandIn::StandIn() : script_(DialogScript()) {
  programs_[kProtectedProgram] = ProtectedValueProgram;
  programs_[kGridProgram] = GridEntryProgram;
  programs_[kFilesProgram] = FilesProgram;
  programs_[kNestedProgram] = NestedDialogProgram;
  programs_[kMenusProgram] = MenusProgram;
  programs_[kBulkyProgram] = BulkyProgram;
  programs_[kFloodProgram] = FloodProgram;
}

void StandIn::setProgram(const std::string& name, ProgramMaker make) {
  std::lock_guard<std::mutex> g(lock_);
  programs_[name] = std::move(make);
}

std::vector<std::string> StandIn::reports() {
  std::lock_guard<std::mutex> g(lock_);
  return reports_;
}

void StandIn::setReportListener(std::function<void(const std::string&)> listener) {
  std::lock_guard<std::mutex> g(lock_);
  reportListener_ = std::move(listener);
}

StandIn::~StandIn() {
  // Sessions use tlsCtx_, so they must be joined before it is freed.
  stop();
  SSL_CTX_free(tlsCtx_);
}

void StandIn::setLogins(std::vector<LoginReply> replies) {
  std::lock_guard<std::mutex> g(lock_);
  logins_ = std::move(replies);
  // A new list is handed out from its first entry, however far the old one had got.
  loginIndex_ = 0;
}

void StandIn::setScript(Script s) {
  std::lock_guard<std::mutex> g(lock_);
  script_ = std::move(s);
}

void StandIn::setReplyListener(std::function<void(const Received&)> listener) {
  std::lock_guard<std::mutex> g(lock_);
  replyListener_ = std::move(listener);
}

// A negative number means the full answer. Zero sends nothing and a larger number that many
// leading bytes, after which the connection is ended, or held open under Silence::Login.
void StandIn::setShortAnswer(int bytes) {
  std::lock_guard<std::mutex> g(lock_);
  shortAnswer_ = bytes;
}

// Takes no lock although session threads read these settings, so it belongs before start. The TLS
// context is built at the first start that needs it and kept, so a later change of version or
// certificate has no effect on it.
void StandIn::setTls(TlsSettings settings) { tls_ = settings; }

std::vector<int> StandIn::tlsVersions() {
  std::lock_guard<std::mutex> g(lock_);
  return tlsVersions_;
}

std::vector<std::string> StandIn::tlsServerNames() {
  std::lock_guard<std::mutex> g(lock_);
  return tlsServerNames_;
}

void StandIn::setSilence(Silence s) {
  std::lock_guard<std::mutex> g(lock_);
  silence_ = s;
}

// Returns the port in use, or -1. Port 0 lets the system choose, and getsockname then tells which
// it chose.
int StandIn::start(int port) {
  if (tls_.mode != TlsMode::Off && tlsCtx_ == nullptr) {
    // A client that went away must not end the process on a TLS write.
    signal(SIGPIPE, SIG_IGN);
    tlsCtx_ = SSL_CTX_new(TLS_server_method());
    if (tlsCtx_ == nullptr) return -1;
    if (tls_.maxVersion != 0) {
      // Old versions need the lowest security level of the library.
      SSL_CTX_set_security_level(tlsCtx_, 0);
      // Zero means the lowest version the library supports, so the range reaches from there up to
      // maxVersion.
      SSL_CTX_set_min_proto_version(tlsCtx_, 0);
      SSL_CTX_set_max_proto_version(tlsCtx_, tls_.maxVersion);
    }
    if (!makeCertificate(tlsCtx_, tls_.expiredCertificate)) {
      SSL_CTX_free(tlsCtx_);
      tlsCtx_ = nullptr;
      return -1;
    }
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) return -1;
  int on = 1;
  // Lets a restart bind the same port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, SOMAXCONN) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return -1;
  }
  port_ = ntohs(a.sin_port);
  if (stopFd_ < 0) stopFd_ = eventfd(0, EFD_CLOEXEC);
  // Both flags are cleared before the acceptor starts, since its loop ends at once on a set
  // stopping_.
  stopping_ = false;
  aborting_ = false;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return port_;
}

// The order matters: the flag, then the wake-up, then the acceptor, then the sessions. With the
// acceptor joined no new session can appear while the list is taken. A second call finds listenFd_
// at -1 and does nothing.
void StandIn::stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  if (stopFd_ >= 0) {
    // Nobody reads the eventfd, so it stays readable and one write wakes every thread that polls
    // it, now or later.
    const uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  close(listenFd_);
  listenFd_ = -1;
  std::vector<std::thread> sessions;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Aborting sessions see the flag within a poll and reset their own
    // connection; a shutdown here would close it in order first.
    if (!aborting_)
      for (int fd : sessionFds_)
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    // The threads are taken out under the lock but joined after it: a session needs lock_ to
    // finish, and joining while holding it would deadlock.
    sessions.swap(sessions_);
  }
  for (std::thread& t : sessions) t.join();
  // Closed after the joins because the threads poll it. The next start then makes a fresh one that
  // is not yet signalled.
  if (stopFd_ >= 0) close(stopFd_);
  stopFd_ = -1;
}

void StandIn::abort() {
  // Set before stop, so that sessions woken by it already see that they must reset their
  // connections.
  aborting_ = true;
  stop();
}

void StandIn::acceptLoop() {
  while (!stopping_) {
    if (waitReadable(listenFd_, stopFd_, -1) <= 0) continue;
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Held until the descriptor and its thread are both listed. The new session blocks on lock_
    // where it first needs it, so it cannot clear its descriptor before it is listed.
    std::lock_guard<std::mutex> g(lock_);
    sessionFds_.push_back(fd);
    const int number = accepted_++;
    sessions_.emplace_back([this, fd, number] { session(fd, number); });
  }
}

std::vector<Bytes> StandIn::loginPackets() {
  std::lock_guard<std::mutex> g(lock_);
  return packets_;
}

std::vector<Received> StandIn::received() {
  std::lock_guard<std::mutex> g(lock_);
  return received_;
}

std::vector<unsigned char> StandIn::acks() {
  std::lock_guard<std::mutex> g(lock_);
  return acks_;
}

bool StandIn::waitFinished(int n, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Counts connections finished since the object was made, not since this call, so n is a running
  // total. Looks again every 2 ms.
  while (finished_.load() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

LoginReply StandIn::nextLogin() {
  std::lock_guard<std::mutex> g(lock_);
  // Entries are used up one per login in the order the sessions ask. Past the end a default reply
  // is given.
  if (loginIndex_ < logins_.size()) return logins_[loginIndex_++];
  return LoginReply{};
}

namespace {

// One session's reading side; false ends the session.
class Conn {
 public:
  Conn(const Link& link, const std::atomic<bool>& stopping, int stopFd, int idleLimitMs)
      : fd_(link.fd), ssl_(link.ssl), stopping_(stopping), stopFd_(stopFd), idleLimitMs_(idleLimitMs) {}

  // Fills p with exactly n bytes or fails; a failure ends the session, so bytes already taken are
  // not put back.
  bool readExact(unsigned char* p, size_t n) {
    while (n > 0) {
      if (stopping_) return false;
      // Bytes already decrypted sit inside the TLS session, where poll cannot see them. If a
      // record holds 100 bytes and 4 were read, the other 96 must be taken here, or the wait below
      // could last until the idle limit.
      if (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
        int got = SSL_read(ssl_, p, n > INT_MAX ? INT_MAX : int(n));
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
        continue;
      }
      // A client silent for the idle limit is dropped.
      if (waitReadable(fd_, stopFd_, idleLimitMs_) <= 0) return false;
      ssize_t got;
      if (ssl_ != nullptr) {
        got = SSL_read(ssl_, p, n > INT_MAX ? INT_MAX : int(n));
        // A record without data (the client's close or a key update).
        if (got <= 0 && SSL_get_error(ssl_, int(got)) == SSL_ERROR_WANT_READ) continue;
      } else {
        got = recv(fd_, p, n, 0);
      }
      if (got <= 0) return false;
      p += got;
      n -= size_t(got);
    }
    return true;
  }

  // One frame's pack, split into messages; false on a closed or bad stream.
  bool readPack(Pack& out) {
    unsigned char w[4];
    if (!readExact(w, 4)) return false;
    const uint32_t word = getU32(w);
    Bytes pack;
    if (word & 0x80000000u) {
      const uint32_t n = word & 0x7FFFFFFFu;
      // The least is the four-byte plain size and one compressed byte. The upper bound of 64 MiB
      // is tested before the buffer is made, so a wrong length cannot ask for up to 2 GiB.
      if (n < 5 || n > (64u << 20)) return false;
      Bytes z(n);
      if (!readExact(z.data(), n)) return false;
      uLongf plain = getU32(z.data());
      if (plain > (64u << 20)) return false;
      pack.resize(plain);
      if (uncompress(pack.data(), &plain, z.data() + 4, n - 4) != Z_OK || plain != pack.size()) return false;
    } else {
      if (word < 6 || word > (64u << 20)) return false;
      pack.resize(word);
      if (!readExact(pack.data(), word)) return false;
    }
    if (getU16(pack.data()) != 0xAB21 || getU32(pack.data() + 2) != pack.size()) return false;
    out.clear();
    size_t at = 6;
    while (at < pack.size()) {
      if (pack.size() - at < 4) return false;
      const uint32_t len = getU32(pack.data() + at);
      at += 4;
      // The length includes the handle and code, so under 4 is malformed. Comparing with the rest
      // of the pack avoids an addition that could overflow.
      if (len < 4 || len > pack.size() - at) return false;
      Msg m;
      m.handle = getU16(pack.data() + at);
      m.code = getU16(pack.data() + at + 2);
      // The fields are what is left after handle and code: a length of 9 leaves five bytes.
      m.fields.assign(pack.begin() + long(at + 4), pack.begin() + long(at + len));
      out.push_back(std::move(m));
      at += len;
    }
    return true;
  }

  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  int stopFd_;
  int idleLimitMs_;
};

// A self-signed P-256 certificate for "localhost" and its key, made fresh.
bool makeCertificate(SSL_CTX* ctx, bool expired) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    // X.509 counts versions from zero, so 2 stands for version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    const long day = 24 * 60 * 60;
    // The normal span runs from a day ago to 30 days ahead, which tolerates a client clock
    // slightly behind. The expired one runs from 30 days ago to yesterday.
    X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -30 * day : -day);
    X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -day : 30 * day);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer and subject are the same name, and the certificate's own key signs it.
    X509_set_issuer_name(cert, name);
    ok = X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0 &&
         SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  }
  // The SSL context holds its own references by now, so these calls drop just the local ones. Both
  // accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return ok;
}

// Waits (bounded by the idle limit) for the client's first byte without
// taking it; -1 when the client sent nothing or went away.
int peekFirstByte(int fd, int stopFd, int idleLimitMs) {
  if (waitReadable(fd, stopFd, idleLimitMs) <= 0) return -1;
  unsigned char b;
  // MSG_PEEK leaves the byte in the socket, where the login read or the TLS handshake finds it
  // again.
  return recv(fd, &b, 1, MSG_PEEK) == 1 ? b : -1;
}

}  // namespace

void StandIn::session(int fd, int number) {
  const int idleLimitMs = static_cast<int>(idleLimit_.count());
  Link link{fd, nullptr};
  bool proceed = true;
  bool refused = false;
  // With TLS only there is no look at the first byte: a plain client simply fails the handshake.
  bool useTls = tls_.mode == TlsMode::Only;
  if (tls_.mode != TlsMode::Only) {
    const int first = peekFirstByte(fd, stopFd_, idleLimitMs);
    if (first < 0) {
      proceed = false;
    } else if (first == kTlsHandshakeRecord) {
      if (tls_.mode == TlsMode::Off) {
        // A plain server cannot read a ClientHello as a login: it hangs up.
        hellosRefused_.fetch_add(1);
        refused = true;
        proceed = false;
      } else {
        useTls = true;
      }
    }
  }
  if (proceed && useTls) {
    link.ssl = SSL_new(tlsCtx_);
    proceed = link.ssl != nullptr && SSL_set_fd(link.ssl, fd) == 1;
    // A client that never finishes its handshake is not waited for long.
    timeval limit{kHandshakeLimitSeconds, 0};
    // The handshake reads the socket inside SSL_accept, outside waitReadable, so the limit is set
    // on the socket. It applies to each read, not to the handshake as a whole.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (proceed && SSL_accept(link.ssl) == 1) {
      const char* name = SSL_get_servername(link.ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard<std::mutex> g(lock_);
      tlsVersions_.push_back(SSL_version(link.ssl));
      tlsServerNames_.push_back(name != nullptr ? name : "");
      tlsSessions_.fetch_add(1);
    } else {
      proceed = false;
    }
    // Takes the limit off again; from here on waitReadable bounds the waits by the idle limit.
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    ERR_clear_error();
  }
  Conn c(link, stopping_, stopFd_, idleLimitMs);
  // The listener is copied under the lock and called after it, so it may call back into the server
  // without a deadlock. Every message is stored, but just the kReturn ones reach the listener and
  // the counter.
  auto record = [&](const Pack& p) {
    std::function<void(const Received&)> listener;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (const Msg& m : p) received_.push_back(Received{number, m});
      listener = replyListener_;
    }
    for (const Msg& m : p) {
      if (m.code != kReturn) continue;
      replies_.fetch_add(1);
      if (listener) listener(Received{number, m});
    }
  };
  auto readPack = [&](Pack& p) {
    if (!c.readPack(p)) return false;
    record(p);
    // A pack without messages ends the session, which lets the callers use p.back() without a
    // check.
    return !p.empty();
  };
  // The program a start message names, played instead of the script.
  std::unique_ptr<Program> program;
  auto report = [this, number](const std::string& text) {
    const std::string line = "connection " + std::to_string(number) + ": " + text;
    std::function<void(const std::string&)> listener;
    {
      std::lock_guard<std::mutex> g(lock_);
      reports_.push_back(line);
      listener = reportListener_;
    }
    if (listener) listener(line);
  };
  auto chooseProgram = [&](const Msg& request) {
    // MS_REMOTESTARTED: rtype and plugin (four bytes each), then prog.
    if (program != nullptr || request.code != 0x823E || request.fields.size() <= 8) return;
    std::string name;
    // The name starts after the two four-byte fields and ends at a zero or the end of the fields.
    // An unknown name leaves program empty, and the script answers.
    for (size_t i = 8; i < request.fields.size() && request.fields[i] != 0; ++i) name += char(request.fields[i]);
    ProgramMaker make;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = programs_.find(name);
      if (it != programs_.end()) make = it->second;
    }
    if (make) program = make(report);
  };
  // serve: answers one request; awaitReply: reads until the client's pack
  // ends with BIT_END, serving nested requests on the way.
  std::function<bool(const Msg&)> serve;
  // Calls serve and is called by it, which is why serve is declared first and filled in
  // afterwards.
  auto awaitReply = [&]() -> bool {
    for (;;) {
      Pack p;
      if (!readPack(p)) return false;
      const Msg& last = p.back();
      // The program hears the reply before the end bit is looked at, so its state is up to date
      // when serve next asks it for a pack.
      if (last.code == kReturn && program != nullptr) program->reply(last);
      if (last.code & kBitEnd) return true;
      if (last.code == kQuit) return false;
      // The client may ask something, such as a click, before it replies. That request is answered
      // in full by a nested serve, and then the wait for the reply goes on.
      if (!serve(last)) return false;
    }
  };
  serve = [&](const Msg& request) -> bool {
    chooseProgram(request);
    if (program != nullptr) {
      for (;;) {
        Pack pk = program->next(request);
        // An empty pack means the program has nothing more to send, and the bare return below ends
        // the answer. A pack whose last message has the end bit closes it directly, without that
        // return.
        if (pk.empty()) break;
        if (!writeFrame(link, buildPack(pk))) return false;
        const uint16_t code = pk.back().code;
        if (code & kBitEnd) return true;
        if (code == kQuit) return false;
        if (!awaitReply()) return false;
      }
      return writeFrame(link, buildPack({Msg{request.handle, kReturn, {}}}));
    }
    std::vector<Pack> packs;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = script_.answers.find(request.code);
      // Copied so that the lock is not held while the packs go out and setScript can replace the
      // script meanwhile.
      if (it != script_.answers.end()) packs = it->second;
    }
    for (const Pack& pk : packs) {
      if (pk.empty()) continue;
      if (!writeFrame(link, buildPack(pk))) return false;
      const uint16_t code = pk.back().code;
      if (code & kBitEnd) return true;
      if (code == kQuit) return false;
      if (!awaitReply()) return false;
    }
    // Also answers a request the script does not know, so the client is not left waiting.
    return writeFrame(link, buildPack({Msg{request.handle, kReturn, {}}}));
  };

  Silence silence;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Read once per connection; a later setSilence affects connections that have not come this
    // far.
    silence = silence_;
  }
  // Takes whatever the client sends and says nothing, until the client
  // closes or the server stops.
  auto keepSilent = [&] {
    unsigned char sink[512];
    while (!stopping_) {
      // No limit here: a silent client is not dropped by the idle limit. Over TLS the bytes are
      // thrown away undecrypted.
      if (waitReadable(fd, stopFd_, -1) <= 0) break;
      if (recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
  };

  unsigned char packet[kLoginPacket];
  bool ok = proceed && c.readExact(packet, sizeof packet) && memcmp(packet, "--KORBELMUNT--", 14) == 0;
  if (ok) {
    {
      std::lock_guard<std::mutex> g(lock_);
      packets_.push_back(Bytes(packet, packet + sizeof packet));
    }
    unsigned char extra[66];
    // This kind of login is 66 bytes longer, 200 in all. They must be read though they are not
    // recorded, or the first four would be taken for a frame's length.
    if (packet[15] == 12) ok = c.readExact(extra, sizeof extra);
  }
  if (ok && silence == Silence::Login) {
    // The part of an accepted answer that setShortAnswer asks for, if any,
    // and then nothing more.
    int cut;
    {
      std::lock_guard<std::mutex> g(lock_);
      cut = shortAnswer_;
    }
    unsigned char answer[kLoginAnswer] = {};
    // The zeroed answer has no error, host, port or TLS flag, so its leading bytes are those of an
    // accepted login.
    if (cut > 0) writeAll(link, answer, size_t(cut) < sizeof answer ? size_t(cut) : sizeof answer);
    keepSilent();
    ok = false;
  }
  if (ok) {
    LoginReply reply = nextLogin();
    unsigned char answer[kLoginAnswer] = {};
    answer[17] = reply.error;
    // The copy covers bytes 18 to 271 and the port's below 273 to 536. Bytes 272 and 537 stay
    // zero, so even a cut text is terminated.
    strncpy(reinterpret_cast<char*>(answer + 18), reply.host.c_str(), 254);
    strncpy(reinterpret_cast<char*>(answer + 273), reply.port.c_str(), 264);
    answer[538] = reply.tls ? 1 : 0;
    int cut;
    {
      std::lock_guard<std::mutex> g(lock_);
      cut = shortAnswer_;
    }
    // A host that is empty or all blanks does not count as a redirect.
    const bool moved = reply.tls || reply.host.find_first_not_of(' ') != std::string::npos;
    if (cut >= 0) {
      writeAll(link, answer, size_t(cut) < sizeof answer ? size_t(cut) : sizeof answer);
    } else if (writeAll(link, answer, sizeof answer) && reply.error == 0) {
      if (moved) {
        // A client sent elsewhere, or told to come back over TLS, answers with a single byte.
        // Nothing is served on this connection after it.
        unsigned char ack = 0;
        if (c.readExact(&ack, 1)) {
          std::lock_guard<std::mutex> g(lock_);
          acks_.push_back(ack);
        }
      } else if (silence == Silence::AfterLogin) {
        // Requests are read and recorded, and none is answered.
        for (;;) {
          Pack p;
          if (!readPack(p)) break;
        }
      } else {
        for (;;) {
          Pack p;
          if (!readPack(p)) break;
          const Msg& last = p.back();
          if (last.code == kQuit) break;
          if (last.code & kBitEnd) continue;  // nothing was asked of the client
          if (!serve(last)) break;
        }
      }
    }
  }
  if (link.ssl != nullptr) {
    // Sends the TLS close notice, provided the handshake was completed. An abort leaves it out, so
    // that the client sees a reset and no orderly end.
    if (proceed && !aborting_) SSL_shutdown(link.ssl);
    ERR_clear_error();
  }
  if (aborting_) {
    // A zero linger makes the close a reset.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    // Let the client close first, so that it reads everything we sent.
    shutdown(fd, SHUT_WR);
    unsigned char sink[256];
    // Waits without a limit for the client's close; a stop ends it too.
    while (!stopping_) {
      if (waitReadable(fd, stopFd_, -1) <= 0) break;
      if (recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    // Must come before the close: the system may give the same number to a new connection, and
    // stop would then shut down the wrong one.
    for (int& s : sessionFds_)
      if (s == fd) s = -1;
  }
  // SSL_set_fd does not hand the descriptor over, so freeing the session leaves it open for the
  // close below.
  SSL_free(link.ssl);
  ERR_clear_error();
  close(fd);
  // A refused ClientHello was no session: waiting for the sessions that
  // follow it is not disturbed by it.
  if (!refused) finished_.fetch_add(1);
}

}  // namespace appserver

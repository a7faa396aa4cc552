// An application-server stand-in for tests and local runs: it accepts the
// client's login (or answers with an error, a redirection or a TLS request),
// then speaks framed message packs and plays a scripted session, in the
// clear or over TLS (with a certificate it makes at start-up). Its wire
// code is written on its own, over raw sockets and zlib, so that it checks
// the client rather than mirroring it. See README.md for its choices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace appserver {

using Bytes = std::vector<unsigned char>;

struct Msg {
  uint16_t handle = 0;
  uint16_t code = 0;
  Bytes fields;
};
using Pack = std::vector<Msg>;

// Field encoders of the client protocol (little-endian, texts NUL-terminated).
void putU16(Bytes& b, uint16_t v);
void putU32(Bytes& b, uint32_t v);
void putText(Bytes& b, const std::string& s);

// The messages the scripted sessions build their windows with: a control
// made by the session's root (handle 1) with its create code, its text
// (MS_SETTEXT), its parent (MS_SETPARENTWINDOW), and its size at the parent's
// origin (MS_SETBOUNDS); and a message box of the root (MS_MESSAGEBOX, which
// awaits the client's answer).
Msg CreateMsg(uint16_t code, uint16_t id, uint16_t owner);
Msg TextMsg(uint16_t handle, const std::string& text);
Msg AttachMsg(uint16_t handle, uint16_t to);
Msg SizeMsg(uint16_t handle, uint16_t width, uint16_t height);
Msg BoxMsg(const std::string& text, const std::string& caption, uint32_t buttons);

// Codes the stand-in speaks.
constexpr uint16_t kBitEnd = 0x4000;
constexpr uint16_t kBitCommit = 0x8000;
constexpr uint16_t kAck = 0x413A;     // MS_ACKL | BIT_END
constexpr uint16_t kReturn = 0xC16E;  // MS_RETURN | BIT_END | BIT_COMMIT
constexpr uint16_t kQuit = 0x816D;    // MS_QUIT | BIT_COMMIT
constexpr uint16_t kMessageBox = 0x809C;  // MS_MESSAGEBOX | BIT_COMMIT

// The built-in session's texts and its message box's buttons (Yes and No).
constexpr const char* kDialogTitle = "Stand-in dialog";
constexpr const char* kButtonText = "OK";
constexpr const char* kBoxText = "Do you want to go on?";
constexpr const char* kBoxCaption = "Stand-in";
constexpr uint32_t kBoxYesNo = 4;

// One answer of the login: error code, redirection host and port texts, TLS.
struct LoginReply {
  unsigned char error = 0;
  std::string host;
  std::string port;
  bool tls = false;
};

// What the server sends for a client request, by the request's code (the
// code of the last message of the client's pack): its packs in order. After
// a pack whose last message lacks BIT_END (and is not a quit) the server
// reads the client's reply or acknowledgement before the next pack. When
// the packs run out without an end, a bare 0xC16E on the request's handle
// ends the answer.
struct Script {
  std::map<uint16_t, std::vector<Pack>> answers;
};

// The built-in session: on the program's start (0x000B, 0x823E or 0xA22D) a
// dialog with a title and a button "OK"; each click of the button asks a
// message box, whose answer the client returns as 0xC16E with nreturn.
Script DialogScript();

// A program the stand-in plays in code rather than from a fixed script,
// chosen by the program name of the client's start message
// (MS_REMOTESTARTED's "prog"). One object per session.
class Program {
 public:
  virtual ~Program() = default;
  // The next pack of the answer to a request: called again after each pack
  // that awaited the client's reply, until a pack carries BIT_END or comes
  // back empty (then a bare 0xC16E ends the answer).
  virtual Pack next(const Msg& request) = 0;
  // The client's reply (0xC16E) to a pack that awaited one.
  virtual void reply(const Msg&) {}
};
// Makes a session's program; report(text) tells what the client did.
using ProgramMaker = std::function<std::unique_ptr<Program>(std::function<void(const std::string&)> report)>;

// The built-in program "protected": the key exchange with an RSA key made at
// the session's start, then a dialog with a text entry whose value travels
// AES-encrypted under the key block the client returned; each value the
// client sends back is decrypted and reported.
constexpr const char* kProtectedProgram = "protected";
constexpr const char* kProtectedTitle = "Protected value";
constexpr const char* kProtectedValue = "Opal-7731";
constexpr uint16_t kProtectedEntry = 4;
std::unique_ptr<Program> ProtectedValueProgram(std::function<void(const std::string&)> report);

// The built-in program "grid": the dialog and text entry of "protected" with
// a grid of two columns and two rows beside the entry; each value the user
// types is added as a row, then the server moves the grid to its second
// column and asks for the current column, reporting the answer.
constexpr const char* kGridProgram = "grid";
constexpr const char* kGridNameCaption = "Name";
constexpr const char* kGridImageCaption = "Image";
constexpr uint16_t kGrid = 5;
std::unique_ptr<Program> GridEntryProgram(std::function<void(const std::string&)> report);

// The built-in program "files": it sends a picture (MS_SENDBMPBUFFER, named
// kFilesPicture) and names it for the page (MS_SETIMGDICT), sends a style
// sheet (MS_SETCSS), writes kFilesContent into kFilesReport through file
// handles (create, write, close), asks the client to show that file to the
// user (MS_SENDFILETOREMOTEHTML), then shows dialog 2 titled kFilesTitle.
// Each answer is reported ("files: created handle 1", "files: wrote N bytes",
// "files: closed 1", "files: shown 1").
constexpr const char* kFilesProgram = "files";
constexpr const char* kFilesPicture = "logo";
constexpr const char* kFilesStyle = "/* the program's own look */\n.dialog .title { color: rgba(10, 20, 30, 255); }\n";
constexpr const char* kFilesReport = "report.txt";
constexpr const char* kFilesContent = "Quarterly report\nNorth 1200\nSouth 950\n";
constexpr const char* kFilesTitle = "Report ready";
std::unique_ptr<Program> FilesProgram(std::function<void(const std::string&)> report);

// The built-in program "nested": a centred dialog with two buttons and a
// centred dialog inside it. A click asks the inner dialog's coordinates (the
// client answers them as 0xC16E on the inner dialog's handle), then frees it.
constexpr const char* kNestedProgram = "nested";
constexpr const char* kOuterTitle = "Nested dialogs";
constexpr const char* kInnerTitle = "Inner dialog";
constexpr const char* kSecondButtonText = "Cancel";
constexpr uint16_t kOuterDialog = 2;
constexpr uint16_t kInnerDialog = 5;
std::unique_ptr<Program> NestedDialogProgram(std::function<void(const std::string&)> report);

// The built-in program "bulky": the built-in session's dialog, whose title
// each click sets to kBulkyTitleSize bytes of text, ending the click's answer
// at once (a program that answers with much at each click).
constexpr const char* kBulkyProgram = "bulky";
constexpr size_t kBulkyTitleSize = 16384;
std::unique_ptr<Program> BulkyProgram(std::function<void(const std::string&)> report);
// The same with titles of titleBytes (tessaro-appserver --bulky-bytes).
std::unique_ptr<Program> BulkyProgramOf(size_t titleBytes);

// The built-in program "menus": dialog kMenusDialog (400 x 300) titled
// kMenusTitle with a menu bar whose menu kMenusMenuText holds the items
// kMenusOpenText and kMenusCloseText, and a toolbar with one button
// kMenusToolText. Each item's
// action and each click of the button is reported ("menus: action on item
// 12 (Open)", "menus: click on button 21 (Save)").
constexpr const char* kMenusProgram = "menus";
constexpr const char* kMenusTitle = "Menus";
constexpr const char* kMenusMenuText = "File";
constexpr const char* kMenusOpenText = "Open";
constexpr const char* kMenusCloseText = "Close";
constexpr const char* kMenusToolText = "Save";
constexpr uint16_t kMenusDialog = 2;
std::unique_ptr<Program> MenusProgram(std::function<void(const std::string&)> report);

// The built-in program "flood": a server that never ends its answer. The
// start shows dialog 2 titled kFloodTitle without ending the answer, then
// sends pack after pack of kFloodTexts new titles of kFloodTextSize bytes
// each, every pack awaiting the client's acknowledgement, until the client
// goes or the server stops.
constexpr const char* kFloodProgram = "flood";
constexpr const char* kFloodTitle = "Flood";
constexpr int kFloodTexts = 16;
constexpr size_t kFloodTextSize = 4096;
std::unique_ptr<Program> FloodProgram(std::function<void(const std::string&)> report);

// How the stand-in meets a connection: Off speaks only in the clear and
// closes on a TLS ClientHello at once, as a plain server does; Only expects a
// TLS handshake first; Both takes TLS or plain by the first byte.
enum class TlsMode { Off, Only, Both };

struct TlsSettings {
  TlsMode mode = TlsMode::Off;
  // Highest version offered (TLS1_1_VERSION and so on); 0: the library's.
  int maxVersion = 0;
  // The certificate's validity ended yesterday.
  bool expiredCertificate = false;
};

struct Received {
  int connection;  // 0-based number of the accepted connection
  Msg msg;
};

class StandIn {
 public:
  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Replies to the first logins in order; later logins are accepted.
  void setLogins(std::vector<LoginReply> replies);
  void setScript(Script s);
  // A program played in code for the sessions that start it by name.
  void setProgram(const std::string& name, ProgramMaker make);
  // Lines the programs report ("connection N: ..."), kept, and a listener
  // told of each as it comes (on the session's thread, without the lock).
  std::vector<std::string> reports();
  void setReportListener(std::function<void(const std::string&)> listener);
  // Stop answering after this many bytes of the login answer (then close).
  void setShortAnswer(int bytes);
  // Before start.
  void setTls(TlsSettings settings);
  // A server that keeps the connection open and says nothing: from the
  // login packet on (after the part of the answer setShortAnswer gives), or
  // from the first request after an accepted login.
  enum class Silence { None, Login, AfterLogin };
  void setSilence(Silence s);
  // Before start: a client silent for this long is dropped (one minute
  // unless set). Sessions wait without polling, so the stand-in holds many
  // idle connections cheaply.
  void setIdleLimit(std::chrono::milliseconds limit) { idleLimit_ = limit; }

  // Listens on 127.0.0.1 (port 0: any free one); the port, or -1.
  int start(int port = 0);
  // Ends every session with an orderly close (the client reads the end of
  // the stream), as a host whose server process was killed does.
  void stop();
  // Ends every session with a reset instead, as a crashed host does.
  void abort();
  int port() const { return port_; }

  // What the clients sent so far (copies, under the lock).
  std::vector<Bytes> loginPackets();
  std::vector<Received> received();
  std::vector<unsigned char> acks();  // acknowledgement bytes after a redirection
  // Replies (0xC16E) the clients sent so far, and a listener told of each
  // one as it arrives (on the session's thread, without the lock held).
  int replies() const { return replies_.load(); }
  void setReplyListener(std::function<void(const Received&)> listener);
  // Sessions that ended (a connection refused for its ClientHello is none).
  int finishedSessions() const { return finished_.load(); }
  // TLS ClientHellos a plain-only stand-in refused; handshakes completed,
  // their versions and the server names the clients sent (empty: none).
  int tlsHellosRefused() const { return hellosRefused_.load(); }
  int tlsSessions() const { return tlsSessions_.load(); }
  std::vector<int> tlsVersions();
  std::vector<std::string> tlsServerNames();
  // Waits (bounded) until n sessions have finished; true when they have.
  bool waitFinished(int n, int seconds = 30);

 private:
  void acceptLoop();
  void session(int fd, int number);
  LoginReply nextLogin();

  std::mutex lock_;
  std::vector<LoginReply> logins_;
  size_t loginIndex_ = 0;
  int shortAnswer_ = -1;
  Silence silence_ = Silence::None;
  Script script_;
  std::map<std::string, ProgramMaker> programs_;
  std::vector<std::string> reports_;
  std::function<void(const std::string&)> reportListener_;
  std::vector<Bytes> packets_;
  std::vector<Received> received_;
  std::vector<unsigned char> acks_;
  std::vector<int> sessionFds_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
  int listenFd_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  // Readable once the stand-in stops: every wait of every session ends.
  int stopFd_ = -1;
  std::chrono::milliseconds idleLimit_{60000};
  std::atomic<bool> aborting_{false};
  std::atomic<int> finished_{0};
  std::atomic<int> replies_{0};
  std::function<void(const Received&)> replyListener_;
  int accepted_ = 0;
  TlsSettings tls_;
  SSL_CTX* tlsCtx_ = nullptr;
  std::atomic<int> hellosRefused_{0};
  std::atomic<int> tlsSessions_{0};
  std::vector<int> tlsVersions_;
  std::vector<std::string> tlsServerNames_;
};

}  // namespace appserver

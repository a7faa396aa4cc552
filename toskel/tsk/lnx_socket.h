// Socket operations of the framework's TCP handles and the address families
// of listening and outgoing sockets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "tsk/handle.h"

namespace Tessaro {

class Message_t;
class Context_t;
class Context_Manager_t;
class Logical_Protocols_Parms;

// Address families (AF_INET until changed; AF_UNSPEC for the client means both).
extern int IPV_familyServer;
extern int IPV_familyClient;

bool SocketSetFamilyServer(int family);
bool SocketSetFamilyClient(int family);
// Reads "IPV_FAMILY_SERVER" and "IPV_FAMILY_CLIENT" ("6": IPv6, "A": both).
void SocketFamiliesFromEnvironment();
bool SocketFamilyBind(sockaddr_in6* address, unsigned& length, const char* ip, int port, int& error);
unsigned SocketFamilyAddrIn(const sockaddr* address, unsigned length, sockaddr* out, unsigned& outLength);
void SocketFamilyPrint_address(const sockaddr* address, unsigned length);

bool SocketOpenAndListen(Context_Manager_t* manager, const char* ip, int port, int& portOrError,
                         char contextType, Logical_Protocols_Parms* parms);
bool SocketOpenAndListenInt(Handle_t*& handle, Context_Manager_t* manager, const char* host, int port,
                            int& error, Handle_State_e state, int socket, int family, char contextType,
                            Logical_Protocols_Parms* parms);
int SocketReceive(Message_t* message, Handle_t* handle);
int SocketSend(Message_t* message, Handle_t* handle);
// Sends what is left of a write from its byte `sent` on (its data, then its
// tail) in one call; the result is that of send (or sendfile for a tail
// read from a file).
ssize_t SendMessageBytes(int socket, const Message_t* message, uint64_t sent, int flags);
// All bytes a write sends.
inline uint64_t MessageBytes(const Message_t* message) { return message->bufferSize + message->tailSize; }
// Sends, in order and as far as the socket takes them without waiting, the
// bytes of the handle's queued writes not sent yet: called by whoever holds
// the handle's context (the engine sends a write only under that lock), for
// a handle about to be closed whose last writes were left to the engine.
void SocketSendQueued(Handle_t* handle);
// Closes the handle's socket. With linger (an end after the last answer
// was written, or the idle rule's end of a WebSocket) it goes gracefully:
// farewell (a TLS close_notify) is sent after everything written, the write
// side shut, and what the peer still sends read and dropped while the peer
// may still take what waits for it or send: an answer's until its client
// has neither taken nor sent for kLingerMs (one that did neither since it
// came) or kLingerQuietMs, a WebSocket's until its browser took all and
// sent nothing for kLingerMs; or until the peer ended its side or sent
// kLingerBytes, or at its bound (kAnswerLingerMaxMs for an answer,
// kWsLingerMs for a WebSocket's). Then
// the socket is closed in order, and what its peer has not taken yet is the
// system's to send: closed while its peer still takes and sends, the
// peer's next bytes would have the system reset the connection and drop
// what still waits. Without it the socket is closed at once. When
// kLingerSockets already linger and none whose place it may take may end,
// it is closed at once too, but what the peer sent already is read first
// (up to kLingerBytes) and farewell sent if it fits, so that the close does
// not reset the connection. A lingering socket keeps the connection's place
// among its client's connections until it closes.
// lingerMs: its least time, when longer than kLingerMs; given (a
// WebSocket's close), or with idleEnded, the socket is a WebSocket's, else
// an answer's, whose client takes by the rule of peerTakes. A refused
// WebSocket's (Handle_t::lingerYields) ends sooner, once its peer took
// nothing for kLingerMs, whatever it sends (peerTakes), on the clock its
// relay handed on (Handle_t::lingerTookAtMs), and gives way first in a
// full table.
// idleEnded: the idle rule ended it; lingering, it gives way next, ending in
// order as at its time.
// rest: the unsent bytes of a write cut short, sent ahead of everything
// (farewell only once they all went): the stream ends at a frame's (a
// record's) edge, or where the rest stopped, with no byte of anything else.
void SocketClose(Handle_t* handle, bool linger = false, const std::string& rest = std::string(),
                 const std::string& farewell = std::string(), int lingerMs = 0, bool idleEnded = false);
// The most of a cut write's rest kept for its lingering close; a longer one
// is dropped, and its stream ends where it stopped.
constexpr uint64_t kCutRestBytes = 4ull << 20;
constexpr int kLingerMs = 2000;
// A WebSocket the host ended lingers as long as its peer has to take the last
// frames and the close frame: it may have been sending, not reading, then.
// A refused one as long only while its peer takes what was queued for it.
constexpr int kWsLingerMs = 10000;
// The bound of an answer's linger while its client takes and sends. The
// host hands a whole answer to the system at once (up to its send buffer,
// some MiB), so the linger starts as the client begins to take it: a 900 KiB
// answer taken at 20 KiB/s needs some 45 s. A client that still takes
// after this has had a minute.
constexpr int kAnswerLingerMaxMs = 60000;
// How long an answer's client that took or sent may then do neither before
// its socket ends: longer than the steps in which a slow reader's system
// takes.
constexpr int kLingerQuietMs = 5000;
constexpr uint64_t kLingerBytes = 4ull << 20;
// What a refused WebSocket's peer takes within kLingerMs, of what waits for
// it, to count as taking: a peer that reads nothing still has its kernel
// accept a few KiB now and then, as it packs what it holds.
constexpr int64_t kLingerTakingBytes = 16 << 10;
// A lingering socket's time (kLingerMs unless a test set another): also how
// long a refused WebSocket's peer may take nothing before it is let go.
int lingerMs();
// The clock of a peer's taking: ms of the steady clock.
int64_t lingerClockMs();
// How often a watched peer's taking is looked at: a take is dated within it.
constexpr int kLingerLookMs = 100;
// What a watched socket's peer took: the bytes it had taken (those written
// to the socket less those it still holds) when it was last seen taking,
// and when (lingerClockMs).
struct PeerTaking {
  int64_t took = 0;
  int64_t atMs = 0;
};
// Starts watching the peer of fd, sent bytes written to it so far: it takes
// from now on. Or, handed over from the socket's writer before (tookAtMs not
// 0): it last took at tookAtMs, untaken bytes of that writer's waiting then,
// and what it takes of those and of the sent ones counts from there.
PeerTaking watchPeer(int fd, int64_t sent, int64_t nowMs, int64_t untaken = 0, int64_t tookAtMs = 0);
// The one rule of taking: the peer of fd, sent bytes written to it so far,
// takes when it took kLingerTakingBytes since it last took, or all that
// waited (the socket's queue empty); a queue that cannot be read took
// nothing. Notes a take in p; false once the peer took nothing for
// lingerMs().
bool peerTakes(int fd, int64_t sent, PeerTaking& p, int64_t nowMs);
// The rule itself: a peer that had taken took before and has taken taken
// now, queued bytes still waiting for it, took.
constexpr bool tookByTheRule(int64_t took, int64_t taken, int64_t queued) {
  return taken > took && (taken - took >= kLingerTakingBytes || queued == 0);
}
constexpr size_t kLingerSockets = 4096;
// The sockets the lingering table holds at a descriptor limit (0: none) when
// its bound is table: a quarter of the limit at most, so that lingering
// sockets leave the rest to the programs' and the connections' descriptors
// (the default "MaxPrograms" leaves that quarter free).
constexpr size_t lingerSocketsAt(uint64_t descriptors, size_t table = kLingerSockets) {
  return descriptors == 0 ? table : static_cast<size_t>(std::min<uint64_t>(table, std::max<uint64_t>(1, descriptors / 4)));
}
// Reads and drops what the peer of fd sent, without waiting, adding it to
// dropped: false once the peer ended its side, the socket failed, or
// dropped reached kLingerBytes. A socket closed with bytes unread resets
// its connection, and its peer loses what it has not taken yet.
bool readAndDrop(int fd, uint64_t& dropped);
// Whether a lingering socket may end early without loss to its peer: its
// write side shut (shut), all it sent acknowledged, its end too, and
// nothing its peer sent waiting unread. Closed with bytes unread it would
// reset the connection; with bytes unacknowledged, the reset that the
// peer's next bytes bring would drop them.
bool lingerCanEndWithoutLoss(int fd, bool shut);
// Sockets lingering now (for tests and reports).
size_t lingeringSockets();
// A smaller table, or a longer time, than kLingerSockets and kLingerMs, so
// that a test fills the table on any machine and what it checks never races
// a socket's time; 0 sets the constant back. The table still holds no more
// than lingerSocketsAt the process's descriptor limit.
void setLingerSocketsForTesting(size_t sockets);
void setLingerMsForTesting(int ms);
// The bounds of a linger (kAnswerLingerMaxMs, kWsLingerMs) divided by
// divisor, so that a test sees a socket reach its bound within seconds;
// 0 or 1 sets them back. A socket keeps the bound it came with.
void setLingerBoundsDivisorForTesting(int divisor);
// Ends at once (as at its time) the longest lingering socket of the peer's
// client, giving its place back: false when none lingers.
bool lingeringEndOldestOf(const sockaddr* peer);
int SocketConnect(Message_t* message, Handle_t* handle);
int SocketCreate(Handle_t* handle, bool bind, const char* host, int port, Context_Manager_t* manager,
                 int& family);
bool SocketCreateThreadPoolIO(Handle_t* handle, bool configure, int& error, void* context);
int CreateBindSocket(unsigned port, int& error, sockaddr_in6& address, unsigned& length, bool bind,
                     const char* host, int& family);
int BindSocket(int& socket, int& error, sockaddr_in6* address, unsigned length);
int NonBlockSocket(int& socket, int& error);
int ReuseSocket(int& socket, int& error);
void ProcMessage(Message_t* message, Context_Manager_t* manager, Context_t* context, Handle_t* handle);

}  // namespace Tessaro

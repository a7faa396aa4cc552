// Framework error numbers and the error lines written on standard error.
//
// Numbers: 100001..100039 framework errors (texts below); 200001..200209 a
// resolver failure with code c, reported as 200000 - c; anything else an
// errno value (or a result such as -1).
#pragma once

#include <atomic>
#include <cstdint>

namespace Tessaro {

enum TskError : int {
  TSK_ERR_EPOLL_CREATE = 100001,
  TSK_ERR_EPOLL_CLOSE = 100002,
  TSK_ERR_CONNECTION = 100003,
  TSK_ERR_ABORTED_BY_PEER = 100004,
  TSK_ERR_CLOSED_BY_PEER = 100005,
  TSK_ERR_URGENT_DATA = 100006,
  TSK_ERR_ACCEPT = 100007,
  TSK_ERR_CONNECT = 100008,
  TSK_ERR_CONNECT_EPOLL_ADD = 100009,
  TSK_ERR_SEND = 100010,
  TSK_ERR_RECEIVE = 100011,
  TSK_ERR_REMOVE_FD = 100012,
  TSK_ERR_ONACCEPT = 100013,
  TSK_ERR_NO_MORE_CLIENTS = 100014,
  TSK_ERR_CLIENT_OPEN = 100015,
  TSK_ERR_CLIENT_ACCEPT = 100016,
  TSK_ERR_ONCONNECT = 100017,
  TSK_ERR_ONSEND = 100018,
  TSK_ERR_ONSEND_NO_DATA = 100019,
  TSK_ERR_ONSEND_ZERO = 100020,
  TSK_ERR_ONRECEIVE = 100021,
  TSK_ERR_ONRECEIVE_NO_DATA = 100022,
  TSK_ERR_ONRECEIVE_ZERO = 100023,
  TSK_ERR_PASSIVE_CLIENT_EPOLL = 100024,
  TSK_ERR_EPOLL_WAIT = 100025,
  TSK_ERR_EPOLL_WAIT_TIMEOUT = 100026,
  TSK_ERR_THREAD_INSERT = 100027,
  TSK_ERR_THREAD_CREATE = 100028,
  TSK_ERR_THREAD_DETACH = 100029,
  TSK_ERR_THREAD_REMOVE = 100030,
  TSK_ERR_THREAD_CLOSE = 100031,
  TSK_ERR_THREAD_JOIN = 100032,
  TSK_ERR_INVALID_EVENT = 100033,
  TSK_ERR_INVALID_EVENT_STATE = 100034,
  TSK_ERR_GET_MESSAGE = 100035,
  TSK_ERR_SOCKET_CREATE = 100036,
  TSK_ERR_ADD_CLIENT = 100037,
  TSK_ERR_ROLLBACK_POSTED = 100038,
  TSK_ERR_INVALID = 100039,
};

// The last framework error number set by the engine, the worker threads and
// the socket layer; never cleared, not per thread. Atomic because any thread
// sets it: assign and read it as an int (use .load() for printf arguments).
extern std::atomic<int> toskel_errno;

// The framework text of n (100001..100039), or null for any other number.
const char* tskErrorText(int n);

// One line on standard error:
//   "<ctime>, (ERROR = <n as unsigned 64-bit>) <text>. <note>; [<file>:<line>]"
// or without a note "<ctime>, (ERROR = ...) <text> [<file>:<line>]".
void OS_PrintError(int n, const char* file, int line, const char* note);
// The same line as text (without the final line feed), for tests and callers
// that route it elsewhere.
void OS_FormatError(char* out, unsigned size, int n, const char* file, int line, const char* note);

// The engine's diagnostic line on standard error:
//   "YYMMDD-hhmmss <tag><line, 4 digits> <thread id, %010lu>| <text>\n"
// Used by the engine and its timers (tag "ENG").
void tskStderrLine(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace Tessaro

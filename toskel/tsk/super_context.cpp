/*
 * Writes trace entries about contexts, messages and requests to a numbered log file that is
 * replaced when it grows too large. The entry points format caller text into fixed buffers, so
 * long texts are cut, and write the whole entry under one static lock so that entries of different
 * threads do not mix. Message and request entries call openLog first, which opens or rotates the
 * file, and give up if there is none; log() writes to whatever is open, or to standard output.
 * File, name, size and sequence number are static and shared by all contexts. printMessage takes
 * another way, through ExecutionInfo.
 */
#include "tsk/super_context.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "tsk/ExecutionInfo.h"
#include "tsk/context.h"
#include "tsk/handle.h"
#include "tsk/util.h"

namespace Tessaro {

// Indexed by the message kind; kindText relies on both tables having exactly six entries.
const char* const MessageType[6] = {"NULL", "Accept from", "Connect to", "Read from", "Write to",
                                    "HTTP_PAGE_REQUEST"};
const char* const RequestType[6] = {"NULL", "Accept", "Connect", "Read", "Write", "HTTP_PAGE_REQUEST"};

// Recursive because the entry writers hold it while calling openLog, which locks it again.
std::recursive_mutex Super_Context::s_lock;
FILE* Super_Context::s_file = nullptr;
std::string Super_Context::s_fileName;
std::string Super_Context::s_filePath;
uint64_t Super_Context::s_fileSize = 0;
uint64_t Super_Context::s_fileSequence = 0;
bool Super_Context::s_logContextMessage = false;
bool Super_Context::s_logLpMessage = false;
bool Super_Context::s_LpHttpForceKeepConnection = false;
// One byte less than 100 * 1024 * 1024. The size is tested before an entry is written, so a file
// can exceed this by its last entry.
uint64_t Super_Context::s_rotateSize = 104857599ULL;

namespace {
const std::string kRule = std::string(168, '-') + "\n";

// Keeps the low 32 bits of the pthread handle, so the number can be negative and is not the thread
// id that system tools show.
int threadNumber() { return static_cast<int>(static_cast<int64_t>(pthread_self())); }

// A kind outside 0..5 prints as "NULL", the same as kind 0, instead of reading beyond the table.
const char* kindText(const char* const table[6], int kind) {
  return kind >= 0 && kind <= 5 ? table[kind] : "NULL";
}

std::string peerEndpoint(Handle_t* h) {
  std::string out;
  return tsk_util::formatRemoteEndpoint(out, h->socket.load());
}
std::string localEndpoint(Handle_t* h) {
  std::string out;
  return tsk_util::formatLocalEndpoint(out, h->socket.load());
}

// Writes under s_lock and counts the bytes into the size counter.
void put(const char* text, size_t length) {
  FILE* f = Super_Context::s_file ? Super_Context::s_file : stdout;
  fwrite(text, 1, length, f);
  // Adds the length asked for, not what fwrite reports, and also counts output that went to
  // stdout; openLog sets the counter back to 0 with each new file.
  Super_Context::s_fileSize += length;
}
void put(const std::string& text) { put(text.data(), text.size()); }

void putf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void putf(const char* fmt, ...) {
  char buffer[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buffer, sizeof buffer, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had: for 5000 characters only the 4095
  // in the buffer are written.
  put(buffer, std::min<size_t>(n, sizeof buffer - 1));
}

// The bytes are written raw by length, so zeros and line feeds in them reach the log unchanged.
// The literal lengths 8 and 9 must follow any change to the marker texts.
void putData(Message_Type_e kind, uint64_t size, const char* data) {
  if (kind == MSG_TYPE_ACCEPT || kind == MSG_TYPE_CONNECT || size == 0 || data == nullptr) return;
  put(">>>>>>>\n", 8);
  put(data, size);
  put("\n<<<<<<<\n", 9);
}

void finish() {
  put(kRule);
  // Flushing after every entry hands it to the system, so finished entries are not lost in the
  // stdio buffer if the process dies.
  if (Super_Context::s_file) fflush(Super_Context::s_file);
}
}  // namespace

std::string Super_Context::getTimestamp() {
  timespec ts{};
  int ms = 0;
  // Cuts to whole milliseconds, so 999999999 ns gives 999 and never 1000. If the clock call fails,
  // time() supplies the seconds and the milliseconds stay 0.
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0) ms = static_cast<int>(ts.tv_nsec / 1000000);
  else ts.tv_sec = time(nullptr);
  struct tm tmv;
  localtime_r(&ts.tv_sec, &tmv);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d-%02d-%02d.%03d", tmv.tm_year + 1900, tmv.tm_mon + 1,
           tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ms);
  return text;
}

std::string Super_Context::extractFileName(const char* path) {
  if (path == nullptr) return "";
  // The search starts at the second character, so a slash in first place does not count: "/a"
  // stays "/a" while "/usr/a" gives "a". For an empty path the offset is 0, which keeps the search
  // from starting past the terminator.
  const char* slash = strrchr(path + (path[0] ? 1 : 0), '/');
  return slash ? slash + 1 : path;
}

std::string Super_Context::contextNumber(uint64_t id) {
  // Negates the low 32 bits, turning ids just below a multiple of 2^32 into small numbers: low
  // bits 0xFFFFFFFE give 2.
  const uint32_t low = static_cast<uint32_t>(id);
  return "ctx:" + tsk_util::toString(static_cast<int32_t>(0u - low), 3, '0');
}

void Super_Context::printMessage(bool writeNow, const char* source, int line, int conCode, long retCode,
                                 const void* raw, uint64_t rawSize, const char* fmt, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ExecutionInfo info;
  // The finished text is passed through "%s" so that percent signs in it are not taken as formats
  // again.
  info.logMessage(writeNow, source, line, conCode, retCode, raw, rawSize, "%s", text);
}

void Super_Context::makeBaseName() {
  char exe[1024];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink does not terminate its result, so the string is built from the returned length.
  std::string path = n > 0 ? std::string(exe, n) : std::string("tessaro");
  // s_filePath is put in front as it stands and must end with a slash to name a directory. When it
  // is empty, the log goes next to the executable.
  if (!s_filePath.empty()) s_fileName = s_filePath + extractFileName(path.c_str());
  else s_fileName = path;
  s_fileName += " " + getTimestamp();
}

// Does nothing while the open file is within the limit. Beyond it, the file is closed and the next
// number is opened under the same base name; with no file open, a new base name is made first.
// Callers must check s_file afterwards, as opening can fail.
void Super_Context::openLog() {
  std::lock_guard<std::recursive_mutex> g(s_lock);
  if (s_file != nullptr) {
    if (s_fileSize <= s_rotateSize) return;
    fclose(s_file);
    s_file = nullptr;
    ++s_fileSequence;
    // Keeps the ten files before the current one: when the sequence reaches 11, number 0 is
    // deleted.
    if (s_fileSequence > 10) {
      char old[32];
      snprintf(old, sizeof old, " %010llu.log", static_cast<unsigned long long>(s_fileSequence - 11));
      unlink((s_fileName + old).c_str());
    }
  } else {
    makeBaseName();
  }
  char suffix[32];
  snprintf(suffix, sizeof suffix, " %010llu.log", static_cast<unsigned long long>(s_fileSequence));
  const std::string name = s_fileName + suffix;
  s_file = fopen(name.c_str(), "wb");
  s_fileSize = 0;
  // s_file stays null here, so the caller drops its entry and the next entry tries again under a
  // new base name.
  if (s_file == nullptr) {
    fprintf(stderr, "%s, [%s:%d], error on open file %s, error: %d\n", getTimestamp().c_str(), __FILE__,
            __LINE__, name.c_str(), errno);
    return;
  }
  putf("Broker '%s' revision: date(%s), revision number(%s)\n", "tsk", "1969/12/31 21:00:00", "0");
  put(kRule);
}

// The sequence number is kept, so a later openLog makes a new base name but goes on from the same
// number.
void Super_Context::closeLog() {
  std::lock_guard<std::recursive_mutex> g(s_lock);
  if (s_file) fclose(s_file);
  s_file = nullptr;
}

// Picks the entry's layout by what is known: no message kind, no handle, a TCP accept or connect,
// or any other message. The layouts with endpoints need the handle for its socket, so a null
// handle must be caught before them.
void Super_Context::logMessage(const char* source, int line, Message_Type_e kind, int ioResult, uint64_t size,
                               const char* data, uint64_t messageId, Handle_t* handle, uint64_t contextId,
                               Super_Context* context) {
  std::lock_guard<std::recursive_mutex> g(s_lock);
  // Rotation happens here, before the first byte, so an entry is not split across two files.
  openLog();
  if (s_file == nullptr) return;
  const std::string ts = getTimestamp();
  const std::string src = extractFileName(source);
  const unsigned long long hid = handle ? handle->id.load() : 0;
  if (kind == MSG_TYPE_NULL) {
    putf("%s, [Thread %d] [%s:%d], context(%llu,%s), handle(%llu)\n", ts.c_str(), threadNumber(), src.c_str(),
         line, static_cast<unsigned long long>(contextId), contextNumber(contextId).c_str(), hid);
  } else if (handle == nullptr) {
    putf("%s, [%05d] [%s:%d], context(%llu), size: %llu\n", ts.c_str(), threadNumber(), src.c_str(), line,
         static_cast<unsigned long long>(contextId), static_cast<unsigned long long>(size));
  } else if ((kind == MSG_TYPE_ACCEPT || kind == MSG_TYPE_CONNECT) && handle->type.load() == HND_TYPE_TCP) {
    putf("%s, [%05d] [%s:%d], %s handle(%llu),\ncontext(%llu), message(%llu), IoResult: %d,\npeerIP(%s), "
         "localIP(%s)\n",
         ts.c_str(), threadNumber(), src.c_str(), line, kindText(MessageType, kind), hid,
         static_cast<unsigned long long>(contextId), static_cast<unsigned long long>(messageId), ioResult,
         peerEndpoint(handle).c_str(), localEndpoint(handle).c_str());
  } else {
    putf("%s, [Thread %d] [%s:%d], %s handle(%llu),\ncontext(%llu,%s), message(%llu), size: %llu, IoResult: "
         "%d,\npeerIP(%s), localIP(%s)\n",
         ts.c_str(), threadNumber(), src.c_str(), line, kindText(MessageType, kind), hid,
         static_cast<unsigned long long>(contextId), contextNumber(contextId).c_str(),
         static_cast<unsigned long long>(messageId), static_cast<unsigned long long>(size), ioResult,
         peerEndpoint(handle).c_str(), localEndpoint(handle).c_str());
  }
  if (kind != MSG_TYPE_NULL) putData(kind, size, data);
  finish();
}

// May return null, as without a manager; logMessage then prints handle 0.
Handle_t* Context_t::traceHandle() {
  if (contextManager == nullptr) return nullptr;
  return contextManager->findHandle(primaryHandle.load());
}

void Super_Context::logMessage(const char* source, int line, Message_t* message) {
  if (message != nullptr) {
    Context_Manager_t* m = message->manager.load();
    // The handle is looked up by its number through the message's own manager; without a manager
    // it is null and the entry is written without endpoints.
    Handle_t* h = m ? m->findHandle(message->handleId.load()) : nullptr;
    logMessage(source, line, message->type, message->IoResult, message->transferred, message->data,
               message->id.load(), h, id.load(), this);
  } else {
    // Without a message the entry only tells where the context was, with its primary handle.
    logMessage(source, line, MSG_TYPE_NULL, 0, 0, nullptr, 0, traceHandle(), id.load(), this);
  }
}

void Super_Context::logMessage(const char* source, int line, Message_t* message, const char* fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (message != nullptr) {
    Context_Manager_t* m = message->manager.load();
    Handle_t* h = m ? m->findHandle(message->handleId.load()) : nullptr;
    // The formatted text takes the place of the message's data, and its length, at most 2047, that
    // of the transferred size.
    logMessage(source, line, message->type, message->IoResult, strlen(text), text, message->id.load(), h,
               id.load(), this);
  } else {
    logMessage(source, line, MSG_TYPE_NULL, 0, 0, nullptr, 0, nullptr, 0, this);
  }
}

// Takes the handle's number instead of looking the handle up, so it prints no endpoints and works
// whether or not the handle can still be found.
void Super_Context::logRequest(const char* source, int line, const char* name, uint64_t handleId,
                               uint64_t messageId, Message_Type_e requestType, int ioResult, uint64_t size,
                               const char* data) {
  std::lock_guard<std::recursive_mutex> g(s_lock);
  openLog();
  if (s_file == nullptr) return;
  putf("%s, [Thread %d] [%s:%d], request %s, %s, handle(%llu),\ncontext(%llu,%s), message(%llu), IoResult: %d, "
       "size: %llu\n",
       getTimestamp().c_str(), threadNumber(), extractFileName(source).c_str(), line,
       kindText(RequestType, requestType), name, static_cast<unsigned long long>(handleId),
       static_cast<unsigned long long>(id.load()), contextNumber(id.load()).c_str(),
       static_cast<unsigned long long>(messageId), ioResult, static_cast<unsigned long long>(size));
  putData(requestType, size, data);
  finish();
}

void Super_Context::log(const char* source, int line, const char* fmt, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::lock_guard<std::recursive_mutex> g(s_lock);
  putf("%s, [Thread %d], [%s:%d], ", getTimestamp().c_str(), threadNumber(), extractFileName(source).c_str(),
       line);
  // Written apart from the prefix because putf would limit both together to 4095 bytes; put also
  // leaves percent signs in the text alone.
  put(text, strlen(text));
  put("\n", 1);
  finish();
}

void Super_Context::setLpHttpForceKeepConnection(bool value) {
  // Compared before the assignment below, so setting the same value again leaves no entry.
  if (value != s_LpHttpForceKeepConnection)
    log(__FILE__, __LINE__, "%s: %d\n", "LP HTTP Force Keep connection changed to", value ? 1 : 0);
  s_LpHttpForceKeepConnection = value;
}

}  // namespace Tessaro

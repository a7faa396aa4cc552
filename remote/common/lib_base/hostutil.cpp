/*
 * Small host helpers used across the server: slash and case conversion of file names, the
 * program's directory, host and address text, OS and errno texts, the product's INI name and
 * prefixes, and timers that log a call's duration. Most are independent functions that fill a
 * buffer or string given by the caller. The identity part instead shares global buffers:
 * setQVversion settles them once, the getters hand out pointers into them, and setQVIniName can
 * replace the INI name at any time. tCallTimer builds on tMSTimer, mslocaltime and msgettid to
 * print its BEGIN, RUN and END lines. The identity globals have no lock here, so set them before
 * other threads read them.
 */
#include "lib_base/hostutil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_base/critsec.h"
#include "lib_base/numfmt.h"
#include "lib_base/services.h"

// ---------------------------------------------------------------- file names

void toloweresp(char* s) {
  // Has no terminating zero, so it must be searched by size. A byte that is not listed stays as it
  // is: 0xC7 becomes 0xE7, but 0xD7 is left alone.
  static const unsigned char capitals[] = {0xC7, 0xC3, 0xD5, 0xC1, 0xC9, 0xCD, 0xD3, 0xDA,
                                           0xC0, 0xC8, 0xCC, 0xD2, 0xD9, 0xC2, 0xCA, 0xCE,
                                           0xD4, 0xDB, 0xC4, 0xCB, 0xCF, 0xD6, 0xDC, 0xD1};
  if (s == nullptr) return;
  for (; *s != 0; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0xC0) continue;
    if (std::memchr(capitals, c, sizeof capitals) != nullptr) *s = char(c + 0x20);
  }
}

// Works in place and never changes the length. Backslashes are turned into slashes whatever lower
// says. The plain letters are lowered only if caseSensitive() is also 0, while the toloweresp pass
// depends on lower alone.
void adjFileName(char* s, unsigned char lower) {
  if (s == nullptr) return;
  bool lowerCase = lower && caseSensitive() == 0;
  for (char* p = s; *p != 0; ++p) {
    if (lowerCase) *p = char(std::tolower(static_cast<unsigned char>(*p)));
    if (*p == '\\') *p = '/';
  }
  if (lower) toloweresp(s);
}

// As the char version, except that a string with caseKeep set keeps its case in both passes and
// only has its slashes changed. Text() is fetched after Unlink, because the pointer must belong to
// the unshared buffer.
void adjFileName(tString& s, unsigned char lower) {
  if (s.Length() == 0) return;
  s.Unlink(s.Length());  // never write into a buffer another string shares
  bool keep = s.caseKeep != 0;
  bool lowerCase = lower && caseSensitive() == 0 && !keep;
  char* p = s.Text();
  for (int32_t i = 0; i < s.Length(); ++i) {
    if (lowerCase) p[i] = char(tString::_toLowerASCII[static_cast<unsigned char>(p[i])]);
    if (p[i] == '\\') p[i] = '/';
  }
  if (lower && !keep) toloweresp(p);
}

// The opposite direction: slashes become backslashes. The upper-casing follows upper alone,
// without asking caseSensitive().
void adjFileName2Win(char* s, unsigned char upper) {
  if (s == nullptr) return;
  for (char* p = s; *p != 0; ++p) {
    if (upper) *p = char(std::toupper(static_cast<unsigned char>(*p)));
    if (*p == '/') *p = '\\';
  }
}

// Unlike adjFileName, this does not look at caseKeep, so upper changes such a string too.
void adjFileName2Win(tString& s, unsigned char upper) {
  if (s.Length() == 0) return;
  s.Unlink(s.Length());
  char* p = s.Text();
  for (int32_t i = 0; i < s.Length(); ++i) {
    if (upper) p[i] = char(tString::_toUpperASCII[static_cast<unsigned char>(p[i])]);
    if (p[i] == '/') p[i] = '\\';
  }
}

namespace {
// A device prefix followed by a digit 1 to 4.
bool Device(const char* up, const char* prefix) {
  // The text must already be in capitals. Only the one character after the prefix is checked: LPT1
  // matches, LPT5 and LPT do not, and COM12 matches through its 1.
  size_t n = std::strlen(prefix);
  return std::strncmp(up, prefix, n) == 0 && up[n] >= '1' && up[n] <= '4';
}
}  // namespace

// Counts a drive form such as C:\dir, or a printer or serial port name such as lpt1, in either
// case. Null and empty give false, and testing path[0] first is what makes reading path[1] valid.
bool IsFullPath(const char* path) {
  if (path == nullptr || path[0] == 0) return false;
  if (path[1] == ':') return true;
  char up[16] = {0};
  // Copies at most 15 characters, so up keeps a final zero. That is enough for the longest prefix,
  // 9 letters, and its digit.
  for (size_t i = 0; i + 1 < sizeof up && path[i] != 0; ++i)
    up[i] = char(std::toupper(static_cast<unsigned char>(path[i])));
  if (Device(up, "SERVERLPT") || Device(up, "SERVERCOM")) return false;
  return Device(up, "LPT") || Device(up, "COM");
}

// Yields the directory of the running executable without a final slash: /opt/app/server gives
// /opt/app. Returns 0 on success, and 1 for a null out or an unreadable link.
int getBinPath(tString* out) {
  if (out == nullptr) return 1;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", int(getpid()));
  std::vector<char> buf(32 * 1024);
  // readlink does not terminate its result, so one byte is held back for the zero written below.
  ssize_t n = readlink(link, buf.data(), buf.size() - 1);
  if (n <= 0) {
    out->mpCleanUp();
    return 1;
  }
  buf[size_t(n)] = 0;
  out->Concat(buf.data(), int32_t(n));
  const char* text = out->c_str();
  const char* slash = std::strrchr(text, '/');
  if (slash != nullptr) {
    // text points into out's own buffer, so the directory is built in a separate string before out
    // is assigned.
    tString dir(text, size_t(slash - text));
    *out = dir;
  }
  return 0;
}

// ---------------------------------------------------------------- C library

struct tm* mslocaltime(const time_t* t, struct tm* out) { return localtime_r(t, out); }
// Like mslocaltime, this fills the caller's struct rather than the C library's shared one, so
// threads can convert times at once.
struct tm* msgmtime(const time_t* t, struct tm* out) { return gmtime_r(t, out); }

// The address is in network byte order, so its bytes are printed as they lie in memory. On a
// little-endian machine 0x0100007F gives 127.0.0.1.
void msinet_ntoa(uint32_t address, tString& out) {
  unsigned char b[4];
  std::memcpy(b, &address, 4);
  out.sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// Returns buf, or null with errno set for an unknown family or a buffer that is too small. 16
// bytes suffice for IPv4 and 46 for IPv6.
const char* msinet_ntop(int family, const void* address, char* buf, unsigned int size) {
  return inet_ntop(family, address, buf, size);
}

// The result says whether out holds text, not whether the lookup worked: a failed lookup or a null
// host leaves out as it was. Pass an empty string to tell failure from success. Only the first
// IPv4 address is used.
bool msgethostipv4byname(const char* host, tString& out) {
  if (host == nullptr) return out.Length() > 0;
  // gethostbyname answers in static storage, so the lock is held until the address has been
  // formatted into out.
  tCriticalSectionLock lock(crgethostbyname());
  struct hostent* he = gethostbyname(host);
  if (he != nullptr && he->h_addrtype == AF_INET && he->h_addr_list != nullptr &&
      he->h_addr_list[0] != nullptr) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(he->h_addr_list[0]);
    out.sprintf("%i.%i.%i.%i", a[0], a[1], a[2], a[3]);
  }
  return out.Length() > 0;
}

// size is the capacity of buf and is not updated with the length of the name.
void MSGetComputerName(char* buf, uint32_t* size) {
  if (buf == nullptr || size == nullptr || *size == 0) return;
  std::memset(buf, 0, *size);
  if (gethostname(buf, *size) != 0) std::strncpy(buf, "UNKNOWHOST", *size);
  // Neither a cut host name nor a strncpy that fills the buffer is sure to end in a zero. With
  // size 5 the fallback becomes UNKN.
  buf[*size - 1] = 0;
}

// ---------------------------------------------------------------- system and errors

int OsType() { return 5; }

const char* OsName(int type) {
  // The position in the table is the type number, so new names go at the end; inserting one would
  // rename every type after it. Type 0 gives Unknow, while 32 is outside the table and gives
  // Undefined.
  static const char* const names[] = {"Unknow",
                                      "Windows 95",
                                      "Windows 98",
                                      "Windows NT 4",
                                      "Windows NT 5",
                                      "Linux",
                                      "Solaris",
                                      "HP-UX",
                                      "ALPHA",
                                      "AIX",
                                      "HP-IA64",
                                      "AS400",
                                      "S390",
                                      "Windows 2000",
                                      "PPC",
                                      "Windows ME",
                                      "Windows XP",
                                      "Windows Server 2003",
                                      "Windows Vista",
                                      "Windows Server 2008",
                                      "Windows 7",
                                      "Windows Server 2008 R2",
                                      "Windows 8",
                                      "Windows Server 2012",
                                      "Windows 8.1",
                                      "Windows Server 2012 R2",
                                      "Windows 10",
                                      "Windows Runtime",
                                      "Windows Server 2016",
                                      "Windows 11",
                                      "Windows Server 2019",
                                      "Windows Server 2022"};
  if (type < 0 || type >= int(sizeof names / sizeof names[0])) return "Undefined";
  return names[type];
}

// OsType is fixed at 5, so this gives Linux.
const char* OsName() { return OsName(OsType()); }

// Indexed by the Linux errno value, so 2 gives "No such file or directory". The null entries at 41
// and 58 hold the place of unassigned numbers and keep later texts aligned. The result is a
// constant string: nothing to free, and usable from several threads.
const char* GetOSerrnoStr(int err) {
  static const char* const texts[] = {
      "Success", "Operation not permitted", "No such file or directory", "No such process",
      "Interrupted system call", "I/O error", "No such device or address", "Arg list too long",
      "Exec format error", "Bad file number", "No child processes", "Operation would block",
      "Out of memory", "Permission denied", "Bad address", "Block device required",
      "Device or resource busy", "File exists", "Cross-device link", "No such device",
      "Not a directory", "Is a directory", "Invalid argument", "File table overflow",
      "Too many open files", "Not a typewriter", "Text file busy", "File too large",
      "No space left on device", "Illegal seek", "Read-only file system", "Too many links",
      "Broken pipe", "Math argument out of domain of func", "Math result not representable",
      "Resource deadlock would occur", "File name too long", "No record locks available",
      "Function not implemented", "Directory not empty", "Too many symbolic links encountered",
      nullptr, "No message of desired type", "Identifier removed", "Channel number out of range",
      "Level 2 not synchronized", "Level 3 halted", "Level 3 reset", "Link number out of range",
      "Protocol driver not attached", "No CSI structure available", "Level 2 halted",
      "Invalid exchange", "Invalid request descriptor", "Exchange full", "No anode",
      "Invalid request code", "Invalid slot", nullptr, "Bad font file format",
      "Device not a stream", "No data available", "Timer expired", "Out of streams resources",
      "Machine is not on the network", "Package not installed", "Object is remote",
      "Link has been severed", "Advertise error", "Srmount error", "Communication error on send",
      "Protocol error", "Multihop attempted", "RFS specific error", "Not a data message",
      "Value too large for defined data type", "Name not unique on network",
      "File descriptor in bad state", "Remote address changed",
      "Can not access a needed shared library", "Accessing a corrupted shared library",
      ".lib section in a.out corrupted", "Attempting to link in too many shared libraries",
      "Cannot exec a shared library directly", "Illegal byte sequence",
      "Interrupted system call should be restarted", "Streams pipe error", "Too many users",
      "Socket operation on non-socket", "Destination address required", "Message too long",
      "Protocol wrong type for socket", "Protocol not available", "Protocol not supported",
      "Socket type not supported", "Operation not supported on transport endpoint",
      "Protocol family not supported", "Address family not supported by protocol",
      "Address already in use", "Cannot assign requested address", "Network is down",
      "Network is unreachable", "Network dropped connection because of reset",
      "Software caused connection abort", "Connection reset by peer", "No buffer space available",
      "Transport endpoint is already connected", "Transport endpoint is not connected",
      "Cannot send after transport endpoint shutdown", "Too many references: cannot splice",
      "Connection timed out", "Connection refused", "Host is down", "No route to host",
      "Operation already in progress", "Operation now in progress", "Stale NFS file handle",
      "Structure needs cleaning", "Not a XENIX named type file", "No XENIX semaphores available",
      "Is a named type file", "Remote I/O error", "Quota exceeded"};
  static_assert(sizeof texts / sizeof texts[0] == 123, "error texts 0 to 122");
  if (err < 0 || err > 122 || texts[err] == nullptr) return "UNKNOW ERROR (UNIX)";
  return texts[err];
}

// The kernel's thread id, the number that system tools show, and not the pthread_t handle. In the
// main thread it equals the process id.
unsigned int msgettid() { return static_cast<unsigned int>(syscall(SYS_gettid)); }

// ---------------------------------------------------------------- server identity

char qv_version = 0;
// Empty until a version or a name is set; setQVversion('P') relies on this to see whether a name
// was given earlier.
char qvIniName[256] = "";
char qvPrefix[256] = "TSO";
char qvDisplayPrefix[256] = "TSO";
char qv_defaultServerTitle[50] = "Application Server";

namespace {
// dst must have 256 bytes, since strncpy fills all 255 with zeros after a short text. The 50-byte
// server title must therefore not be passed here.
void SetText(char* dst, const char* src) {
  std::strncpy(dst, src, 255);
  dst[255] = 0;
}
// The prefix and display prefix become the first three letters of the INI name.
void PrefixFromIni() {
  // p starts as zeros, so a shorter name still ends properly. tsogen5.ini gives TSO. The INI name
  // must be set before the call.
  char p[4] = {0};
  for (int i = 0; i < 3 && qvIniName[i] != 0; ++i)
    p[i] = char(std::toupper(static_cast<unsigned char>(qvIniName[i])));
  SetText(qvPrefix, p);
  SetText(qvDisplayPrefix, p);
}
}  // namespace

char getQVversion() { return qv_version; }

// The first nonzero version wins and later calls do nothing. Passing 0 sets the default names but
// leaves the version open, so a later call can still choose. Small letters are accepted: p counts
// as P.
void setQVversion(char v) {
  if (qv_version != 0) return;
  v = char(std::toupper(static_cast<unsigned char>(v)));
  qv_version = v;
  switch (v) {
    case 'P':
      // Only this version respects an INI name set beforehand; the other cases overwrite it.
      if (qvIniName[0] == 0) SetText(qvIniName, "appserver.ini");
      SetText(qvPrefix, "QUELM");
      SetText(qvDisplayPrefix, "ARVENIC");
      break;
    case 'T':
      SetText(qvIniName, "varorerarurozadu.ini");
      SetText(qvPrefix, "ARVENIC");
      SetText(qvDisplayPrefix, "ARVENIC");
      break;
    case '5':
    case '6':
    case '7':
    case '8': {
      char name[32];
      // Version 7, for example, gives tsogen7.ini, from which both prefixes become TSO.
      std::snprintf(name, sizeof name, "tsogen%c.ini", v);
      SetText(qvIniName, name);
      PrefixFromIni();
      break;
    }
    default:
      SetText(qvIniName, "varorerarurozadu.ini");
      PrefixFromIni();
      break;
  }
}

const char* getQVIniName() { return qvIniName; }
// Null clears the name, and longer names are cut to 255 characters. The prefixes are not derived
// again. Pointers from getQVIniName see the new text, as they refer to the same buffer.
void setQVIniName(const char* name) { SetText(qvIniName, name != nullptr ? name : ""); }
const char* getQVPrefix() { return qvPrefix; }
const char* getDisplayPrefix() { return qvDisplayPrefix; }
const char* getDefaultServerTitle() { return qv_defaultServerTitle; }
void updateDisplayPrefix() {}

// ---------------------------------------------------------------- timing

void tMSTimer::Start() {
  gettimeofday(&startTime, nullptr);
  endTime = startTime;
  elapsed = 0;
}

// Does not reset the start, so repeated calls each give the total since Start. The microsecond
// difference may be negative and still adds up: from 10.9 to 12.1 is 2 - 0.8 = 1.2 seconds. This
// is wall-clock time, so a clock change in between shifts the result.
double tMSTimer::Stop() {
  gettimeofday(&endTime, nullptr);
  elapsed = double(endTime.tv_sec - startTime.tv_sec) +
            double(endTime.tv_usec - startTime.tv_usec) / 1000000.0;
  return elapsed;
}

// Seconds since local midnight, for the log stamps: 01:02:03.5 gives 3723.5. It drops back to 0 at
// midnight, so durations come from timer instead.
double tCallTimer::seconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  time_t t = now.tv_sec;
  struct tm local;
  mslocaltime(&t, &local);
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + now.tv_usec / 1000000.0;
}

// The file pointer is kept and read again in the destructor, so it must outlive the object, as a
// __FILE__ literal does.
tCallTimer::tCallTimer(const char* n, const char* f, unsigned int l)
    : name(n != nullptr ? n : ""), file(f), line(l) {
  msprintf("[Thread %u][%.3f] BEGIN (%s)             (%s:%u)\n", msgettid(), seconds(), name.c_str(),
           file ? file : "", line);
  // Started after the BEGIN line, so that printing it is not counted.
  timer.Start();
}

// Logs an intermediate point with the caller's own position. The time is counted from
// construction, not from the previous Run, and the first argument is ignored in favour of the
// stored name.
void tCallTimer::Run(const char*, const char* f, unsigned int l) {
  double e = timer.Stop();
  msprintf("[Thread %u][%.3f] RUN   (%s)    %4.3f (%s:%u)\n", msgettid(), seconds(), name.c_str(), e,
           f ? f : "", l);
}

tCallTimer::~tCallTimer() {
  // Taken before the message is formatted, so the END line's own cost is left out; output of
  // earlier Run calls is included.
  double e = timer.Stop();
  msprintf("[Thread %u][%.3f] END   (%s) in %4.3f (%s:%u)\n", msgettid(), seconds(), name.c_str(), e,
           file ? file : "", line);
}

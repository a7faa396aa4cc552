// Small services between the base library and the operating system: file
// name normalisation, the full-path test, the executable's directory, time,
// address and host-name wrappers, operating-system names, error texts, the
// process-wide server identity and a scope timer.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>

#include "lib_base/stringz.h"

// ---- File names ----
// In place: with lower set (and names not case sensitive) letters are
// lowered, the accented Latin-1 capitals too; every backslash becomes "/".
void adjFileName(char* s, unsigned char lower);
// The same on a string, which first becomes the sole owner of its buffer; a
// string with its case-keep flag set keeps its letter case.
void adjFileName(tString& s, unsigned char lower);
// In place: with upper set letters are raised; every "/" becomes a backslash.
void adjFileName2Win(char* s, unsigned char upper);
void adjFileName2Win(tString& s, unsigned char upper);
// Lowers the 24 accented Latin-1 capitals (Ç Ã Õ Á É Í Ó Ú À È Ì Ò Ù Â Ê Î Ô Û Ä Ë Ï Ö Ü Ñ).
void toloweresp(char* s);
// True for a drive path ("C:...") and for the devices LPT1-4 and COM1-4.
bool IsFullPath(const char* path);
// out (empty on entry) receives the running executable's directory without a
// trailing "/"; 0, or 1 (out empty) when it cannot be read.
int getBinPath(tString* out);

// ---- C-library wrappers ----
struct tm* mslocaltime(const time_t* t, struct tm* out);
struct tm* msgmtime(const time_t* t, struct tm* out);
// The dotted text of an IPv4 address given in network order.
void msinet_ntoa(uint32_t address, tString& out);
const char* msinet_ntop(int family, const void* address, char* buf, unsigned int size);
// The first IPv4 address of host as dotted text; out is left alone when the
// look-up fails. True when out is non-empty afterwards.
bool msgethostipv4byname(const char* host, tString& out);
// The host name, or "UNKNOWHOST"; the last byte (size - 1) is always NUL.
void MSGetComputerName(char* buf, uint32_t* size);

// ---- Operating system and errors ----
int OsType();  // 5: Linux
const char* OsName();
const char* OsName(int type);
// The text of an error number; "UNKNOW ERROR (UNIX)" for numbers not listed.
const char* GetOSerrnoStr(int err);
// The calling thread's kernel id.
unsigned int msgettid();

// ---- Server identity ----
extern TESSARO_EXPORT char qv_version;
extern TESSARO_EXPORT char qvIniName[256];
extern TESSARO_EXPORT char qvPrefix[256];
extern TESSARO_EXPORT char qvDisplayPrefix[256];
extern TESSARO_EXPORT char qv_defaultServerTitle[50];
char getQVversion();
// Sets the identity once; later calls do nothing.
void setQVversion(char v);
const char* getQVIniName();
// The text must fit into 256 bytes (longer texts are cut).
void setQVIniName(const char* name);
const char* getQVPrefix();
const char* getDisplayPrefix();
const char* getDefaultServerTitle();
void updateDisplayPrefix();

// ---- Timing ----
class tMSTimer {
 public:
  tMSTimer() { Start(); }
  virtual ~tMSTimer() {}
  void Start();
  // Seconds since Start.
  double Stop();

  struct timeval startTime;
  struct timeval endTime;
  double elapsed = 0;
};

// Logs BEGIN when made, RUN lines on request and END with the elapsed time
// when destroyed.
class tCallTimer {
 public:
  tCallTimer(const char* name, const char* file, unsigned int line);
  virtual ~tCallTimer();
  void Run(const char* text, const char* file, unsigned int line);
  // The local time of day in seconds.
  static double seconds();

  tMSTimer timer;
  tString name;
  const char* file;
  unsigned int line;
};

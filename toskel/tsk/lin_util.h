// The framework's thin operating-system layer on Linux: unnamed semaphores,
// file lookup by pattern, process and host information, readiness waits on
// sockets, sleeps, case-insensitive comparison, directories and the system log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace Tessaro {
namespace tsk_util {

// A child process as the program's process record knows it: both handles
// hold the child's id; the process handle is -1 once the child has ended.
struct _PROCESS_INFORMATION {
  int64_t hProcess;
  int64_t hThread;
  uint32_t dwProcessId;
  uint32_t dwThreadId;
};

// Starts argv[0] (a path, not searched) with the argument vector as given.
bool logExecuteCommand(const std::vector<std::string>& argv, uint64_t* errorNumber, _PROCESS_INFORMATION* pi);
// The same from a line split at blanks into at most 50 words.
bool logExecuteCommand(const char* commandLine, bool flag, const char* required, uint64_t* errorNumber,
                       _PROCESS_INFORMATION* pi);
// Ends the child (kill signal) and reaps it; true also when it had ended.
bool logKillCommand(_PROCESS_INFORMATION* pi, std::string* message);
// Waits up to timeoutMs (-1 without limit) for the child to end and reaps it.
bool logWaitCommand(_PROCESS_INFORMATION* pi, int timeoutMs, int* exitStatus);

// Unnamed, process-private POSIX semaphores.
void* createSemaf();  // value 0
int requestSemaf(void* sem);
bool tryRequestSemaf(void* sem);
int releaseSemaf(void* sem);
void destroySemaf(void* sem);

int access(const char* path, int mode);
// Empties the list, then adds, in directory order, every entry of the
// pattern's directory whose name matches its name part ("?" = any one
// character; no other wildcard). Names carry no directory part.
void findFiles(const char* pattern, std::list<std::string>& files);
std::string get_selfpath();
std::string getProgramDirectory();
int gotoProgramDirectory();
uint32_t getProcMemSize();
uint32_t getHandleCount();
bool setUniqueInstance(const std::string& name, int* error, std::string* errorText);
void systemLog(int event, const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
void systemLog(int event, const std::string& name, const char* format, ...) __attribute__((format(printf, 3, 4)));

void getThisHostName(char* buffer, int length);
int getSystemError();
const char* formatSystemError(int error, char* buffer, unsigned size);
// A small number for the calling thread: its position in a table of the
// threads seen so far, counted from 1; 99 once the table is full.
int getThisThreadId();
bool showThreadId();
void showThreadId(bool on);
struct tm* localtime(const long* time, struct tm* result);

class UniqueCounter {
 public:
  uint64_t getNext();
  uint64_t getCurrent();

 private:
  uint64_t value_ = 0;
  std::mutex mutex_;
};

void uuidCreate(char* sixteenBytes);
std::string uuidCreateAscii();

void initSocketAPI();
bool makeSocketNonBlocking(void* socket);
// Results: 1 (2, 3) ready; 0 time-out; below 0 failures (see the .cpp).
int waitSocketReadyForReading(void* socket, int timeoutMs);
int waitSocketReadyForWriting(void* socket, int timeoutMs);
int waitSocketReadyForRW(void* socket, int timeoutMs);
int waitSocketConnectToServer(void* socket, int timeoutMs);
int millisleep(int ms);
int strCmpNoCase(const char* a, const char* b);
int strnCmpNoCase(const char* a, const char* b, size_t n);
int snprintf(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int recursive_mkdir(const char* path);

}  // namespace tsk_util
}  // namespace Tessaro

// Text, number and endpoint helpers of the framework.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <string>

namespace Tessaro {
namespace tsk_util {

// Padded number texts: padding goes on the left, only when the text is
// shorter than the width (0 = none); -5, width 3, fill '0' gives "0-5".
std::string toString(int32_t value, int width = 0, char fill = ' ');
std::string& toString(int32_t value, std::string& out, int width = 0, char fill = ' ');
std::string toString(uint64_t value, int width, char fill);
std::string convToString(uint64_t value);
std::string toHexString(uint32_t value, bool lowerCase = false, int width = 0, char fill = ' ');
std::string& toHexString(uint32_t value, std::string& out, bool lowerCase = false, int width = 0, char fill = ' ');
std::string& expandLeft(std::string& text, size_t width, char fill);
std::string& expandRight(std::string& text, size_t width, char fill);
std::string formatBinToHexString(const void* bytes, int count);
std::string& c4_to_hex(std::string& text, const void* fourBytes);
std::string uuidFormatted(const void* sixteenBytes);
std::string uuidFormatted(const std::string& bytes, bool unused = false);

// Local date "dd/mm/yyyy" (buffer >= 11) and time "hh:mm:ss" (buffer >= 9).
char* formatDate(char* buffer, time_t seconds);
char* formatTime(char* buffer, time_t seconds);

// Endpoints are IPv4 socket addresses.
int getLocalEndpoint(int socket, sockaddr_in& endpoint);
int getRemoteEndpoint(int socket, sockaddr_in& endpoint);
char* formatTCPEndpoint(char* buffer, const sockaddr_in& endpoint);
std::string formatTCPEndpoint(const sockaddr_in& endpoint);
std::string& formatLocalEndpoint(std::string& out, int socket);
std::string& formatRemoteEndpoint(std::string& out, int socket);
int createSocket(int type, bool nonBlocking, int* error, std::string* errorText);
bool createSocketAddress(const char* host, uint16_t port, sockaddr_in& endpoint, bool stream);
int setSocketForAbortiveClose(int socket);
int shutdownSocketForSend(int socket);
void guiMilliSleep(int ms);
int getHostName(std::string& name, std::string& errorText);

std::string& ltrim(std::string& text);
std::string& rtrim(std::string& text);
std::string& trim(std::string& text);
std::string& compress_spaces(std::string& text);
int strCmpNoCase(const std::string& a, const char* b);
int strCmpNoCase(const char* a, const std::string& b);
int strCmpNoCase(const std::string& a, const std::string& b);
std::string printMessageToRead(const void* bytes, int count);
// The first token of text (cut in place at the first delimiter after it);
// keeps no state between calls, so a null text finds nothing.
char* strtok(char* text, const char* delimiters);
void split(const std::string& text, char delimiter, std::list<std::string>& out, bool skipEmpty);
std::list<std::string> split(const std::string& text, char delimiter, bool skipEmpty);
// Replaces (or adds) the extension of the path's file name; the caller
// releases the result with delete[]. Null for an empty path or result.
char* makepath(const char* path, const char* extension);

}  // namespace tsk_util
}  // namespace Tessaro

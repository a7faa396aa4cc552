/*
 * Turns a numeric failure code into an exception that carries a readable text and the source
 * position of the raise. The constructor looks the text up once, so a catcher can read the fields
 * directly.
 */
#include "lib_comm/connerror.h"

// Only the pointer to the file name is kept, so the name must outlive the exception, as a string
// literal does. A null name becomes "", which leaves the field printable.
tConnnErrorException::tConnnErrorException(char code_, const char* file_, unsigned int line_)
    : code(code_), text(TextOf(code_)), file(file_ ? file_ : ""), line(line_) {}

tConnnErrorException::~tConnnErrorException() = default;

// Returns string literals, so callers may keep the pointer. Codes without a case, such as 0, 13
// and 14, reach the default.
const char* tConnnErrorException::TextOf(int code) {
  switch (code) {
    case 2:
      return "Server disabled by the Administrator. Contact the System Administrator.";
    case 3:
      return "Communication error: Incompatible versions";
    case 4:
      return "Communication error: No answer from client";
    case 5:
      return "Communication error: Windows 95/98 does not support PIPE on server";
    case 6:
      return "Communication error: Invalid protocol";
    case 7:
      return "Communication error: Unsupported operating system";
    case 8:
      return "Communication error: Sync error";
    case 9:
      return "Communication error: Memory protocol not supported anymore";
    case 10:
      return "Communication error: Error connecting";
    case 11:
      return "Communication error: Attempt to communicate in a program running as job.";
    case 12:
      return "Server temporarily disabled. Contact the System Administrator.";
    case 15:
      return "Communication error: Remote File System doesn't support compilation/debug.";
    case 16:
      return "Disconnection by inactivity";
    case 17:
      return "Communication error: Application Server didn't return valid data within the minimum wait time "
             "(TIMEOUT).";
    case 18:
      return "Connection interrupted by the Administrator";
    case 19:
      return "Forced server disconnection";
    default:
      return "Communication error: Undefined";
  }
}

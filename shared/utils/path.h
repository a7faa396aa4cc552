// Path texts with "/" as the separator: the host executable's location, the
// temporary and home directories, splitting, joining, resolving "." and "..",
// adjusting the file names the application server sends, and containment.
#pragma once

#include <string>

class tString;

namespace utils {
namespace path {

// The temporary directory, ending in "/": TMPDIR (unless ignoreTmpDir), TMP,
// TEMP, else "/tmp".
std::string tempDir(bool ignoreTmpDir = false);
// Full path of the host executable ("/proc/self/exe"); empty when unreadable.
std::string executablePath();
// executablePath up to and including its last "/".
std::string executableDir();
// executablePath after its last "/".
std::string executableName();
// Home directory of the process's real user; empty when the lookup fails.
std::string homeDir();

// Everything before the last "/" (empty without one).
std::string dirname(const std::string& path);
std::string dirname(const char* path);
// Everything after the last "/" (empty without one).
std::string basename(const std::string& path);
std::string basename(const char* path);
// basename without its last extension (a leading "." is not an extension).
std::string stem(const std::string& path);
// From the last "." of the whole path on, the "." included; empty without one.
std::string extname(const std::string& path);
// executablePath with its extension replaced by ".ini".
std::string iniPath();

// A file name as the application server sends it: optionally lower-cased,
// backslashes turned into "/", a drive ("C:") and a "./" directory dropped.
std::string adjustFileName(const std::string& name, bool lower);
// The same; lower-cases only for a flag of exactly 1.
tString adjustFileName(const tString& name, unsigned char flag);

// first + "/" + second, with blanks and separators trimmed at the seam.
std::string join(const std::string& first, const std::string& second);
// Absolute form with "." and ".." resolved, beginning and ending with "/";
// a path starting with "." or ".." is taken relative to executableDir.
std::string normalize(const std::string& path);

// True when path names dir itself or something below it. Both are adjusted as
// by adjustFileName (lower as given) and "." and ".." resolved without touching
// the disk, then compared component by component: "/data2" is not inside
// "/data", and "/data/../etc" is not inside "/data".
bool isInside(const std::string& path, const std::string& dir, bool lower = false);

}  // namespace path
}  // namespace utils

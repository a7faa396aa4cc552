/*
 * Builds and takes apart "/"-separated paths; what it asks of the system is the environment, the
 * /proc/self/exe link and the user record. The executable helpers all derive from that one link,
 * so an unreadable link leaves them empty and iniPath at ".ini". Server file names go through
 * adjustFileName, which isInside also applies to both of its paths before they are compared. No
 * state is kept between calls, and a failed lookup comes back as empty text.
 */
#include "utils/path.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "lib_base/diskman.h"
#include "lib_base/stringz.h"
#include "utils/string.h"

namespace utils {
namespace path {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so tempDir moves on to the next one.
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string();
}

// The char form of split drops empty pieces, so "/a//b/" gives "a" and "b".
std::vector<std::string> components(const std::string& path) {
  return utils::string::split(path, '/');
}

}  // namespace

std::string tempDir(bool ignoreTmpDir) {
  std::string dir;
  if (!ignoreTmpDir) dir = envValue("TMPDIR");
  if (dir.empty()) dir = envValue("TMP");
  if (dir.empty()) dir = envValue("TEMP");
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string executablePath() {
  char buf[1024];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  // readlink writes no terminator, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
}

std::string executableDir() {
  std::string p = executablePath();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(0, slash + 1);
}

std::string executableName() {
  std::string p = executablePath();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string homeDir() {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr)
    return std::string();
  // pw_dir points into buf and has to be copied out before the function returns.
  return std::string(pw.pw_dir);
}

std::string dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string dirname(const char* path) { return dirname(std::string(path)); }

std::string basename(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

std::string basename(const char* path) { return basename(std::string(path)); }

std::string stem(const std::string& path) {
  std::string base = basename(path);
  size_t dot = base.rfind('.');
  // "/x/archive.tar.gz" gives "archive.tar", while "/x/.profile" stays ".profile".
  return (dot == std::string::npos || dot == 0) ? base : base.substr(0, dot);
}

std::string extname(const std::string& path) {
  size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

std::string iniPath() {
  std::string p = executablePath();
  // Only a dot inside the file's own name starts its extension.
  const size_t slash = p.rfind('/');
  const size_t dot = p.rfind('.');
  // "/opt/app.d/server" keeps its directory's dot and becomes "/opt/app.d/server.ini".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.erase(dot);
  return p + ".ini";
}

std::string adjustFileName(const std::string& name, bool lower) {
  std::string s = name;
  if (lower) utils::string::to_lower(s);
  utils::string::replace_all(s, "\\", "/");
  std::string drive, dir, base, ext;
  SplitPath(s, &drive, &dir, &base, &ext, 1, 0);
  return dir + base + ext;
}

tString adjustFileName(const tString& name, unsigned char flag) {
  std::string adjusted = adjustFileName(std::string(name.c_str(), static_cast<size_t>(name.Length())), flag == 1);
  return tString(adjusted.c_str(), adjusted.size());
}

std::string join(const std::string& first, const std::string& second) {
  // The first path loses leading blanks and trailing separators, the second the reverse: " /data/"
  // and "/x " give "/data/x".
  std::string a = first;
  a = utils::string::trim(a, ' ', '\\');
  a = utils::string::trim(a, ' ', '/');
  std::string b = second;
  b = utils::string::trim(b, '\\', ' ');
  b = utils::string::trim(b, '/', ' ');
  utils::string::replace_all(a, "\\", "/");
  utils::string::replace_all(b, "\\", "/");
  return a + "/" + b;
}

std::string normalize(const std::string& path) {
  std::vector<std::string> parts = components(path);
  // With the executable in "/opt/app/bin/", "../etc" gets that directory's components in front and
  // resolves to "/opt/app/etc/".
  if (!parts.empty() && (parts.front() == "." || parts.front() == "..")) {
    std::vector<std::string> base = components(executableDir());
    parts.insert(parts.begin(), base.begin(), base.end());
  }
  std::vector<std::string> kept;
  kept.reserve(parts.size());
  for (const std::string& part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the root.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  return "/" + utils::string::join(kept, '/') + "/";
}

bool isInside(const std::string& path, const std::string& dir, bool lower) {
  // PathWithin takes the directory first, the reverse of this function's order.
  return PathWithin(adjustFileName(dir, lower), adjustFileName(path, lower));
}

}  // namespace path
}  // namespace utils

/*
 * Gives file access through a manager that maps its own path names onto host paths, turns host
 * error numbers into the library's codes and texts, lists directories and keeps a table of open
 * files. Names pass through expand, which reads the root and the current directory; the root has
 * to be set first, because changing it resets the current directory. The listing methods share one
 * search loop and differ in the filter they hand to it. Open files are known by their position in
 * the handle table plus one, and the destructor walks that table to close what is still open. A
 * facade makes the manager on first use through a replaceable factory pointer and forwards its
 * operations to it.
 */
#include "lib_base/diskman.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "lib_base/hostutil.h"
#include "lib_base/msassert.h"
#include "lib_base/services.h"

unsigned char glbActiveLockServer = 0;

// The caller owns the returned manager; tDiskManLocal deletes it in its destructor.
tDiskManAbs* __getNewDMLocal(const char* curDir, const char* rootDir) {
  return new tDiskManLocalAbs(curDir, rootDir);
}

// Factory hook that tDiskManLocal::dm_ reads when it first needs a manager. Pointing it elsewhere
// affects facades that have not made theirs yet; existing managers stay as they are.
tGetNewDM getNewDM = __getNewDMLocal;

// ---------------------------------------------------------------------------
// Error codes and texts

namespace {

// Codes 691 to 814, by code - 691; null where the code is unassigned.
const char* const kUnixTexts[] = {
    /* 691 */ "Unix : Operation not permitted.",
    nullptr,  // 692
    /* 693 */ "Unix : No process matches the specified process ID.",
    /* 694 */ "Unix : Operation was interrupted by a system call.",
    /* 695 */ "Unix : I/O error.",
    /* 696 */ "Unix : Argument list too long.",
    /* 697 */ "Unix : Invalid executable file format.",
    /* 698 */ "Unix : There are no child processes.",
    /* 699 */ "Unix : Resource temporarily unavailable.",
    /* 700 */ "Unix : Permission denied, the file permissions do not allow the attempted operation.",
    /* 701 */ "Unix : Block device required.",
    /* 702 */ "Unix : Requested device or resource is busy.",
    /* 703 */ "Unix : File exists, an existing file was specified in a context where it only makes sense to specify a new file.",
    /* 704 */ "Unix : Invalid cross-device link.",
    /* 705 */ "Unix : The wrong type of device was given to a function that expects a particular sort of device.",
    /* 706 */ "Unix : A file that isn't a directory was specified when a directory is required.",
    nullptr,  // 707
    /* 708 */ "Unix : Invalid argument.",
    /* 709 */ "Unix : There are too many distinct file openings in the entire system.",
    /* 710 */ "Unix : The current process has too many files open and can't open anymore",
    /* 711 */ "Unix : Inappropriate I/O control operation.",
    /* 712 */ "Unix : Text file busy.",
    /* 713 */ "Unix : File is to large to this system.",
    /* 714 */ "Unix : No space left on device.",
    /* 715 */ "Unix : Invalid seek operation.",
    /* 716 */ "Unix : Read-only file system.",
    /* 717 */ "Unix : Too many links; the link count of a single file would become too large.",
    /* 718 */ "Unix : Broken pipe, there is no process reading from the other end of a pipe.",
    /* 719 */ "Unix : Numerical argument out of domain.",
    /* 720 */ "Unix : Numerical result out of range.",
    /* 721 */ "Deadlock avoided, allocating a system resource would have resulted in a deadlock situation.",
    /* 722 */ "Unix : File name too long.",
    /* 723 */ "Unix : No file lock available.",
    /* 724 */ "Unix : Function not supported in this implementation.",
    /* 725 */ "Unix : Directory not empty, where an empty directory was expected.",
    /* 726 */ "Unix : No message of desired type.",
    /* 727 */ "Unix : Identifier removed.",
    /* 728 */ "Unix : Channel number out of range.",
    /* 729 */ "Unix : Level 2 not synchronized.",
    /* 730 */ "Unix : Level 3 halted.",
    /* 731 */ "Unix : Level 3 reset.",
    /* 732 */ "Unix : Link number out of range.",
    /* 733 */ "Unix : Protocol driver not attached.",
    /* 734 */ "Unix : No CSI structure available.",
    /* 735 */ "Unix : Level 2 halted.",
    /* 736 */ "Unix : Invalid exchange.",
    /* 737 */ "Unix : Invalid request descriptor",
    /* 738 */ "Unix : Exchange full.",
    /* 739 */ "Unix : No anode.",
    /* 740 */ "Unix : Invalid request code.",
    /* 741 */ "Unix : Invalid slot.",
    /* 742 */ "Unix : Bad font file format.",
    /* 743 */ "Unix : Device not a stream.",
    /* 744 */ "Unix : No data available.",
    /* 745 */ "Unix : Timer expired.",
    /* 746 */ "Unix : Out of streams resources",
    /* 747 */ "Unix : Machine is not on the network.",
    /* 748 */ "Unix : Package not installed.",
    /* 749 */ "Unix : Object is remote.",
    /* 750 */ "Unix : Link has been severed.",
    /* 751 */ "Unix : Advertise error.",
    /* 752 */ "Unix : Srmount error.",
    /* 753 */ "Unix : Communication error on send",
    /* 754 */ "Unix : Protocol error.",
    /* 755 */ "Unix : Multihop attempted.",
    /* 756 */ "Unix : RFS specific error.",
    /* 757 */ "Unix : Bad message.",
    /* 758 */ "Unix : Value too large for defined data type.",
    /* 759 */ "Unix : Name not unique on network.",
    /* 760 */ "Unix : File descriptor in bad state.",
    /* 761 */ "Unix : Remote address changed.",
    /* 762 */ "Unix : Can not access a needed shared library.",
    /* 763 */ "Unix : Accessing a corrupted shared library.",
    /* 764 */ "Unix : .lib section in a.out corrupted",
    /* 765 */ "Unix : Attempting to link in too many shared libraries",
    /* 766 */ "Unix : Cannot exec a shared library directly",
    /* 767 */ "Unix : Invalid or incomplete multibyte or wide character",
    /* 768 */ "Unix : Interrupted system call should be restarted.",
    /* 769 */ "Unix : Streams pipe error.",
    /* 770 */ "Unix : The file quota system is confused because there are too many users.",
    /* 771 */ "Unix :  A file that isn't a socket was specified when a socket is required.",
    /* 772 */ "Unix : No default destination address was set for the socket.",
    /* 773 */ "Unix : The size of a message sent on a socket was larger than the supported maximum size.",
    /* 774 */ "Unix : The socket type does not support the requested communications protocol.",
    /* 775 */ "Unix : You specified a socket option that doesn't make sense for the particular protocol being used by the socket",
    /* 776 */ "Unix : The socket domain does not support the requested communications protocol.",
    /* 777 */ "Unix : The socket type is not supported.",
    /* 778 */ "Unix : The operation you requested is not supported.",
    /* 779 */ "Unix : The socket communications protocol family you requested is not supported.",
    /* 780 */ "Unix : The address family specified for a socket is not supported.",
    /* 781 */ "Unix : The requested socket address is already in use.",
    /* 782 */ "Unix : The requested socket address is not available.",
    /* 783 */ "Unix : A socket operation failed because the network was down.",
    /* 784 */ "Unix : A socket operation failed because the subnet containing the remote host was unreachable",
    /* 785 */ "Unix : A network connection was reset because the remote host crashed.",
    /* 786 */ "Unix : A network connection was aborted locally.",
    /* 787 */ "Unix : Connection reset by peer.",
    /* 788 */ "Unix : The kernel's buffers for I/O operations are all in use.",
    /* 789 */ "Unix : You tried to connect a socket that is already connected.",
    /* 790 */ "Unix : Transport endpoint is not connected, the socket is not connected to anything.",
    /* 791 */ "Unix : The socket has already been shut down.",
    /* 792 */ "Unix : Too many references: cannot splice.",
    /* 793 */ "Unix : Connection timed out.",
    /* 794 */ "Unix : Connection refused.",
    /* 795 */ "Unix : The remote host for a requested network connection is down.",
    /* 796 */ "Unix : The remote host for a requested network connection is not reachable.",
    /* 797 */ "Unix : An operation is already in progress on an object that has non-blocking mode selected.",
    /* 798 */ "Unix : An operation that cannot complete immediately was initiated on an object that has non-blocking mode selected.",
    /* 799 */ "Unix : Stale NFS file handle.",
    /* 800 */ "Unix : Structure needs cleaning.",
    /* 801 */ "Unix : Not a XENIX named type file.",
    /* 802 */ "Unix : No XENIX semaphores available.",
    /* 803 */ "Unix : Is a named type file.",
    /* 804 */ "Unix : Remote I/O error.",
    /* 805 */ "Unix : Disk quota exceeded.",
    /* 806 */ "Unix : No medium found.",
    /* 807 */ "Unix : Wrong medium type.",
    /* 808 */ "Unix : The operation was canceled before the operation was finished.",
    /* 809 */ "Unix : Required key not available.",
    /* 810 */ "Unix : Key has expired.",
    /* 811 */ "Unix : Key has been revoked.",
    /* 812 */ "Unix : Key was rejected by service",
    /* 813 */ "Unix : Robust mutexes: Owner died.",
    /* 814 */ "Unix : robust mutexes: State not recoverable.",
};

const char* const kUnexpected = "Unexpected error code";

// Windows rows without a text of their own here: "Win : " and the code.
const char* windowsRowText(int code) {
  // Built once, on the first call, and kept until the program ends, so the c_str() pointers handed
  // out stay valid and callers must not free them.
  static const std::vector<std::string> texts = [] {
    // With 819 slots the code itself is the index, up to 818. Slots 0 to 8 stay empty;
    // FileErrorText does not come here with a code below 9.
    std::vector<std::string> t(819);
    for (int c = 9; c <= 818; ++c) t[c] = "Win : System error " + std::to_string(c) + ".";
    return t;
  }();
  return texts[code].c_str();
}

}  // namespace

// Looks for a text in three stages: the codes named in the switch, then the Unix table, then the
// generated Windows rows. The order matters, since codes such as 13 or 690 lie in the generated
// range but have a wording of their own. The result points to storage that lives as long as the
// program.
const char* FileErrorText(MSFileError code) {
  switch (static_cast<int>(code)) {
    case -1: return "Operation failed or undefined error";
    case 0: return "Operation success";
    case 2: return "Unix : File/directory not found";
    case 4: return "Unix : filedes is bad.";
    case 5: return "Unix : Too many symbolic links encountered while traversing the path.";
    case 6: return "Unix : Bad address.";
    case 7: return "Unix : Out of memory (i.e. kernel memory).";
    case 8:
      return "Unix : O_NONBLOCK | O_WRONLY is set, the named file is a FIFO and no process has the "
             "file open for reading. Or, the file is a device special file and no corresponding "
             "device exists.";
    case 9: return "Win : The endpoint mapper database could not be created.";
    case 13: return "Access is denied.";
    case 34:
    case 139: return "Win : The operating system cannot run this application program.";
    case 52:
      return "Win: The specified path name is invalid.\nLinux: Pathname refers to a directory and "
             "the access requested involved writing.";
    case 86: return "Win : The configuration registry key cannot be written.";
    case 118: return "The directory is not empty.";
    case 121: return "The directory name is invalid.";
    case 154:
    case 187:
    case 245:
    case 246:
    case 250:
    case 264:
    case 277:
    case 278:
    case 299:
    case 460: return "Win : The operating system cannot run %1.";
    case 159: return "The file exists.";
    case 160:
      return "The volume for a file was externally altered and the opened file is no longer valid.";
    case 161: return "The system cannot find the file specified.";
    case 163: return "The file name or extension is too long.";
    case 690: return "Win : Incompatible version of the RPC stub.";
    case 815: return "Win : The indicated device requires reinitialization due to hardware errors.";
    case 818: return "Win : The device is not connected.";
    default: break;
  }
  int c = static_cast<int>(code);
  // The table starts at code 691, so 700 reads entry 9, "Permission denied". An unassigned code
  // such as 692 reads entry 1, which is null and becomes the unexpected-code text.
  if (c >= 691 && c <= 814) {
    const char* t = kUnixTexts[c - 691];
    return t != nullptr ? t : kUnexpected;
  }
  // What is left over, for example 1, 3 or anything above 818, has no text and falls to the last
  // return.
  if ((c >= 9 && c <= 690) || (c >= 815 && c <= 818)) return windowsRowText(c);
  return kUnexpected;
}

// Translates a Linux errno value into the library's code. The source and line arguments serve the
// log message for unknown values and do not influence the result.
MSFileError tDiskManLocalAbs_hostToFE(int err, const char* source, unsigned int line) {
  int code;
  switch (err) {
    case -1:
    case 0:
    case 13: code = err; break;
    case 1: code = 691; break;
    case 2: code = 161; break;
    case 6: code = 8; break;
    case 9: code = 4; break;
    case 12: code = 7; break;
    case 14: code = 6; break;
    case 17: code = 159; break;
    case 20: code = 121; break;
    case 21: code = 52; break;
    case 22: code = 160; break;
    case 30: code = 86; break;
    case 36: code = 163; break;
    case 39: code = 118; break;
    case 40: code = 5; break;
    default:
      // The offset shrinks from range to range because values with a case of their own are left
      // out of the numbering: 3 gives 693, 7 gives 696, 10 gives 698, 42 gives 726 and 59 gives
      // 742. The cases above win over the ranges, so 17 gives 159 and not 703.
      if (err >= 3 && err <= 5) code = err + 690;
      else if (err == 7 || err == 8) code = err + 689;
      else if (err == 10 || err == 11) code = err + 688;
      else if ((err >= 15 && err <= 19) || (err >= 23 && err <= 29) || (err >= 31 && err <= 38))
        code = err + 686;
      else if (err >= 42 && err <= 57) code = err + 684;
      else if ((err >= 59 && err <= 124) || err == 130 || err == 131) code = err + 683;
      else {
        // A number with no mapping, such as 41, is logged and becomes -1, which FileErrorText
        // shows as a failed or undefined operation.
        msprintf("*** hostToFE() cod [%d] %s [%s:%d] %s.\n", err, "called from",
                 source != nullptr ? source : "", static_cast<int>(line), "unexpected");
        code = -1;
      }
      break;
  }
  return static_cast<MSFileError>(code);
}

// ---------------------------------------------------------------------------
// Names and paths

namespace dmnames {

// File names are normalised as everywhere in the base library (adjFileName).
void adjName(std::string& s, unsigned char lower) {
  // The characters are edited in the string's own buffer, so size() stays the same whatever
  // adjFileName does. An empty string has no character to work on and is skipped.
  if (!s.empty()) adjFileName(&s[0], lower);
}

std::string toStd(const tString& s) {
  // Copies by stored length, not up to the first zero byte.
  return std::string(s.c_str(), static_cast<size_t>(s.Length()));
}

// A name of the manager's table: lowered only when the string does not ask to
// keep its case.
std::string adjTString(const tString& s, unsigned char lower) {
  std::string out = toStd(s);
  adjName(out, s.caseKeep ? 0 : lower);
  return out;
}

}  // namespace dmnames

using dmnames::adjName;
using dmnames::adjTString;
using dmnames::toStd;

namespace {

// Copies at most room - 1 characters and then terminates, so a room of 256 keeps up to 255
// characters and cuts the rest off silently. room must be at least 1, because 0 - 1 would wrap to
// a huge unsigned value.
void copyBounded(char* dst, const std::string& src, size_t room) {
  if (dst == nullptr) return;
  size_t n = src.size() < room - 1 ? src.size() : room - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Sizes that the char* versions of SplitPath and MakePath assume for their output buffers: the
// small one for drive and extension, the large one for directory, name and whole path. The
// buffers' real sizes are not passed in, so callers have to provide this much room.
const size_t kSmallPart = 256;
const size_t kLargePart = 32768;

// Tests the start of the name, so "serverlpt1" and "servercom4/x" both match while "serverlpt5"
// does not. The comparison is case sensitive.
bool isDeviceWord(const std::string& g) {
  return g.size() >= 10 && (g.compare(0, 9, "serverlpt") == 0 || g.compare(0, 9, "servercom") == 0) &&
         g[9] >= '1' && g[9] <= '4';
}

// Resolves "." and ".." of root-relative components; ".." stops at the root.
std::vector<std::string> clampResolve(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const std::string& p : parts) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A ".." with nothing left to remove is dropped: {"a", "..", "..", "b"} becomes {"b"}.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(p);
  }
  return kept;
}

// Splits at slashes and drops the empty pieces, so "/a//b/" gives "a" and "b". Unlike
// PathComponents it leaves "." and ".." in place for clampResolve to handle.
std::vector<std::string> rawParts(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string joinUnder(const std::string& root, const std::vector<std::string>& parts) {
  std::string out = root;
  for (const std::string& p : parts) {
    // The test avoids a double slash when the root already ends in one. With no parts the root
    // comes back unchanged.
    if (out.empty() || out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

}  // namespace

// Resolves a path by its text alone, without looking at the disk, so symbolic links are not
// followed. The leading slash is not part of the result; it is reported through absolute, which
// may be null.
std::vector<std::string> PathComponents(const std::string& path, bool* absolute) {
  bool abs = !path.empty() && path[0] == '/';
  if (absolute != nullptr) *absolute = abs;
  std::vector<std::string> kept;
  for (const std::string& p : rawParts(path)) {
    if (p == ".") continue;
    if (p == "..") {
      // A ".." removes the component before it unless that is itself a kept "..". With nothing to
      // remove, an absolute path drops it and a relative path keeps it: "/../a" gives {"a"}, while
      // "../a/../../b" gives {"..", "..", "b"}.
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!abs) kept.push_back(p);
      continue;
    }
    kept.push_back(p);
  }
  return kept;
}

// Compares whole components, which a plain prefix test would get wrong: "/srv/ab" is not within
// "/srv/a". A path is within itself, case counts, and an absolute path is never within a relative
// one or the reverse.
bool PathWithin(const std::string& base, const std::string& path) {
  bool baseAbs = false, pathAbs = false;
  std::vector<std::string> b = PathComponents(base, &baseAbs);
  std::vector<std::string> p = PathComponents(path, &pathAbs);
  if (baseAbs != pathAbs || p.size() < b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i] != p[i]) return false;
  return true;
}

// Cuts a path so that the directory keeps its closing slash and the extension its dot:
// "/srv/data/file.tar.gz" gives "/srv/data/", "file.tar" and ".gz". Parts passed as null are not
// reported.
void SplitPath(const std::string& path, std::string* drive, std::string* dir, std::string* name,
               std::string* ext, unsigned char normalise, unsigned char adjustCase) {
  // Cleared before path is read, so an empty path leaves empty parts. For the same reason path
  // must not be one of the output strings.
  for (std::string* part : {drive, dir, name, ext})
    if (part != nullptr) part->clear();
  if (path.empty()) return;
  std::string rest = path;
  if (normalise) adjName(rest, adjustCase);
  // The drive is cut off when the caller asks for it; otherwise "c:" stays at the front of the
  // directory or name.
  if (drive != nullptr && rest.size() >= 2 && rest[1] == ':') {
    *drive = rest.substr(0, 2);
    rest.erase(0, 2);
  }
  size_t slash = rest.rfind('/');
  std::string d;
  if (slash == 0) {
    d = "/";
  } else if (slash != std::string::npos) {
    d = rest.substr(0, slash);
    // "./file" reports an empty directory, just as "file" does, and expand uses that emptiness to
    // recognise a bare name.
    if (d == ".") d.clear();
    else if (d.back() != '/') d += '/';
  }
  if (slash != std::string::npos) rest.erase(0, slash + 1);
  if (dir != nullptr) *dir = d;
  size_t dot = rest.rfind('.');
  // A dot in first place starts a name, not an extension, so ".profile" is all name. A final dot
  // does count: "file." gives "file" and ".".
  bool hasExt = dot != std::string::npos && dot != 0;
  if (ext != nullptr && hasExt) *ext = rest.substr(dot);
  if (name != nullptr) *name = hasExt ? rest.substr(0, dot) : rest;
}

void SplitPath(const char* path, char* drive, char* dir, char* name, char* ext,
               unsigned char normalise, unsigned char adjustCase) {
  std::string dr, di, na, ex;
  // drive is passed on as null when not wanted, because the other version decides by that pointer
  // whether to split a drive off. A null path acts as an empty one and fills the given buffers
  // with empty strings.
  SplitPath(std::string(path != nullptr ? path : ""), drive != nullptr ? &dr : nullptr, &di, &na,
            &ex, normalise, adjustCase);
  copyBounded(drive, dr, kSmallPart);
  copyBounded(dir, di, kLargePart);
  copyBounded(name, na, kLargePart);
  copyBounded(ext, ex, kSmallPart);
}

void MakePath(char* dst, const char* drive, const char* dir, const char* name, const char* ext,
              unsigned char adjustCase) {
  std::string s = drive != nullptr ? drive : "";
  if (dir != nullptr) s.append("/").append(dir);
  if (name != nullptr) s.append("/").append(name);
  if (ext != nullptr) s.append(ext);
  // Erasing one slash and searching again also reduces longer runs to a single slash. A leading
  // "//" shrinks as well.
  for (size_t p; (p = s.find("//")) != std::string::npos;) s.erase(p, 1);
  adjName(s, adjustCase);
  copyBounded(dst, s, kLargePart);
}

// Compares up to the length of the shorter string, so a string equals whatever begins with it and
// an empty one equals everything. expand depends on the empty case.
bool tDiskManLocalAbs::PathEqual(const char* a, const char* b) {
  size_t n = std::min(std::strlen(a), std::strlen(b));
  for (size_t i = 0; i < n; ++i) {
    // Clearing bit 0x20 folds ASCII letters to upper case, so 'a' (0x61) becomes 0x41. A space
    // becomes 0 and ends the comparison on the next test.
    unsigned char ca = static_cast<unsigned char>(a[i]) & ~0x20;
    unsigned char cb = static_cast<unsigned char>(b[i]) & ~0x20;
    if (ca == 0 || cb == 0) return ca == cb;
    if (ca != cb) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The manager: construction, root, current directory, expansion

tDiskManLocalAbs::tDiskManLocalAbs(const char* cur, const char* root)
    : lastError(MSFE_OK), handles(new tHandleList()) {
  // The root goes first: cur is checked against it, and setting a new root puts the current
  // directory back to "/", which would undo an earlier SetCurDir.
  SetRootDir(root != nullptr ? root : "", 1);
  if (cur != nullptr && cur[0] != '\0') SetCurDir(cur, 1);
}

tDiskManLocalAbs::~tDiskManLocalAbs() {
  // Handles start at 1. Released slots report -1 and are skipped, and the table itself is deleted
  // after the files have been closed.
  for (int32_t h = 1; h <= handles->Count(); ++h)
    if (handles->GetAnyHandle(h) >= 0) FileClose(h);
  delete handles;
}

void tDiskManLocalAbs::setError(int err, const char* file, unsigned int line) {
  lastError = hostToFE(err, file, line);
}

MSFileError tDiskManLocalAbs::hostToFE(int err, const char* source, unsigned int line) {
  return tDiskManLocalAbs_hostToFE(err, source, line);
}

const char* tDiskManLocalAbs::FileErrorStr(MSFileError code) { return FileErrorText(code); }

// The leading :: selects the free function; without it the method would call itself.
bool tDiskManLocalAbs::IsFullPath(const char* path) { return ::IsFullPath(path); }

// Returns 1 on success and 0 when the directory does not exist. dir must not be null; the
// constructor replaces null with an empty string.
int tDiskManLocalAbs::SetRootDir(const char* dir, unsigned char adjustCase) {
  // The same root in another letter case counts as unchanged: the stored text is normalised again,
  // but the disk is not checked and the current directory stays.
  if (_stricmp(dir, rootDir.c_str()) == 0) {
    std::string r = toStd(rootDir);
    adjName(r, adjustCase);
    rootDir = r.c_str();
    return 1;
  }
  std::string s = dir;
  adjName(s, adjustCase);
  if (!s.empty() && s.back() == '/') s.pop_back();
  // Tested before rootDir is assigned, so a failure leaves the old root and current directory in
  // force.
  if (!ExistDir(s.c_str())) return 0;
  rootDir = s.c_str();
  // Has to follow the assignment, because SetCurDir expands "/" against the root stored at that
  // moment.
  SetCurDir("/", adjustCase);
  return 1;
}

// Returns 0 on success and -1 when the directory does not exist, in which case curDir keeps its
// old value.
int tDiskManLocalAbs::SetCurDir(const char* dir, unsigned char adjustCase) {
  std::string s = dir;
  adjName(s, adjustCase);
  tString corrected(s.c_str(), s.size());
  CorrectPath(corrected);
  s = toStd(corrected);
  // Taken when the whole argument is ".."; a name such as "a/.." goes on to the expansion below.
  // This branch edits the stored text and does not check the disk.
  if (s == "..") {
    std::string cur = toStd(curDir);
    size_t slash = cur.rfind('/');
    if (slash != std::string::npos) cur.erase(slash);
    if (static_cast<size_t>(rootDir.Length()) >= cur.size()) cur = "/";
    curDir = cur.c_str();
    return 0;
  }
  // Makes a relative name complete, working from the back: with "/a" as current directory, "b"
  // becomes "/b" and then "/a/b". expand would not do this for a name like "b/c", which it takes
  // from the root.
  if (!s.empty() && s[0] != '/' && curDir.Length() > 0) {
    if (curDir.c_str()[curDir.Length() - 1] != '/') s.insert(0, "/");
    s.insert(0, toStd(curDir));
  }
  adjName(s, adjustCase);
  std::string expanded = expand(s, adjustCase);
  if (!ExistDir(expanded.c_str())) return -1;
  // The disk check used the host path, but the manager's own path is what gets stored, so
  // GetCurDir returns it without the root added by expand.
  curDir = s.c_str();
  return 0;
}

// Manager path to host path. With a root, the result always lies under it:
// "." and ".." are resolved component by component and stop at the root, and
// absolute or drive names are taken as relative to the root.
std::string tDiskManLocalAbs::expand(const std::string& path, unsigned char adjustCase) {
  std::string g = path;
  // For a name of blanks find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole text
  // is erased. The min on the next line then limits the second erase to an empty string.
  g.erase(g.find_last_not_of(' ') + 1);
  g.erase(0, std::min(g.find_first_not_of(' '), g.size()));
  adjName(g, adjustCase);
  std::string root = toStd(rootDir);

  if (root.empty()) {
    // Without a root these forms already say where they lead, so the current directory is not put
    // in front.
    if (isDeviceWord(g) || ::IsFullPath(g.c_str()) || (g.size() > 1 && g[0] == '/' && g[1] == '/')) {
      adjName(g, adjustCase);
      return g;
    }
    std::string dir;
    SplitPath(g, nullptr, &dir, nullptr, nullptr, 1, 1);
    // The current directory serves names without a directory part: with "/data" current, "f.txt"
    // becomes "/data/f.txt", while "a/f.txt" stays as it is.
    std::string b = dir.empty() ? toStd(curDir) : std::string();
    adjName(b, adjustCase);
    if (!g.empty() && g[0] != '/' && !b.empty() && b.back() != '/') b += '/';
    // An empty b compares equal to any name, which leaves g on its own.
    std::string out = PathEqual(b.c_str(), g.c_str()) ? std::string() : b;
    out += g;
    adjName(out, adjustCase);
    return out;
  }

  if (g.empty()) return g;
  // The length test lets exactly "serverlpt1" and its like through. A longer name that begins the
  // same way is resolved under the root as a normal path.
  if (g.size() == 10 && isDeviceWord(g)) return g;
  // A drive prefix is dropped, so "c:/x" is treated as "/x", and "c:" alone means the root itself.
  std::string rel = (g.size() >= 2 && g[1] == ':') ? g.substr(2) : g;
  if (rel.empty()) return root;
  std::string dir;
  SplitPath(rel, nullptr, &dir, nullptr, nullptr, 1, 1);
  std::vector<std::string> parts;
  if (rel[0] == '/' && PathWithin(root, rel)) {
    // Already under the root: keep what follows the root's components.
    std::vector<std::string> all = PathComponents(rel);
    // With root "/srv", "/srv/a" has the components {"srv", "a"}; dropping the root's one leaves
    // {"a"}, which joins to "/srv/a" again. A path that was expanded before therefore does not get
    // the root twice.
    parts.assign(all.begin() + static_cast<long>(PathComponents(root).size()), all.end());
  } else if (dir.empty() && rel[0] != '/') {
    // A bare name lies in the current directory.
    std::string cur = toStd(curDir);
    adjName(cur, adjustCase);
    std::vector<std::string> base;
    // curDir can hold a host path under the root or a path relative to it. With root "/srv", both
    // "/srv/a" and "/a" come down to {"a"}.
    if (!cur.empty() && cur[0] == '/' && PathWithin(root, cur)) {
      std::vector<std::string> all = PathComponents(cur);
      base.assign(all.begin() + static_cast<long>(PathComponents(root).size()), all.end());
    } else {
      base = rawParts(cur);
    }
    base.push_back(rel);
    parts = base;
  } else {
    // Absolute names and relative names with a directory part start at the root, not at the
    // current directory: "a/b" gives root/a/b.
    parts = rawParts(rel);
  }
  std::string out = joinUnder(root, clampResolve(parts));
  // Splitting into components loses a closing slash, so it is put back when the name had one. g
  // cannot be empty here because of the early return above.
  if (g.back() == '/' && out.back() != '/') out += '/';
  adjName(out, adjustCase);
  return out;
}

// The MSLocalDir argument is ignored and a null path is expanded as an empty one. The return value
// is 1 in each case, so it says nothing about whether the path exists.
int tDiskManLocalAbs::ExpandPath(const char* path, tString& out, MSLocalDir, unsigned char adjustCase) {
  std::string r = expand(path != nullptr ? path : "", adjustCase);
  out = tString(r.c_str(), r.size());
  return 1;
}

int tDiskManLocalAbs::CorrectPath(tString& s) {
  std::string t = toStd(s);
  bool changed = false;
  // Removes the three characters slash, backslash, slash. The search starts from the front after
  // each removal, so a sequence that a removal brings together goes too.
  for (size_t p; !t.empty() && (p = t.find("/\\/")) != std::string::npos; changed = true) t.erase(p, 3);
  if (changed) s = tString(t.c_str(), t.size());
  return 1;
}

// A name that starts with a slash is appended to the current directory, and other names are copied
// unchanged. The directory's closing slash is dropped first, so "/a/" and "/b" give "/a/b".
int tDiskManLocalAbs::MakePath(tString& out, const char* name) {
  if (name == nullptr || name[0] != '/') {
    out = name;
    return 1;
  }
  std::string cur = GetCurDir();
  if (!cur.empty() && cur.back() == '/') cur.pop_back();
  cur += name;
  out = tString(cur.c_str(), cur.size());
  return 1;
}

bool tDiskManLocalAbs::ZipServerFiles(const char*, const char*, tStringList&, unsigned char) {
  // No value is returned after this call, so the method relies on DoAssert not coming back.
  DoAssert(__FILE__, __LINE__, "ZipServerFiles not supported on tDiskManLocalAbs", 1);
}

bool tDiskManLocalAbs::UnzipServerFile(const char*, const char*, const char*, unsigned char) {
  DoAssert(__FILE__, __LINE__, "UnzipServerFile not supported on tDiskManLocalAbs", 1);
}

// ---------------------------------------------------------------------------
// Directory entries and listings

void tFileInfo::Assign(tFileInfo* src) {
  name = src->name;
  size = src->size;
  time = src->time;
  attrib = src->attrib;
  statFailed = src->statFailed;
}

void tFileInfo::setName(const char* n) { name = (n != nullptr && n[0] != '\0') ? n : ""; }

void tFileInfo::GetAttribFile(tString& out) const {
  // The order of the rows sets the order of the letters: 0x30 gives "AD", because the row for 0x20
  // stands before the one for 0x10.
  static const struct {
    uint32_t bit;
    char letter;
  } kLetters[] = {{0x80, 'N'},  {0x02, 'H'},   {0x04, 'S'},  {0x20, 'A'},  {0x10, 'D'},
                  {0x800, 'C'}, {0x01, 'R'},   {0x40, 'E'},  {0x2000, 'I'}, {0x1000, 'O'},
                  {0x400, 'P'}, {0x200, 'Z'},  {0x100, 'T'}, {0x1000, 'V'}};
  // One place per row plus the terminator, so the text fits even with all the bits set.
  char text[sizeof kLetters / sizeof kLetters[0] + 1];
  size_t n = 0;
  for (const auto& l : kLetters)
    if (attrib & l.bit) text[n++] = l.letter;
  text[n] = '\0';
  out = text;
}

// Looks at the file type alone, not at the permission bits. Types without a case, such as pipes
// and sockets, give 0, which GetDeviceList counts as a device.
uint32_t tFileInfo::hostToFA(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return FA_DIRECTORY;
    case S_IFREG: return FA_ARCHIVE;
    case S_IFCHR: return FA_CHARDEVICE;
    case S_IFBLK: return FA_BLOCKDEVICE;
    default: return 0;
  }
}

// Not an exact inverse of hostToFA, since FA_ARCHIVE sets nothing here. The device values are
// or-ed on top of the directory and symlink value; both together give 0x6000, which already
// contains 0x2000.
uint32_t tFileInfo::FAToHost(uint32_t a) {
  uint32_t host;
  if (a & FA_DIRECTORY) host = (a & FA_SYMLINK) ? 0xE000 : 0x4000;
  else host = (a & FA_SYMLINK) ? 0xA000 : 0;
  if (a & FA_BLOCKDEVICE) host |= 0x6000;
  if (a & FA_CHARDEVICE) host |= 0x2000;
  return host;
}

// Bubble sort by name without regard to ASCII case. It exchanges the contents of the records and
// leaves the pointers in place, so a tFileInfo pointer held from before may describe another file
// afterwards.
void OrderbyFileName(tFileList& list) {
  auto lowered = [](const tString& s) {
    std::string t = toStd(s);
    for (char& c : t) c = static_cast<char>(tString::_toLowerASCII[static_cast<unsigned char>(c)]);
    return t;
  };
  for (int32_t k = list.Count() - 1; k >= 1; --k) {
    for (int32_t i = 0; i < k; ++i) {
      tFileInfo* a = list[i];
      tFileInfo* b = list[i + 1];
      // Equal names are swapped too, so their relative order is not kept. The loops still end,
      // because their bounds do not depend on whether a swap took place.
      if (std::strcmp(lowered(a->name).c_str(), lowered(b->name).c_str()) >= 0) {
        std::swap(a->time, b->time);
        std::swap(a->name, b->name);
        std::swap(a->size, b->size);
        std::swap(a->attrib, b->attrib);
      }
    }
  }
}

// Shared loop of the listing methods. Appends a copy of each entry that accept lets through and
// returns how many were added; 0 can mean that nothing was found or that nothing was accepted.
// Entries already in the list are kept.
template <class Accept>
int tDiskManLocalAbs::listInto(const char* path, tFileList& list, unsigned char normalise,
                               unsigned char adjustCase, unsigned char sort, Accept accept) {
  tFileInfo info;
  tmsDataFind* search = FindFirst(path, &info, normalise, adjustCase, nullptr);
  if (search == nullptr) return 0;
  int added = 0;
  do {
    // In a do loop, continue jumps to the condition, so FindNext still runs and the search moves
    // on past a rejected entry.
    if (info.statFailed || !accept(info, *search)) continue;
    // info is overwritten by the next FindNext, so the list needs a record of its own.
    tFileInfo* copy = new tFileInfo();
    copy->Assign(&info);
    list.Add(copy);
    ++added;
  } while (FindNext(search, &info));
  FindClose(search);
  // Sorts the whole list, including entries that were there before this call.
  if (sort && list.Count() > 0) OrderbyFileName(list);
  return added;
}

int tDiskManLocalAbs::GetDirList(const char* path, const char* letters, tFileList& list,
                                 unsigned char adjustCase, unsigned char sort) {
  // This value stands for "no filter" and is tested as such below; it stays when letters is null
  // or empty.
  uint32_t mask = 0xFFFFFF;
  if (letters != nullptr && letters[0] != '\0') {
    mask = 0;
    for (const char* p = letters; *p; ++p) {
      switch (std::toupper(static_cast<unsigned char>(*p))) {
        case 'A': mask += 0x20; break;
        case 'C': mask += 0x800; break;
        case 'D': mask += 0x10; break;
        case 'E': mask += 0x40; break;
        case 'H': mask += 0x02; break;
        case 'I': mask += 0x2000; break;
        case 'N': mask += 0x80; break;
        case 'O': mask += 0x1000; break;
        case 'P': mask += 0x400; break;
        case 'R': mask += 0x01; break;
        case 'S': mask += 0x04; break;
        case 'T': mask += 0x100; break;
        // 'X' selects 0x200, the bit that GetAttribFile shows as 'Z'.
        case 'X': mask += 0x200; break;
        default: break;
      }
    }
  }
  return listInto(path, list, 1, adjustCase, sort, [mask](const tFileInfo& fi, const tmsDataFind&) {
    // An entry passes when it has no bit outside the mask. With "D" the mask is 0x10, so 0x10
    // passes and 0x12 does not, while an entry without attributes passes with any letters.
    return mask == 0xFFFFFF || (fi.attrib & mask) == fi.attrib;
  });
}

int tDiskManLocalAbs::GetDirListEx(const char* path, const char* letters, tFileList& list,
                                   unsigned char adjustCase, unsigned char sort) {
  uint32_t wanted = 0;
  for (const char* p = letters != nullptr ? letters : ""; *p; ++p) {
    switch (*p) {
      case 'D': case 'd': wanted |= FA_DIRECTORY; break;
      case 'H': case 'h': wanted |= FA_HIDDEN; break;
      case 'S': case 's': wanted |= FA_SYSTEM; break;
      default: break;
    }
  }
  const uint32_t kinds = FA_DIRECTORY | FA_HIDDEN | FA_SYSTEM;
  // Kinds that were not asked for shut an entry out, even when it also has one that was. With "D"
  // a plain directory passes and a hidden one does not; entries that are none of the three kinds
  // pass with any letters.
  uint32_t excluded = kinds & ~wanted;
  return listInto(path, list, 1, adjustCase, sort,
                  [wanted, excluded, kinds](const tFileInfo& fi, const tmsDataFind&) {
                    uint32_t b = fi.attrib & kinds;
                    return b == 0 || ((b & wanted) != 0 && (b & excluded) == 0);
                  });
}

int tDiskManLocalAbs::GetDeviceList(const char* path, tFileList& list, unsigned char adjustCase) {
  return listInto(path, list, adjustCase, 1, 0, [](const tFileInfo& fi, const tmsDataFind& search) {
    // Compares for equality, so a device entry with a further attribute bit set is left out.
    bool device = fi.attrib == 0 || fi.attrib == FA_CHARDEVICE || fi.attrib == FA_BLOCKDEVICE;
    // fnmatch returns 0 for a match. FNM_NOESCAPE makes a backslash in the pattern an ordinary
    // character.
    return device && fnmatch(search.pattern.c_str(), fi.name.c_str(), FNM_NOESCAPE) == 0;
  });
}

// ---------------------------------------------------------------------------
// The open-file table

int32_t tHandleList::AddHandle(uint32_t fd, const tString& name) {
  tDMHandle* h = new tDMHandle();
  h->fd = static_cast<int32_t>(fd);
  h->fileName = name;
  int32_t n = Count();
  int32_t slot = n;
  for (int32_t i = 0; i < n; ++i) {
    if (Items()[i] == nullptr) {
      slot = i;
      break;
    }
  }
  if (slot == n) Add(h);
  else Items()[slot] = h;
  h->handleNo = slot + 1;
  return h->handleNo;
}

// An out-of-range handle is treated as a programming error and asserts, while a released one gives
// -1. GetAnyHandle gives -1 for both, which suits the walk in the destructor.
int32_t tHandleList::GetHandle(int32_t handle) {
  if (handle < 1 || handle > Count()) DoAssert(__FILE__, __LINE__, "invalid handle used", 1);
  tDMHandle* h = Items()[handle - 1];
  return h != nullptr ? h->fd : -1;
}

int32_t tHandleList::GetAnyHandle(int32_t handle) {
  if (handle < 1 || handle > Count()) return -1;
  tDMHandle* h = Items()[handle - 1];
  return h != nullptr ? h->fd : -1;
}

const char* tHandleList::GetFilename(int32_t handle) {
  if (handle > Count()) return nullptr;
  tDMHandle* h = _GetItem(handle - 1);
  // The text belongs to the table entry, so the pointer must not be used after ReleaseHandle.
  return h != nullptr ? h->fileName.c_str() : nullptr;
}

tDMHandle* tHandleList::_GetItem(int32_t index) { return (*this)[index]; }

void tHandleList::ReleaseHandle(int32_t handle) {
  tDMHandle* h = _GetItem(handle - 1);
  if (h == nullptr) return;
  delete h;
  // The slot is emptied and not removed: handles are positions plus one, so taking it out would
  // renumber the files behind it. AddHandle fills the gap later.
  Items()[handle - 1] = nullptr;
}

MSFileError tDiskManLocalAbs::FileError() { return lastError; }
const char* tDiskManLocalAbs::GetCurDir() { return curDir.c_str(); }
const char* tDiskManLocalAbs::GetRootDir() { return rootDir.c_str(); }
double tDiskManLocalAbs::GetFreeDiskSpace(int) { return -100.0; }

int tDiskManLocalAbs::SystemHandle(int handle) { return handles->GetHandle(handle); }

tString tDiskManLocalAbs::GetFileName(int handle) {
  // The lower bound is tested here because GetFilename checks just the upper one.
  const char* name = handle >= 1 ? handles->GetFilename(handle) : nullptr;
  return tString(name);
}

// ---------------------------------------------------------------------------
// The facade

tDiskManLocal::tDiskManLocal(const char* cur, const char* root)
    : dm(nullptr), curDirText(cur), rootDirText(root) {}

// dm is still null when no operation was used, and deleting null does nothing.
tDiskManLocal::~tDiskManLocal() { delete dm; }

// Creating the manager late means that getNewDM can still be replaced after a facade is
// constructed, up to its first operation. From then on the same manager is used, with its root,
// current directory and open files.
tDiskManAbs* tDiskManLocal::dm_() {
  if (dm == nullptr) dm = getNewDM(curDirText.c_str(), rootDirText.c_str());
  return dm;
}

// Each operation goes to the manager, made on first use.
#define TESSARO_DISKMAN_FORWARD(R, N, P, A) \
  R tDiskManLocal::N P { return dm_()->N A; }
// Expands the operation list into one forwarding method per row. P is the parameter list and A the
// argument list, both with their parentheses, so the two must agree in order and number.
TESSARO_DISKMAN_OPERATIONS(TESSARO_DISKMAN_FORWARD)
#undef TESSARO_DISKMAN_FORWARD

/*
 * Checks how host errno values become the program's own file error codes and how those codes
 * become texts. An errno goes through tDiskManLocalAbs_hostToFE, and the code it returns goes on
 * to FileErrorText. An errno without a mapping comes back as -1 and prints one line, which the
 * tests catch by pointing the msprintf sink at a global string. That sink is shared by the whole
 * process, so it has to be put back when a test ends.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lib_base/diskman.h"
#include "lib_base/services.h"

namespace {

// The sink is a plain function pointer and can carry no state, so the text it receives has to
// collect in a global.
std::string g_printed;
void capture(const char* text) { g_printed += text; }

// Clears the text before the sink goes in, so output of earlier tests cannot leak into a
// comparison, and removes the sink at scope end even when an assertion leaves the test early.
struct PrintCapture {
  PrintCapture() {
    g_printed.clear();
    msprintf_set_sink(capture);
  }
  ~PrintCapture() { msprintf_set_sink(nullptr); }
};

TEST(FileErrors, ErrnoMapsToTheSharedCodesAndTexts) {
  // A null text means that only the code is checked for that row; the text of code 52, for
  // example, has two lines and is compared in a test of its own.
  const struct {
    int err;
    int code;
    const char* text;
  } cases[] = {
      {0, 0, "Operation success"},
      {-1, -1, "Operation failed or undefined error"},
      {EPERM, 691, "Unix : Operation not permitted."},
      {ENOENT, 161, "The system cannot find the file specified."},
      {ESRCH, 693, "Unix : No process matches the specified process ID."},
      {EIO, 695, "Unix : I/O error."},
      {ENXIO, 8, nullptr},
      {EBADF, 4, "Unix : filedes is bad."},
      {EAGAIN, 699, "Unix : Resource temporarily unavailable."},
      {ENOMEM, 7, "Unix : Out of memory (i.e. kernel memory)."},
      {EACCES, 13, "Access is denied."},
      {EFAULT, 6, "Unix : Bad address."},
      {EBUSY, 702, "Unix : Requested device or resource is busy."},
      {EEXIST, 159, "The file exists."},
      {ENOTDIR, 121, "The directory name is invalid."},
      {EISDIR, 52, nullptr},
      {EINVAL, 160, nullptr},
      {ENFILE, 709, "Unix : There are too many distinct file openings in the entire system."},
      {ESPIPE, 715, "Unix : Invalid seek operation."},
      {EROFS, 86, "Win : The configuration registry key cannot be written."},
      {EDEADLK, 721,
       "Deadlock avoided, allocating a system resource would have resulted in a deadlock situation."},
      {ENAMETOOLONG, 163, "The file name or extension is too long."},
      {ENOLCK, 723, "Unix : No file lock available."},
      {ENOTEMPTY, 118, "The directory is not empty."},
      {ELOOP, 5, "Unix : Too many symbolic links encountered while traversing the path."},
      {ENOMSG, 726, "Unix : No message of desired type."},
      {EBADSLT, 741, "Unix : Invalid slot."},
      {EBFONT, 742, "Unix : Bad font file format."},
      {ENOTSOCK, 771, "Unix :  A file that isn't a socket was specified when a socket is required."},
      {EDQUOT, 805, "Unix : Disk quota exceeded."},
      {EMEDIUMTYPE, 807, "Unix : Wrong medium type."},
      {EOWNERDEAD, 813, "Unix : Robust mutexes: Owner died."},
      {ENOTRECOVERABLE, 814, "Unix : robust mutexes: State not recoverable."},
  };
  for (const auto& c : cases) {
    // The name and number given here appear only in the line printed for an unmapped errno, so
    // their values do not matter for these rows.
    MSFileError code = tDiskManLocalAbs_hostToFE(c.err, "x", 1);
    EXPECT_EQ(code, c.code) << "errno " << c.err;
    if (c.text != nullptr) {
      EXPECT_STREQ(FileErrorText(code), c.text) << "code " << c.code;
    }
  }
}

TEST(FileErrors, UnmappedErrnoPrintsOneLineAndGivesMinusOne) {
  PrintCapture capture;
  // The value -2 shows that negative input is not mapped as a whole: -1 has its own row in the
  // table above, while -2 is reported and then also gives -1.
  for (int err : {41, 58, 125, 129, 132, -2}) {
    // The sink appends and the whole text is compared, so without this the line for 41 would still
    // stand in front of the one for 58.
    g_printed.clear();
    EXPECT_EQ(tDiskManLocalAbs_hostToFE(err, "x", 7), -1) << err;
    EXPECT_EQ(g_printed, "*** hostToFE() cod [" + std::to_string(err) + "] called from [x:7] unexpected.\n");
  }
  // 808 has a text, but no errno leads to it.
  EXPECT_STREQ(FileErrorText(static_cast<MSFileError>(808)),
               "Unix : The operation was canceled before the operation was finished.");
}

TEST(FileErrors, TextsOfUnassignedAndSpecialCodes) {
  // Mixes a negative number, gaps between assigned codes (692 lies between 691 and 693) and
  // numbers past the last ones, such as 819 after 818.
  for (int code : {-2, 1, 3, 692, 707, 819, 100000})
    EXPECT_STREQ(FileErrorText(static_cast<MSFileError>(code)), "Unexpected error code") << code;
  std::string t52 = FileErrorText(static_cast<MSFileError>(52));
  EXPECT_EQ(t52,
            "Win: The specified path name is invalid.\nLinux: Pathname refers to a directory and the "
            "access requested involved writing.");
  EXPECT_STREQ(FileErrorText(static_cast<MSFileError>(2)), "Unix : File/directory not found");
  EXPECT_STREQ(FileErrorText(static_cast<MSFileError>(9)),
               "Win : The endpoint mapper database could not be created.");
  EXPECT_STREQ(FileErrorText(static_cast<MSFileError>(460)), "Win : The operating system cannot run %1.");
  EXPECT_STREQ(FileErrorText(static_cast<MSFileError>(818)), "Win : The device is not connected.");
  // Every Windows row has a text of that family.
  for (int code : {10, 100, 500, 689, 816, 817})
    EXPECT_EQ(std::string(FileErrorText(static_cast<MSFileError>(code))).rfind("Win : ", 0), 0u) << code;
}

}  // namespace

// Browser uploads in slices to the running module, over real sockets: what
// they may leave on the disk ("MaxBodySize" for the whole file, "MaxUploadMB"
// for the upload folder, "MinFreeDiskMB" for the file system) and what their
// replies are.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../gateway/running_module.h"
#include "support/log_capture.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;

class Uploads : public RunningModule {
 protected:
  uint16_t startWith(const std::string& settings) {
    fs::create_directories(dir_ / "web" / "upload");
    port_ = start(settings);
    return port_;
  }
  // One slice of the upload of name, announced as size bytes in slices.
  static Answer slice(Client& c, const std::string& name, const std::string& body, int slices, size_t size) {
    return c.post("/file.txt", body,
                  "X-REQUESTED-UPLOAD: XMLHttpUpload\r\nfile-name: " + name + "\r\nfile-size: " + std::to_string(size) +
                      "\r\nslices: " + std::to_string(slices) + "\r\n");
  }
  // The names in the upload folder, temporary files too.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "web" / "upload")) names.push_back(e.path().filename());
    return names;
  }
  uint16_t port_ = 0;
};

TEST_F(Uploads, MaxBodySizeBoundsTheWholeFileNotOnlyEachSlice) {
  ASSERT_NE(startWith("MaxBodySize=65536"), 0);
  // Four slices of the bound each, one file of four times it: refused at its
  // first slice, before its body, and the others find no upload to go on with.
  const std::string piece(65536, 'x');
  for (int i = 0; i < 4; ++i) {
    // Its first KiB only: the refusal comes before the rest, which is never read.
    Client each(port_);
    const Answer a = slice(each, "big.bin", piece.substr(0, 1024), 4, 4 * piece.size());
    ASSERT_TRUE(a.ok) << i;
    EXPECT_EQ(a.status, 413) << i;
    EXPECT_EQ(a.body, "{status:1, message:'error the file is too large, file big.bin'}") << i;
  }
  EXPECT_TRUE(folder().empty());
  Client c(port_);
  // A file of the bound in two slices is taken.
  EXPECT_EQ(slice(c, "fits.bin", piece.substr(0, 32768), 2, 65536).body.rfind("{status:0, ", 0), 0u);
  EXPECT_EQ(slice(c, "fits.bin", piece.substr(0, 32768), 2, 65536).body.rfind("{status:9, ", 0), 0u);
  EXPECT_EQ(folder(), std::vector<std::string>{"fits.bin"});
}

TEST_F(Uploads, TheUploadFolderKeepsToMaxUploadMB) {
  ASSERT_NE(startWith("MaxUploadMB=1"), 0);
  const std::string body(700 << 10, 'u');
  Client c(port_), other(port_);
  EXPECT_EQ(slice(c, "first.bin", body, 1, body.size()).body.rfind("{status:9, filename:'first.bin'", 0), 0u);
  // A second file would pass the megabyte: refused before a byte is written
  // (or read), and the connection ends.
  {
    Client refused(port_);
    const Answer a = slice(refused, "second.bin", body.substr(0, 1024), 700, body.size());
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, "{status:1, message:'error the file is too large, file second.bin'}");
  }
  EXPECT_EQ(folder(), std::vector<std::string>{"first.bin"});
  // The folder is measured, not counted: once the first file is gone there
  // is room again. An upload still arriving holds the room of its whole
  // size: another one beside it that would pass the bound is refused ...
  fs::remove(dir_ / "web" / "upload" / "first.bin");
  const std::string half = body.substr(0, body.size() / 2);
  EXPECT_EQ(slice(c, "second.bin", half, 2, body.size()).body.rfind("{status:0, filename:'second.bin'", 0), 0u);
  {
    Client refused(port_);
    EXPECT_EQ(slice(refused, "third.bin", std::string(1024, 't'), 400, 400 << 10).body,
              "{status:1, message:'error the file is too large, file third.bin'}");
  }
  EXPECT_EQ(slice(c, "second.bin", half, 2, body.size()).body.rfind("{status:9, filename:'second.bin'", 0), 0u);
  // ... and one that fits beside it is taken.
  EXPECT_EQ(slice(other, "third.bin", std::string(300 << 10, 't'), 1, 300 << 10).body.rfind("{status:9, ", 0), 0u);
  std::vector<std::string> names = folder();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"second.bin", "third.bin"}));
}

// The web root's file system keeps "MinFreeDiskMB" free: a reserve larger
// than any disk refuses every upload, with a line in the log; a small one
// refuses none.
TEST_F(Uploads, AReserveLargerThanTheDiskRefusesUploadsWithALoggedLine) {
  ASSERT_NE(startWith("MinFreeDiskMB=2000000000"), 0);
  LogCapture log;  // the module's prints from here on
  Client c(port_);
  const Answer a = slice(c, "kept.bin", "abc", 1, 3);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "{status:1, message:'error no room on the disk for the file, file kept.bin'}");
  EXPECT_TRUE(folder().empty());
  EXPECT_TRUE(log.contains("[WARN] Refusing writes: ")) << log.str();
  EXPECT_TRUE(log.contains("(MinFreeDiskMB)"));
}

TEST_F(Uploads, ASmallReserveRefusesNone) {
  ASSERT_NE(startWith("MinFreeDiskMB=1"), 0);
  LogCapture log;
  Client c(port_);
  EXPECT_EQ(slice(c, "kept.bin", "abc", 1, 3).body.rfind("{status:9, filename:'kept.bin'", 0), 0u);
  EXPECT_EQ(folder(), std::vector<std::string>{"kept.bin"});
  EXPECT_FALSE(log.contains("(MinFreeDiskMB)"));
}

// The reply is a text, never a page, and the browser's file name cannot end
// its quoted field.
TEST_F(Uploads, TheReplyIsPlainTextAndQuotesTheNameSafely) {
  ASSERT_NE(startWith(""), 0);
  Client c(port_);
  const struct {
    std::string name, shown;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"it's.txt", "it\\'s.txt"},
      {"x', status:9, y:'.txt", "x\\', status:9, y:\\'.txt"},
      {"say \"hi\".txt", "say \\\"hi\\\".txt"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Answer a = slice(c, k.name, "abc", 1, 3);
    ASSERT_TRUE(a.ok);
    EXPECT_NE(a.head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << a.head;
    EXPECT_EQ(a.body, "{status:9, filename:'" + k.shown + "', slice:1, slices:1, percentage:100, bytes:3, filesize:3}");
    EXPECT_TRUE(fs::exists(dir_ / "web" / "upload" / k.name));
  }
}

}  // namespace
}  // namespace gateway

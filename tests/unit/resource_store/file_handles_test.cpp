// The store's handle table: numbering, the three open modes, reads, appending
// writes, seeks and the failed-stream states, from one thread and from two.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/hooks/file_wrapper.h"
#include "lib/hooks/resource_manager.h"
#include "support/temp_dir.h"

namespace {

struct Handles {
  Handles() : root(tmp.path() + "/"), rm(nullptr, root) {
    rm.setCacheDirectory("", "", "");
    rm.setUserDirectory("", "00112233445566778899aabbccddeeff");
  }
  std::string file(const std::string& name) const { return rm.user_dir + name; }
  // A file of the user directory, put there behind the store's back.
  void put(const std::string& name, const std::string& content) {
    tmp.write(rm.user_dir.substr(root.size()) + name, content);
  }
  std::string text(int32_t handle, int32_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    const int32_t got = rm.read_file(&out[0], n, handle);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
  TempDir tmp;
  std::string root;
  ResourceManager rm;
};

TEST(FileHandles, AreNumberedFromOneAndNeverGivenTwice) {
  Handles h;
  EXPECT_EQ(h.rm.create_file("a.txt", 0), 1);
  EXPECT_EQ(h.rm.create_file("b.txt", 0), 2);
  EXPECT_EQ(h.rm.close_file(1), 1);
  EXPECT_EQ(h.rm.add_file("c.txt"), 3);
  EXPECT_EQ(h.rm.prepare_file("d.txt"), 4);
  // Unknown handles answer -1 (close: 0) and change nothing.
  char buf[4];
  for (int32_t unknown : {0, 7, -1}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(h.rm.read_file(buf, 4, unknown), -1);
    EXPECT_EQ(h.rm.write_file("x", 1, unknown), -1);
    EXPECT_EQ(h.rm.seek_file(unknown, 0, 0), -1);
    EXPECT_EQ(h.rm.close_file(unknown), 0);
  }
  EXPECT_EQ(h.rm.create_file("e.txt", 0), 5);
  EXPECT_EQ(h.rm.find_file(h.file("e.txt"))->handle, 5);
  EXPECT_EQ(h.rm.find_file(h.file("none.txt")), nullptr);
}

TEST(FileHandles, CreatedFilesAppendUntilARead) {
  Handles h;
  const int32_t f = h.rm.create_file("C:\\out\\log.txt", 0);
  EXPECT_EQ(h.rm.write_file("hello", 5, f), 5);
  EXPECT_EQ(h.rm.seek_file(f, 0, 0), 0);
  EXPECT_EQ(h.rm.write_file(" world", 6, f), 6);  // still at the end
  EXPECT_EQ(h.rm.write_file("", 0, f), 0);
  // Write only: a read gives nothing and fails the stream.
  char buf[8];
  EXPECT_EQ(h.rm.read_file(buf, 8, f), 0);
  EXPECT_EQ(h.rm.write_file("!", 1, f), 0);
  EXPECT_EQ(h.rm.seek_file(f, 0, 0), -1);
  EXPECT_EQ(h.rm.close_file(f), 1);
  EXPECT_EQ(readAll(h.file("log.txt")), "hello world");
}

TEST(FileHandles, ReopenReadsFromTheStartAndRefusesWrites) {
  Handles h;
  h.put("hundred.bin", std::string(100, 'h'));
  std::string name = "hundred.bin";
  // A name never prepared: 0, and the caller's text now holds the disk path.
  EXPECT_EQ(h.rm.open_file(name), 0);
  EXPECT_EQ(name, h.file("hundred.bin"));

  const int32_t a = h.rm.add_file("hundred.bin");
  const int32_t b = h.rm.add_file("hundred.bin");
  // Still open: open_file answers the lower handle, which now reads nothing.
  name = "hundred.bin";
  EXPECT_EQ(h.rm.open_file(name), a);
  EXPECT_EQ(h.text(a, 10), "");
  EXPECT_EQ(h.rm.close_file(a), 1);
  name = "hundred.bin";
  EXPECT_EQ(h.rm.open_file(name), a);
  EXPECT_EQ(h.text(a, 3), "hhh");
  // Read only: a write fails, answering -1 - the size before it.
  EXPECT_EQ(h.rm.write_file("x", 1, a), -101);
  EXPECT_EQ(h.rm.seek_file(a, 0, 0), -1);
  EXPECT_EQ(h.rm.write_file("x", 1, a), 0);
  EXPECT_EQ(h.rm.close_file(b), 1);
  EXPECT_EQ(readAll(h.file("hundred.bin")), std::string(100, 'h'));
}

TEST(FileHandles, SeeksCountFromTheirOrigin) {
  Handles h;
  h.put("digits.txt",
              "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789");
  const int32_t f = h.rm.add_file("digits.txt");
  const struct {
    int32_t origin;
    int32_t offset;
    int32_t position;
    const char* next;
  } steps[] = {
      {0, 5, 5, "56"}, {1, 3, 10, "01"}, {2, -10, 90, "01"}, {5, 42, 42, "23"}, {-3, 7, 7, "78"}, {1, -4, 5, "56"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.origin) + " " + std::to_string(s.offset));
    EXPECT_EQ(h.rm.seek_file(f, s.origin, s.offset), s.position);
    EXPECT_EQ(h.text(f, 2), s.next);
  }
  // Read and append: every write lands at the end, the reads go on.
  EXPECT_EQ(h.rm.seek_file(f, 0, 0), 0);
  EXPECT_EQ(h.rm.write_file("AB", 2, f), 2);
  EXPECT_EQ(h.rm.seek_file(f, 2, -3), 99);
  EXPECT_EQ(h.text(f, 3), "9AB");
  // A seek before the start fails the stream.
  Handles g;
  g.put("s.txt", "abc");
  const int32_t s = g.rm.add_file("s.txt");
  EXPECT_EQ(g.rm.seek_file(s, 0, -1), -1);
  EXPECT_EQ(g.text(s, 1), "");
}

TEST(FileHandles, AShortReadFailsTheStream) {
  Handles h;
  h.put("thirty.txt", std::string(30, 't'));
  const int32_t f = h.rm.add_file("thirty.txt");
  std::vector<char> buf(100);
  EXPECT_EQ(h.rm.read_file(buf.data(), 100, f), 30);
  EXPECT_EQ(h.rm.seek_file(f, 0, 0), -1);
  EXPECT_EQ(h.rm.read_file(buf.data(), 100, f), 0);
  // Only closing and opening again makes it good.
  EXPECT_EQ(h.rm.close_file(f), 1);
  std::string name = "thirty.txt";
  EXPECT_EQ(h.rm.open_file(name), f);
  EXPECT_EQ(h.rm.read_file(buf.data(), 10, f), 10);
}

TEST(FileHandles, FilesThatCannotBeMadeStillGetAHandle) {
  Handles h;
  const int32_t f = h.rm.create_file(h.file("no/such/dir/x.txt"), 0);
  EXPECT_EQ(f, 1);
  EXPECT_EQ(h.rm.write_file("abc", 3, f), 0);
  EXPECT_EQ(h.rm.seek_file(f, 0, 0), -1);
  EXPECT_EQ(h.rm.close_file(f), 1);
  EXPECT_EQ(h.rm.delete_file(h.file("missing.txt").c_str()), -1);
  EXPECT_EQ(h.rm.delete_file(nullptr), -1);
  h.put("gone.txt", "g");
  EXPECT_EQ(h.rm.delete_file(h.file("gone.txt").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(h.file("gone.txt")));
}

TEST(FileHandles, TwoThreadsShareTheTable) {
  Handles h;
  constexpr int kFiles = 50;
  std::vector<int32_t> first, second;
  auto work = [&h](const char* prefix, std::vector<int32_t>* got) {
    for (int i = 0; i < kFiles; ++i) {
      const int32_t f = h.rm.create_file(std::string(prefix) + std::to_string(i), 0);
      h.rm.write_file(prefix, 1, f);
      h.rm.close_file(f);
      got->push_back(f);
    }
  };
  std::thread t1(work, "a", &first);
  std::thread t2(work, "b", &second);
  t1.join();
  t2.join();
  std::vector<int32_t> all(first);
  all.insert(all.end(), second.begin(), second.end());
  std::sort(all.begin(), all.end());
  for (int i = 0; i < 2 * kFiles; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], i + 1);
  EXPECT_EQ(readAll(h.file("a7")), "a");
  EXPECT_EQ(readAll(h.file("b49")), "b");
}

}  // namespace

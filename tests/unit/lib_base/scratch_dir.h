// A scratch directory with a lower-case path, removed with everything in it
// when the test ends: the disk manager lowers the file names it opens.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <string>

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = "/tmp/tessaro_lb_XXXXXX";
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
    // mkdtemp may choose capitals: the directory moves to its lower-case name.
    std::string lower = path_;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower != path_) {
      std::error_code ec;
      std::filesystem::rename(path_, lower, ec);
      EXPECT_FALSE(ec) << ec.message();
      path_ = lower;
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

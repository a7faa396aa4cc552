// Reading what a log tells line by line, whether it came from the module's
// log file, a capture of its prints or of the console: a text the module
// tells once is one line, so tests count lines, never bare occurrences.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace support {

// The lines of a log, without their ends; a last line without an end counts.
inline std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    lines.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The lines of a log that hold every one of the parts.
template <class... Parts>
std::vector<std::string> logLinesWith(const std::string& log, const Parts&... parts) {
  static_assert(sizeof...(Parts) > 0, "name what the lines hold");
  std::vector<std::string> found;
  for (std::string& line : logLines(log))
    if (((line.find(parts) != std::string::npos) && ...)) found.push_back(std::move(line));
  return found;
}

// How many lines of a log hold every one of the parts.
template <class... Parts>
size_t linesWith(const std::string& log, const Parts&... parts) {
  return logLinesWith(log, parts...).size();
}

// A log file whole; empty when there is none.
inline std::string readLog(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace support

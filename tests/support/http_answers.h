// The HTTP answers in what a client read, as their heads tell them, for
// tests that check each came whole.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace support {

struct HttpAnswer {
  int status = 0;
  size_t contentLength = 0, headBytes = 0, bodyBytes = 0;  // bodyBytes: of it, as read
};

// The answers one after another in got, each as far as it came; trailing:
// the bytes past the last answer's head and body.
inline std::vector<HttpAnswer> answersIn(const std::string& got, size_t* trailing) {
  std::vector<HttpAnswer> answers;
  size_t at = 0;
  while (at < got.size()) {
    const size_t end = got.find("\r\n\r\n", at);
    if (end == std::string::npos || got.compare(at, 7, "HTTP/1.") != 0) break;
    HttpAnswer a;
    a.status = std::atoi(got.c_str() + at + 9);
    a.headBytes = end + 4 - at;
    std::string head = got.substr(at, a.headBytes);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t length = head.find("\r\ncontent-length:");
    if (length != std::string::npos) a.contentLength = std::strtoull(head.c_str() + length + 17, nullptr, 10);
    a.bodyBytes = std::min(a.contentLength, got.size() - end - 4);
    answers.push_back(a);
    at = end + 4 + a.bodyBytes;
  }
  *trailing = got.size() - std::min(at, got.size());
  return answers;
}

}  // namespace support

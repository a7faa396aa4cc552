// One write on one connection: a large answer first, then a request the
// server answers and closes on, then many more requests. The client reads
// nothing for a while (the server has long written what the kernel takes,
// and, closing with requests unread, would have reset the connection), then
// reads to the end. What must arrive: the first answer whole, the closing
// answer, then an orderly end, and nothing after it. Shared by the plain
// and the TLS tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace httptest {

struct ClosingCase {
  const char* what;
  const char* first;   // path of the large answer
  std::string closer;  // the request the connection ends with
  int status;          // its answer's status
};

// Files the cases ask for: a kept file (900 KiB), a file streamed from
// the disk (3 MiB, past what is kept) and a middle one (24 KiB, sent whole over TLS as well).
inline std::string closingPattern(size_t n, char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 29);
  return s;
}
inline const std::string& keptFile() {
  static const std::string s = closingPattern(900 << 10, 'a');
  return s;
}
inline const std::string& streamedFile() {
  static const std::string s = closingPattern(3 << 20, 'A');
  return s;
}
inline const std::string& middleFile() {
  static const std::string s = closingPattern(24 << 10, '0');
  return s;
}

// The upload's folder must bound uploads to less than 10 MB.
inline std::vector<ClosingCase> closingCases() {
  const std::string tooLarge =
      "POST /up HTTP/1.1\r\nHost: h\r\nX-REQUESTED-UPLOAD: XMLHttpUpload\r\nfile-name: big.bin\r\n"
      "file-size: 10000000\r\nslices: 1\r\nContent-Length: 10000000\r\n\r\n" +
      std::string(64 << 10, 'u');
  return {
      {"404", "/kept.txt", "GET /missing.txt HTTP/1.1\r\nHost: h\r\n\r\n", 404},
      {"400", "/kept.txt", "GET /hello.txt HTTP/1.1\r\n\r\n", 400},
      {"close", "/kept.txt", "GET /middle.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200},
      {"close after a streamed file", "/streamed.bin",
       "GET /middle.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200},
      {"413 of an upload", "/kept.txt", tooLarge, 413},
  };
}

inline std::string closingPipeline(const ClosingCase& k) {
  std::string p = "GET " + std::string(k.first) + " HTTP/1.1\r\nHost: h\r\n\r\n" + k.closer;
  for (int i = 0; i < 2000; ++i) p += "GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  return p;
}

struct Answer {
  int status;
  std::string head, body;
};

// The answers in what arrived, by their Content-Length: "" when each came
// whole, else which was cut short.
inline std::string splitAnswers(const std::string& got, std::vector<Answer>* answers) {
  size_t at = 0;
  while (at < got.size()) {
    const size_t end = got.find("\r\n\r\n", at);
    if (end == std::string::npos) return "a header cut short after " + std::to_string(answers->size()) + " answers";
    Answer a;
    a.head = got.substr(at, end + 2 - at);
    a.status = std::atoi(a.head.c_str() + 9);
    const size_t cl = a.head.find("Content-Length: ");
    const size_t length = cl == std::string::npos ? 0 : std::strtoul(a.head.c_str() + cl + 16, nullptr, 10);
    at = end + 4;
    a.body = got.substr(at, length);
    at += a.body.size();
    if (a.body.size() < length)
      return "answer " + std::to_string(answers->size()) + " cut short: " + std::to_string(a.body.size()) + " of " +
             std::to_string(length) + " bytes";
    answers->push_back(a);
  }
  return "";
}

// What arrived, checked: "" when it is sound, else what is wrong.
inline std::string checkClosingAnswers(const ClosingCase& k, const std::string& got) {
  std::vector<Answer> answers;
  const std::string cut = splitAnswers(got, &answers);
  if (!cut.empty()) return cut;
  if (answers.size() < 2) return std::to_string(answers.size()) + " answers of 2";
  const std::string& first = std::string(k.first) == "/kept.txt" ? keptFile() : streamedFile();
  if (answers[0].status != 200 || answers[0].body != first) return "the first answer is not the file";
  if (answers[1].status != k.status) return "the closing answer's status is " + std::to_string(answers[1].status);
  if (answers[1].head.find("\r\nConnection: close\r\n") == std::string::npos) return "the closing answer keeps";
  if (k.status == 200 && answers[1].body != middleFile()) return "the closing answer is not the file";
  if (answers.size() > 2) return std::to_string(answers.size() - 2) + " answers after the closing one";
  return "";
}

}  // namespace httptest

// The module's own exception, thrown by value by the value converters and the
// browser codecs. The standard part holds the message; what() gives the place
// of the throw with it: source file, ":", line, ": ", message.
#pragma once

#include <stdexcept>
#include <string>

class orvelle_exception : public std::runtime_error {
 public:
  orvelle_exception(const std::string& message, const char* file, int line)
      : std::runtime_error(message),
        text((file != nullptr ? file : "") + std::string(":") + std::to_string(line) + ": " + message) {}
  ~orvelle_exception() override = default;

  const char* what() const noexcept override { return text.c_str(); }
  // The message alone, as given to the constructor.
  const char* message() const noexcept { return std::runtime_error::what(); }

  std::string text;
};

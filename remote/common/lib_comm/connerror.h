// Failure of the application-server link. Thrown as a pointer; the catcher
// deletes it. The text is the fixed English text of the code; the login
// answer's error codes use the same table.
#pragma once

class tConnnErrorException {
 public:
  tConnnErrorException(char code, const char* file, unsigned int line);
  virtual ~tConnnErrorException();

  // The fixed text of a code ("Communication error: Undefined" for a code
  // without its own).
  static const char* TextOf(int code);

  char code;
  const char* text;  // constant, never freed
  const char* file;  // constant source name
  unsigned int line;
};

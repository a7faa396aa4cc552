// tStringList: a thread-safe list of owned C-string copies; tStrFuncs:
// static routines on C strings. The owning arrays live in array.h.
#pragma once

#include <cstdint>

#include "lib_base/array.h"
#include "lib_base/critsec.h"

class tStringList {
 public:
  tStringList();
  tStringList(const tStringList& other);
  tStringList& operator=(tStringList other);
  virtual ~tStringList();

  // Appends a copy of s; false for a null s.
  bool AddString(const char* s);
  bool ClearList();
  int32_t GetCount() const;
  // Removes string i; false when i is out of range.
  bool DeleteString(int32_t i);
  // String i (owned by the list), or null when out of range.
  char* GetString(int32_t i) const;
  // The first string containing pattern; *pos gets the offset of the match.
  char* GetString(const char* pattern, int32_t* pos) const;
  // True when some string equals name.
  bool Exists(const char* name) const;
  // Index of the first string equal to name, or -1.
  int32_t Find(const char* name) const;

  struct Node {
    char* text;
    Node* next;
    Node* previous;
  };

  tCriticalSection* lock;
  Node* head;
  int32_t count;

 private:
  Node* At(int32_t i) const;
};

class tStrFuncs {
 public:
  // Turns a trailing CR or LF (and one just before it) into NUL.
  static void RemoveCRLF(char* s);
  static bool IsWithCRLF(const char* s);
  // Appends a separator of the path's own kind when the last element has no
  // dot, if room allows; returns the resulting length.
  static int32_t InsertDirectorySeparator(char* path, int32_t room);
  // Token `index` (0-based, delimiter runs give no empty tokens) into dst;
  // 0 when found and it fits, 1 otherwise.
  static int ParseString(const char* s, const char* delimiters, int32_t index, char* dst, int32_t size);
  // Token `index` read as a decimal integer into *out; 0 when found.
  static int ParseString(const char* s, const char* delimiters, int32_t index, int32_t* out);
  // Tokens from `start` to the last, joined by blanks, into dst; 0 on success.
  static int ParseStringFull(const char* s, const char* delimiters, int32_t start, char* dst, int32_t size);
  static int32_t GetParseStringPieces(const char* s, const char* delimiters);
  // Removes blanks at both ends in place.
  static void RemoveSpaces(char* s);
  // Replaces the Windows-1252 A/C/I with tilde, cedilla, acute by plain letters.
  static void RemoveAccent(char* s);
  // s converted from Windows-1252 to UTF-8 in a new array (delete[]), or null:
  // status 0 when nothing needed converting, -1 on an unassigned byte, 1 done.
  static char* ConvertUTF8(const char* s, int16_t& status);
};

// The base library's own INI engine: one INI file (and optionally a custom
// file whose entries take precedence) kept as ordered sections of ordered
// entries, with string, integer and boolean lookups, writes back to disk,
// reloads when a file changes, file locks against writers in other
// processes, and one parsed copy of the process's default INI file shared
// by every object that reads it.
#pragma once

#include <cstdint>

#include "lib_base/array.h"
#include "lib_base/critsec.h"
#include "lib_base/stringz.h"

// One entry: a key, or a comment line kept for writing back.
class tIniKey {
 public:
  tIniKey() : isComment(0) {}
  tIniKey(const tString& n, const tString& v, int32_t comment) : name(n), value(v), isComment(comment) {}

  tString name;   // trimmed; empty for a comment entry
  tString value;  // trimmed; for a comment entry the whole line
  int32_t isComment;
};

// A section: its entries in file order, then its name (empty for the
// unnamed section that collects lines found before the first header).
class tIniSection : public tAutoArray<tIniKey> {
 public:
  tString name;
};

typedef tAutoArray<tIniSection> tIniTable;

class tIniFile {
 public:
  tIniFile() = default;
  tIniFile(const tIniFile&) = delete;
  tIniFile& operator=(const tIniFile&) = delete;

  // Stores the non-null arguments and brings the tables up to date.
  void Init(const char* fileName, const char* defaultSection);
  // How often an open that meets another process's lock is tried (10001);
  // a test of a file locked throughout need not wait out them all.
  static void setLockAttemptsForTesting(int attempts);

  // A null section means defaultSection in every operation below.
  // out = the key's value, or def (empty when null); with a null key the key
  // names of the section, each followed by ",".
  void ReadString(const char* section, const char* key, const char* def, tString& out);
  // The value read as a base-10 integer (no digits: 0), or def.
  int ReadInteger(const char* section, const char* key, int def);
  bool ReadBool(const char* section, const char* key, unsigned char def);
  // Sets or adds the key and writes the file; false when it could not be
  // written after four attempts 100 ms apart (the change stays in memory).
  bool WriteString(const char* section, const char* key, const char* value);
  bool WriteInteger(const char* section, const char* key, int value);
  bool WriteBool(const char* section, const char* key, unsigned char value);
  bool EraseSection(const char* section);
  bool DeleteKey(const char* section, const char* key);
  // Appends the main file's section names (the unnamed one as "").
  void ReadSections(tAutoArray<tString>& out);
  // Appends the names of the section's entries, comments as "".
  void ReadKeys(const char* section, tAutoArray<tString>& out);

  // Parses a file into sections (custom 0) or customSections.
  bool loadini(const char* name, unsigned char custom);
  // Writes sections to fileName (custom 0) or customSections to sIniCustom.
  bool WriteIni(unsigned char custom);
  // mode 1: the main table; 2: the custom table; 3: custom first, then main.
  tIniKey* GetSecKey(const char* section, const char* key, int mode);
  // In memory only, in both tables.
  void DeleteSec(const char* section);
  void DeleteSecKey(const char* section, const char* key);

  unsigned char isDefault = 0;
  int64_t lastWrite = 0;
  int64_t lastWriteCustom = 0;
  int64_t curWrite = 0;
  int64_t curWriteCustom = 0;
  tIniTable sections;
  tIniTable customSections;
  tString fileName;
  tString defaultSection;

 private:
  void Refresh();
  const char* SectionOrDefault(const char* section) const {
    return section != nullptr ? section : defaultSection.c_str();
  }
};

// A drive-C path ("c:\dir\file") as a Unix path ("/dir/file"): 0 converted,
// -1 not such a path, -2 the path holds ";" or ","; only 0 changes path.
int corrige_path_unix(tString& path);

// ---- Process-wide state of the engine ----

// Held by every tIniFile operation.
extern tCriticalSection critSec_global;
// Path of the custom INI file; empty: none.
extern tString sIniCustom;
// Guards the shared tables and their stamps; taken inside critSec_global.
extern tCriticalSection critSecIniDefault;
// Name (as Init stores it) of the process's default INI file; set once.
extern tString stIniDefault_Name;
extern tIniTable taaIniDefault_SecArr;
extern tIniTable taaIniDefault_SecArrCustom;
// File times the shared tables were made from: -1 before any publication,
// -3 after a write whose file could not be examined.
extern int64_t tIniDef_LastWrite;
extern int64_t tIniDef_LastWriteCustom;

// Publishes a deep copy of sections as the shared main (custom 0) or custom
// table stamped with cur; last = cur.
void tIniFile_set_ini_default(tIniTable& sections, int64_t& cur, int64_t& last, unsigned char custom);
// Replaces sections by a deep copy of the shared table; cur = last = its stamp.
void tIniFile_get_ini_default(tIniTable& sections, int64_t& cur, int64_t& last, unsigned char custom);

/*
 * Parses INI files into tables of sections and keys, answers lookups from them and writes whole
 * tables back. An optional custom file, sIniCustom, lies over the main one and its keys win.
 * Operations first compare file times with the object's stamps and reload on a difference. One
 * file, the default INI, also has a process-wide copy with its own stamps, which objects copy
 * instead of parsing the file while the stamps match. critSec_global is taken before
 * critSecIniDefault, which guards that copy; nested calls enter both again, so they must be
 * re-entrant.
 */
#include "lib_base/tinifile.h"

#include <atomic>
#include <errno.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "lib_base/datasource.h"
#include "lib_base/diskman.h"
#include "lib_base/hostutil.h"
#include "lib_base/services.h"

// Built in this order at load, destroyed in the reverse order at exit.
tCriticalSection critSec_global;
// Path of the custom file laid over the main one; empty when there is none.
tString sIniCustom;
tCriticalSection critSecIniDefault;
tString stIniDefault_Name;
tIniTable taaIniDefault_SecArr;
tIniTable taaIniDefault_SecArrCustom;
// FileTime gives 0 or a time after 1970 for ordinary files, so -1 matches none of them and the
// first use parses the file.
int64_t tIniDef_LastWrite = -1;
int64_t tIniDef_LastWriteCustom = -1;

namespace {

// Opens that meet another process's lock are retried this often in all.
std::atomic<int> g_lockAttempts{10001};
// Writes that fail are tried this often, kRetryPauseMs apart.
constexpr int kWriteAttempts = 4;
constexpr unsigned kRetryPauseMs = 100;
constexpr uint32_t kLineRoom = 1024;

// Modification time of a file, 0 when the path is empty or cannot be
// examined. Nanoseconds, so that a rewrite within the same second counts
// as a change.
int64_t FileTime(const tString& path) {
  if (path.IsEmpty()) return 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // 1 s and 5 ns give 1000000005. Signed 64 bits hold such times up to the year 2262.
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
}

// Blanks (0x20 only) removed at the end, then at the start.
tString Trimmed(const char* s, size_t n) {
  while (n > 0 && s[n - 1] == ' ') --n;
  // Inner blanks and tabs stay: "  a b " becomes "a b".
  while (n > 0 && *s == ' ') {
    ++s;
    --n;
  }
  if (n == 0) return tString();
  return tString(s, n);
}

// Ignores case and returns the first match. The section stays in the table, so the pointer must
// not outlive a reload or a DeleteSec.
tIniSection* FindSection(tIniTable& table, const char* name) {
  for (int32_t i = 0; i < table.Count(); ++i) {
    tIniSection* s = table.Items()[i];
    if (_stricmp(s->name.c_str(), name) == 0) return s;
  }
  return nullptr;
}

// Takes a null section, so that the result of FindSection can be passed straight in. Comments have
// an empty name and are skipped, or a search for an empty key would find them.
tIniKey* FindKey(tIniSection* section, const char* name) {
  if (section == nullptr) return nullptr;
  for (int32_t i = 0; i < section->Count(); ++i) {
    tIniKey* k = section->Items()[i];
    if (k->isComment == 0 && _stricmp(k->name.c_str(), name) == 0) return k;
  }
  return nullptr;
}

tIniSection* AddSection(tIniTable& table, const tString& name) {
  tIniSection* s = new tIniSection;
  s->name = name;
  table.Add(s);
  return s;
}

// Exchanges the fields instead of copying entries. Callers build a local table first and swap it
// in; the old entries then go away with the local one.
void SwapTables(tIniTable& a, tIniTable& b) {
  std::swap(a.slots, b.slots);
  std::swap(a.count, b.count);
  std::swap(a.capacity, b.capacity);
  std::swap(a.arrayElements, b.arrayElements);
}

// A deep copy with texts of their own: no buffer is shared with the source.
void CopyTable(const tIniTable& from, tIniTable& to) {
  // Appends to the target, so callers pass an empty table; otherwise sections would appear twice.
  for (int32_t i = 0; i < from.Count(); ++i) {
    const tIniSection* s = from.Items()[i];
    tIniSection* copy = AddSection(to, tString(s->name.c_str()));
    for (int32_t k = 0; k < s->Count(); ++k) {
      const tIniKey* key = s->Items()[k];
      copy->Add(new tIniKey(tString(key->name.c_str()), tString(key->value.c_str()), key->isComment));
    }
  }
}

// One level of critSecIniDefault, taken only for default-INI objects, left
// and taken again around retries, and always left as found.
class DefaultLevel {
 public:
  explicit DefaultLevel(bool take) : held_(false) {
    if (take) Enter();
  }
  ~DefaultLevel() {
    if (held_) critSecIniDefault.Exit();
  }
  DefaultLevel(const DefaultLevel&) = delete;
  DefaultLevel& operator=(const DefaultLevel&) = delete;
  void Enter() {
    critSecIniDefault.Enter();
    held_ = true;
  }
  void Exit() {
    // Makes a second Exit harmless, and after an early Exit the destructor has nothing left to
    // release.
    if (!held_) return;
    held_ = false;
    critSecIniDefault.Exit();
  }
  bool Held() const { return held_; }

 private:
  bool held_;
};

// A level the caller holds, left for a while and taken again on every path.
class LeaveForAWhile {
 public:
  // With held false, Leave and Return do nothing. Leave gives up one level only, so other threads
  // get in only if that was the thread's last one.
  explicit LeaveForAWhile(bool held) : left_(false), applies_(held) {}
  ~LeaveForAWhile() { Return(); }
  LeaveForAWhile(const LeaveForAWhile&) = delete;
  LeaveForAWhile& operator=(const LeaveForAWhile&) = delete;
  void Leave() {
    if (!applies_ || left_) return;
    critSecIniDefault.Exit();
    left_ = true;
  }
  void Return() {
    if (!left_) return;
    critSecIniDefault.Enter();
    left_ = false;
  }

 private:
  bool left_;
  bool applies_;
};

// The whole text over the file behind handle h, which is cut to it first.
bool WriteWhole(tDiskManLocal& dm, int h, const std::string& text) {
  bool ok = true;
  // The file is cut through the system descriptor, which does not move the file position; hence
  // the seek to 0 before writing.
  const int fd = dm.SystemHandle(h);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) ok = false;
  if (ok && dm.FileSeek(h, 0, MSSEEK_BEGIN) != 0) ok = false;
  if (ok && !text.empty() && dm.FileWrite(h, const_cast<char*>(text.data()), int(text.size())) != int(text.size()))
    ok = false;
  // Closed on every path, also after a failure, so the caller must not use the handle again. A
  // failed close counts as a failed write.
  if (!dm.FileClose(h)) ok = false;
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared copy of the default INI

void tIniFile_set_ini_default(tIniTable& sections, int64_t& cur, int64_t& last, unsigned char custom) {
  tCriticalSectionLock g(critSecIniDefault);
  // Copied aside first: a failed copy leaves the shared table and its stamp
  // as they were.
  tIniTable fresh;
  CopyTable(sections, fresh);
  int64_t& stamp = custom ? tIniDef_LastWriteCustom : tIniDef_LastWrite;
  // Shared stamp and last both take cur, which marks the calling object as being in step with the
  // shared copy.
  stamp = cur;
  last = cur;
  SwapTables(fresh, custom ? taaIniDefault_SecArrCustom : taaIniDefault_SecArr);
}

void tIniFile_get_ini_default(tIniTable& sections, int64_t& cur, int64_t& last, unsigned char custom) {
  // Emptied before the copy is made, so the object has no old entries left if the copy fails.
  sections.Destroy();
  tCriticalSectionLock g(critSecIniDefault);
  tIniTable fresh;
  CopyTable(custom ? taaIniDefault_SecArrCustom : taaIniDefault_SecArr, fresh);
  // With both stamps equal, the next Init on a default object can return early as long as the file
  // times do not move.
  cur = last = custom ? tIniDef_LastWriteCustom : tIniDef_LastWrite;
  SwapTables(fresh, sections);
}

// ---------------------------------------------------------------------------
// Loading

void tIniFile::setLockAttemptsForTesting(int attempts) { g_lockAttempts.store(attempts); }

void tIniFile::Refresh() {
  const int64_t t = FileTime(fileName);
  // A file that is missing or cannot be examined has time 0 and goes to Init on every call.
  if (fileName.IsEmpty() || t == 0 || t != curWrite) Init(nullptr, nullptr);
  if (!sIniCustom.IsEmpty()) {
    const int64_t c = FileTime(sIniCustom);
    // Compared only now because the Init above may already have loaded the custom file and updated
    // curWriteCustom.
    if (c == 0 || c != curWriteCustom) Init(nullptr, nullptr);
  }
}

// Null arguments keep the current name and default section, which makes Init(nullptr, nullptr) a
// plain check and reload.
void tIniFile::Init(const char* name, const char* section) {
  tCriticalSectionLock global(critSec_global);
  if (name != nullptr) {
    fileName = name;
    // Where case does not count, names are folded, so that spellings differing in case give one
    // fileName for the comparison with stIniDefault_Name.
    if (caseSensitive() == 0 && !fileName.IsEmpty()) {
      fileName.Unlink(fileName.Length());
      char* p = fileName.Text();
      // The cast matters: a char above 127 may be negative and would index before the table.
      for (int32_t i = 0; i < fileName.Length(); ++i) p[i] = char(tString::_toLowerASCII[static_cast<unsigned char>(p[i])]);
    }
  }
  if (section != nullptr) defaultSection = section;
  if (fileName.IsEmpty()) return;

  const bool hasCustom = !sIniCustom.IsEmpty();
  auto takeTimes = [&] {
    curWrite = FileTime(fileName);
    if (hasCustom) curWriteCustom = FileTime(sIniCustom);
  };
  auto fetch = [&] {
    tIniFile_get_ini_default(sections, curWrite, lastWrite, 0);
    if (hasCustom) tIniFile_get_ini_default(customSections, curWriteCustom, lastWriteCustom, 1);
  };
  // The argument is evaluated first, so the main file is loaded before the custom one, and a
  // failed main load skips the custom file. Without a custom file the main result stands alone.
  auto loadCustom = [&](bool mainLoaded) { return mainLoaded && (!hasCustom || loadini(sIniCustom.c_str(), 1)); };

  const bool wasDefault = isDefault != 0;
  if (!wasDefault) {
    if (fileName == stIniDefault_Name) {
      // From now on this object works with the shared copy; nothing in Init turns that back.
      isDefault = 1;
    } else if (stIniDefault_Name.IsEmpty() && std::strstr(fileName.c_str(), getQVIniName()) != nullptr) {
      // The first file whose path contains the default name anywhere takes the role for the whole
      // process. Later objects get it only with exactly the same name.
      stIniDefault_Name = tString(fileName.c_str());
      isDefault = 1;
    } else {
      // Not the default INI: its own file, every time.
      loadCustom(loadini(fileName.c_str(), 0));
      return;
    }
  } else {
    takeTimes();
    // The cheap way out: the object's own tables match the files, so the shared copy is not
    // touched.
    if (lastWrite == curWrite && lastWriteCustom == curWriteCustom) return;
    DefaultLevel level(true);
    // Taken again because the files may have changed while the lock was awaited.
    takeTimes();
    // A custom time of 0, as for a missing custom file, does not prevent use of the shared copy.
    if (tIniDef_LastWrite == curWrite && (tIniDef_LastWriteCustom == curWriteCustom || curWriteCustom == 0)) {
      fetch();
      return;
    }
  }

  // The level taken in the branch above ended with its block, so times and stamps are compared
  // afresh under this one. It stays held during the load, apart from pauses for a locked file, so
  // others wait for the result instead of parsing too.
  DefaultLevel level(true);
  takeTimes();
  if (tIniDef_LastWrite == curWrite && tIniDef_LastWriteCustom == curWriteCustom) {
    fetch();
    return;
  }
  // The shared copy is replaced only when every file needed was loaded; otherwise it keeps its old
  // content and stamps.
  if (loadCustom(loadini(fileName.c_str(), 0))) {
    tIniFile_set_ini_default(sections, curWrite, lastWrite, 0);
    if (hasCustom) tIniFile_set_ini_default(customSections, curWriteCustom, lastWriteCustom, 1);
  }
}

bool tIniFile::loadini(const char* name, unsigned char custom) {
  tIniTable& target = custom ? customSections : sections;
  if (name == nullptr || tString(name).IsEmptyString() || std::strcmp(name, "/") == 0) return false;

  tFileDatasource source(name, nullptr);
  source.readOnly = 1;
  {
    // Another process writing the file holds its exclusive lock: try again,
    // letting other threads use the shared copy meanwhile.
    LeaveForAWhile pause(isDefault != 0);
    for (int attempt = 1;; ++attempt) {
      if (source.Open(OMT_READ) == 0) break;
      // Saved at once, since leaving the lock may change errno.
      const int err = errno;
      pause.Leave();
      // Only a lock held elsewhere is worth another try; a missing file, for instance, fails at
      // once. On this return the destructor of pause takes the level back for the caller.
      if (err != EAGAIN || attempt >= g_lockAttempts.load()) return false;
      sched_yield();
      pause.Return();
    }
  }
  const uint64_t size = source.Size64();
  // An empty file counts as a failed load, and the tables keep what they held.
  if (size == 0) return false;

  // Lines are collected aside and swapped in at the end, so a load that gives up earlier leaves
  // the target as it was.
  tIniTable fresh;
  if (custom) {
    // Taken before the lines are read: a write during the read then gives a newer time and is
    // noticed by the next Refresh. Taken afterwards, it could be missed.
    curWriteCustom = FileTime(sIniCustom);
  } else {
    curWrite = FileTime(fileName);
  }

  tIniSection* current = nullptr;
  auto comment = [&](const char* line) {
    // Lines ahead of the first header go into a section without a name, which WriteIni writes
    // without a header. Blank lines are kept as comments too, so the layout survives a rewrite.
    if (current == nullptr) current = AddSection(fresh, tString());
    current->Add(new tIniKey(tString(), tString(line), 1));
  };
  char line[kLineRoom];
  // Every line counts, the last one too however short.
  while (uint64_t(source.Position64()) < size) {
    if (source.ReadLine(line, kLineRoom, 1) <= 0) break;
    // Cuts the line end in either style: "a=b\r\n" and "a=b\n" both leave "a=b".
    if (char* lf = std::strchr(line, '\n')) *lf = 0;
    if (char* cr = std::strchr(line, '\r')) *cr = 0;
    if (line[0] == 0 || line[0] == ';' || line[0] == '#') {
      comment(line);
      continue;
    }
    const char* open = std::strchr(line, '[');
    const char* close = std::strchr(line, ']');
    const char* equals = std::strchr(line, '=');
    if (close == nullptr && equals == nullptr) {
      comment(line);
      continue;
    }
    // Only the text between the brackets counts: " [ Net ] x" opens section "Net".
    if (open != nullptr && close != nullptr && close > open) {
      tString sectionName = Trimmed(open + 1, size_t(close - open - 1));
      // A header that comes up again continues the earlier section, so a name occurs once in the
      // table.
      current = FindSection(fresh, sectionName.c_str());
      if (current == nullptr) current = AddSection(fresh, sectionName);
      continue;
    }
    if (current == nullptr) current = AddSection(fresh, tString());
    // Reached by a line with a closing bracket but no equals sign, and by one that starts with the
    // equals sign, such as "=x". Neither has a key name, so the text is kept as it is.
    if (equals == nullptr || equals == line) {
      comment(line);
      continue;
    }
    // Split at the first equals sign: "path = a=b" gives key "path" and value "a=b".
    tString keyName = Trimmed(line, size_t(equals - line));
    tString value = Trimmed(equals + 1, std::strlen(equals + 1));
    // For a repeated key the last value wins but keeps the place of the first, so a key is unique
    // within its section.
    if (tIniKey* existing = FindKey(current, keyName.c_str())) {
      existing->value = value;
    } else {
      current->Add(new tIniKey(keyName, value, 0));
    }
  }
  SwapTables(fresh, target);
  return true;
}

// ---------------------------------------------------------------------------
// Lookups

tIniKey* tIniFile::GetSecKey(const char* section, const char* key, int mode) {
  if (key == nullptr) return nullptr;
  section = SectionOrDefault(section);
  if (mode == 2 || mode == 3) {
    if (tIniKey* k = FindKey(FindSection(customSections, section), key)) return k;
  }
  if (mode == 1 || mode == 3) return FindKey(FindSection(sections, section), key);
  return nullptr;
}

void tIniFile::ReadString(const char* section, const char* key, const char* def, tString& out) {
  tCriticalSectionLock global(critSec_global);
  Refresh();
  section = SectionOrDefault(section);
  if (key != nullptr) {
    if (tIniKey* k = GetSecKey(section, key, 3)) {
      out = k->value;
    } else {
      out = def != nullptr ? def : "";
    }
    return;
  }
  // Without a key the result is the list of key names in the main file's section, each followed by
  // a comma: keys a and b give "a,b,".
  tIniSection* s = FindSection(sections, section);
  if (s == nullptr) {
    out = def != nullptr ? def : "";
    return;
  }
  tString names;
  for (int32_t i = 0; i < s->Count(); ++i) {
    const tIniKey* k = s->Items()[i];
    if (k->isComment) continue;
    names.Concat(k->name);
    names.Concat(',');
  }
  out = names;
}

int tIniFile::ReadInteger(const char* section, const char* key, int def) {
  tCriticalSectionLock global(critSec_global);
  Refresh();
  tIniKey* k = GetSecKey(section, key, 3);
  if (k == nullptr) return def;
  // The default serves only for a missing key. Text that is no number gives 0, and "12abc" gives
  // 12.
  return int(int32_t(std::strtol(k->value.c_str(), nullptr, 10)));
}

// Goes by the number, so "1" and "-1" are true, while "true" reads as 0 and is false.
bool tIniFile::ReadBool(const char* section, const char* key, unsigned char def) {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void tIniFile::ReadSections(tAutoArray<tString>& out) {
  tCriticalSectionLock global(critSec_global);
  Refresh();
  // Lists the main file only and appends to what out already holds.
  for (int32_t i = 0; i < sections.Count(); ++i) out.Add(new tString(sections.Items()[i]->name.c_str()));
}

void tIniFile::ReadKeys(const char* section, tAutoArray<tString>& out) {
  // No freshness check, but the lock: a load on another thread replaces the
  // table being read.
  tCriticalSectionLock global(critSec_global);
  tIniSection* s = FindSection(sections, SectionOrDefault(section));
  if (s == nullptr) return;
  for (int32_t i = 0; i < s->Count(); ++i) out.Add(new tString(s->Items()[i]->name.c_str()));
}

// ---------------------------------------------------------------------------
// Changes

bool tIniFile::WriteString(const char* section, const char* key, const char* value) {
  if (key == nullptr) return false;
  tCriticalSectionLock global(critSec_global);
  Refresh();
  for (int attempt = 1;; ++attempt) {
    // Runs again on each attempt, so that the change is applied to the file's current content,
    // including what another process wrote during the pause.
    Init(nullptr, nullptr);
    const bool hasCustom = !sIniCustom.IsEmpty();
    const char* name = SectionOrDefault(section);
    // With a custom file, changes go to that file alone. A key found only in the main file is left
    // there, and a new custom key is added that wins in later lookups.
    if (tIniKey* k = GetSecKey(name, key, hasCustom ? 2 : 3)) {
      k->value = value != nullptr ? value : "";
    } else {
      tIniSection* s = FindSection(customSections, name);
      if (s == nullptr && !hasCustom) s = FindSection(sections, name);
      if (s == nullptr) s = AddSection(hasCustom ? customSections : sections, tString(name));
      s->Add(new tIniKey(tString(key), tString(value != nullptr ? value : ""), 0));
    }
    if (WriteIni(hasCustom ? 1 : 0)) return true;
    // Four attempts with three pauses of 100 ms. critSec_global stays held meanwhile, so other INI
    // operations wait.
    if (attempt >= kWriteAttempts) return false;
    glbSemTiming.sleepMs(kRetryPauseMs);
  }
}

bool tIniFile::WriteInteger(const char* section, const char* key, int value) {
  // The longest value, -2147483648, needs 12 characters with its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return WriteString(section, key, text);
}

bool tIniFile::WriteBool(const char* section, const char* key, unsigned char value) {
  return WriteString(section, key, value ? "1" : "0");
}

bool tIniFile::EraseSection(const char* section) {
  tCriticalSectionLock global(critSec_global);
  Refresh();
  for (int attempt = 1;; ++attempt) {
    Init(nullptr, nullptr);
    DeleteSec(SectionOrDefault(section));
    const bool customFirst = isDefault && !sIniCustom.IsEmpty();
    // The custom file goes first, and the main file is written only after that succeeded. If the
    // second write fails, the next attempt repeats both; deleting what is already gone changes
    // nothing.
    if ((!customFirst || WriteIni(1)) && WriteIni(0)) return true;
    if (attempt >= kWriteAttempts) return false;
    glbSemTiming.sleepMs(kRetryPauseMs);
  }
}

bool tIniFile::DeleteKey(const char* section, const char* key) {
  if (key == nullptr) return false;
  tCriticalSectionLock global(critSec_global);
  Refresh();
  for (int attempt = 1;; ++attempt) {
    Init(nullptr, nullptr);
    // Follows the same course as EraseSection, for one key in both tables.
    DeleteSecKey(SectionOrDefault(section), key);
    const bool customFirst = isDefault && !sIniCustom.IsEmpty();
    if ((!customFirst || WriteIni(1)) && WriteIni(0)) return true;
    if (attempt >= kWriteAttempts) return false;
    glbSemTiming.sleepMs(kRetryPauseMs);
  }
}

void tIniFile::DeleteSec(const char* section) {
  section = SectionOrDefault(section);
  for (tIniTable* table : {&customSections, &sections}) {
    // Runs backwards so that removing an entry does not shift those still to be visited. This
    // changes the tables only; the caller has to write the files.
    for (int32_t i = table->Count() - 1; i >= 0; --i) {
      tIniSection* s = table->Items()[i];
      if (_stricmp(s->name.c_str(), section) != 0) continue;
      table->DeleteAt(i);
      delete s;
    }
  }
}

void tIniFile::DeleteSecKey(const char* section, const char* key) {
  if (key == nullptr) return;
  section = SectionOrDefault(section);
  for (tIniTable* table : {&customSections, &sections}) {
    for (int32_t i = 0; i < table->Count(); ++i) {
      tIniSection* s = table->Items()[i];
      if (_stricmp(s->name.c_str(), section) != 0) continue;
      for (int32_t k = 0; k < s->Count(); ++k) {
        tIniKey* entry = s->Items()[k];
        if (entry->isComment || _stricmp(entry->name.c_str(), key) != 0) continue;
        // Taken out of the section before it is deleted, so no entry points to freed memory.
        // Leaving the loop is right because a key is unique in its section, and it avoids going on
        // with shifted positions.
        s->DeleteAt(k);
        delete entry;
        break;
      }
    }
  }
}

bool tIniFile::WriteIni(unsigned char custom) {
  tCriticalSectionLock global(critSec_global);
  const tIniTable& table = custom ? customSections : sections;
  // The whole text is built before the file is opened, so the file is cut only when its new
  // content is ready.
  std::string text;
  for (int32_t i = 0; i < table.Count(); ++i) {
    const tIniSection* s = table.Items()[i];
    if (!s->name.IsEmpty()) {
      text += '[';
      text.append(s->name.c_str(), size_t(s->name.Length()));
      text += "]\n";
    }
    for (int32_t k = 0; k < s->Count(); ++k) {
      const tIniKey* key = s->Items()[k];
      // A comment is written as its bare text, a key as name, equals sign and value without
      // blanks: "a = 1" comes back as "a=1".
      if (!key->isComment) {
        text.append(key->name.c_str(), size_t(key->name.Length()));
        text += '=';
      }
      text.append(key->value.c_str(), size_t(key->value.Length()));
      text += '\n';
    }
  }

  DefaultLevel level(isDefault != 0);
  const tString file = custom ? sIniCustom : fileName;
  if (file.IsEmpty()) return false;
  tDiskManLocal dm(nullptr, nullptr);
  bool written = false;
  for (int attempt = 1;; ++attempt) {
    if (dm.FileExists(file.c_str(), MSLD_DEFAULT, 1)) {
      // Read-write with an exclusive lock taken without waiting.
      const int h = dm.FileOpen(file.c_str(), FOM_EXCLUSIVE | 0x02, MSLD_DEFAULT, nullptr, 1, 0);
      if (h != -1) {
        written = WriteWhole(dm, h, text);
        break;
      }
      // Saved before the lock is left, which may change errno.
      const int err = errno;
      const bool wasHeld = level.Held();
      // Other threads may use the shared copy while this one waits for the file. Each round also
      // checks again whether the file exists, so one deleted meanwhile is created anew.
      level.Exit();
      if (err != EAGAIN || attempt >= g_lockAttempts.load()) return false;
      sched_yield();
      if (wasHeld) level.Enter();
    } else {
      const int h = dm.FileCreate(file.c_str(), 0x80, MSLD_DEFAULT, 1);
      if (h == -1) return false;
      written = WriteWhole(dm, h, text);
      break;
    }
  }
  // The file may hold part of the text now: the next operation reloads it.
  if (!written) return false;

  // Taken after the file was closed, so that the object does not mistake its own write for a
  // foreign change.
  if (custom) {
    curWriteCustom = FileTime(sIniCustom);
  } else {
    curWrite = FileTime(fileName);
  }
  if (isDefault) {
    tIniFile_set_ini_default(sections, curWrite, lastWrite, 0);
    if (custom) tIniFile_set_ini_default(customSections, curWriteCustom, lastWriteCustom, 1);
    // The file could not be examined after the write. Like -1, this stamp matches no ordinary file
    // time, so the next object to compare parses the file.
    if (curWrite == 0) tIniDef_LastWrite = -3;
  }
  return true;
}

// ---------------------------------------------------------------------------

int corrige_path_unix(tString& path) {
  // Turns "C:\dir\a.ini" into "/dir/a.ini". Returns -1 for a path that does not start with drive
  // C, colon and backslash, and -2 for one with a semicolon or comma; in both cases path is
  // unchanged.
  if (path.IsEmpty()) return -1;
  const char* p = path.c_str();
  const char* colon = std::strchr(p, ':');
  const char* backslash = std::strchr(p, '\\');
  // The first colon and first backslash must stand right behind the letter, so "c:/dir" and
  // "D:\dir" are refused. A missing character gives a null pointer, which fails the comparison as
  // well.
  if ((p[0] != 'c' && p[0] != 'C') || colon != p + 1 || backslash != p + 2) return -1;
  if (std::strpbrk(p, ";,") != nullptr) return -2;
  tString converted(p + 2);
  converted.Replace('\\', '/');
  path = converted;
  return 0;
}

// The module loaded once per test program, its entry points, a host print
// function that records what it gets, and a fixture that runs each test in
// its own working directory with its own configuration file.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace entry {

using PrintFunction = int (*)(const char* fmt, ...);

// dlsym checks no types, so each pointer type here must match the module's own declaration; a
// mismatch would compile and then fail at the call.
struct Module {
  void* handle = nullptr;
  int (*Create)() = nullptr;
  int (*Initialize)(int, const char*) = nullptr;
  int (*Initialize_v2)(int, const char*, PrintFunction) = nullptr;
  int (*Start)() = nullptr;
  int (*Start_v2)(uint16_t*) = nullptr;
  void (*Stop)() = nullptr;
  int (*IsSecure)() = nullptr;
  int (*SetOption)(const char*, void*, unsigned) = nullptr;
  int (*GetOption)(const char*, unsigned char*) = nullptr;
  int (*GetTessaroVersion)(char*, int) = nullptr;
  int (*ExtractResources)() = nullptr;
  int (*msprintf)(const char*, ...) = nullptr;
  int (*msprintf_srv)(const char*, ...) = nullptr;
  // This and hostPrint are the addresses of variables inside the module, so dereferencing them
  // shows the present value each time.
  void** app = nullptr;
  PrintFunction* hostPrint = nullptr;
  const unsigned char* xd_data = nullptr;

  // The module is loaded on the first call and never unloaded, so its global state carries over
  // from test to test; the fixture's Stop is what separates them.
  static Module& get() {
    static Module m;
    return m;
  }

 private:
  // F is deduced from the field passed in, so one function serves function pointers and variable
  // addresses alike. A missing name is reported as a failure and leaves the field null.
  template <class F>
  void bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    if (f == nullptr) ADD_FAILURE() << "missing export " << name;
  }

  Module() {
    // RTLD_NOW makes unresolved functions fail here and not at a later call; RTLD_LOCAL keeps the
    // module's symbols out of the program's global scope.
    handle = dlopen(TESSARO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      ADD_FAILURE() << dlerror();
      // The handle stays null, which SetUp checks, so tests fail there before calling through a
      // null pointer.
      return;
    }
    bind(Create, "Create");
    bind(Initialize, "Initialize");
    bind(Initialize_v2, "Initialize_v2");
    bind(Start, "Start");
    bind(Start_v2, "Start_v2");
    bind(Stop, "Stop");
    bind(IsSecure, "IsSecure");
    bind(SetOption, "SetOption");
    bind(GetOption, "GetOption");
    bind(GetTessaroVersion, "GetTessaroVersion");
    // This name and that of msprintf_srv are the C++ mangled forms, which encode the parameters;
    // changing a parameter type changes the name to look up.
    bind(ExtractResources, "_Z16ExtractResourcesv");
    bind(msprintf, "msprintf");
    bind(msprintf_srv, "_Z12msprintf_srvPKcz");
    bind(app, "app");
    bind(hostPrint, "_msprintf");
    bind(xd_data, "xd_data");
  }
};

// What the host's print function was given, each call formatted.
class Printed {
 public:
  static Printed& get() {
    static Printed p;
    return p;
  }
  // Static because the module takes a plain function pointer, which cannot carry an object; it
  // reaches the shared recorder through get().
  static int print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buffer[4096];
    // Text beyond 4095 characters is cut in the record, while the result is still the full length,
    // as with printf.
    const int n = vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    // The module may call from several threads at once, so the list is changed only under the
    // lock; formatting needs none, as the buffer is local.
    std::lock_guard<std::mutex> hold(get().lock_);
    get().lines_.push_back(buffer);
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
  }
  // Returns a copy, so callers can walk through it without the lock while other threads go on
  // printing.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  // The messages without their "[TESSARO] [Thread n] " head.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      // For "[TESSARO] [Thread 12] [INFO] x" the search starts at "[Thread " and ends behind its
      // bracket, giving "[INFO] x". A line without a thread head is kept whole, because searching
      // from npos finds nothing.
      const size_t end = l.find("] ", l.find("[Thread "));
      out.push_back(end == std::string::npos ? l : l.substr(end + 2));
    }
    return out;
  }
  bool has(const std::string& text) {
    for (const std::string& t : texts()) {
      if (t == text) return true;
    }
    return false;
  }
  // Gives the first match as a position in texts(), so tests can compare the order of two
  // messages; -1 when absent.
  int indexOf(const std::string& text) {
    const auto t = texts();
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == text) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// A file that cannot be opened reads as empty, so a missing file looks the same as an empty one.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::filesystem::path executableDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

class EntryTest : public ::testing::Test {
 protected:
  Module& m = Module::get();

  void SetUp() override {
    ASSERT_NE(m.handle, nullptr);
    previous_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-entry-XXXXXX").string();
    // mkdtemp replaces the X's within the string itself, so pattern holds the real name
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    Printed::get().clear();
  }

  void TearDown() override {
    // The application goes first, while its directory still exists; then the process leaves the
    // directory before it is removed. The error codes keep a directory the test has already
    // deleted from throwing.
    m.Stop();
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::string webRoot() const { return (dir_ / "web").string() + "/"; }

  // A configuration whose web root lies in this test's directory and whose
  // port the system chooses unless main names one; main goes into [TESSARO],
  // rest after it.
  std::string config(const std::string& main, const std::string& rest = "") {
    const std::filesystem::path path = dir_ / "tessaro.ini";
    // The line breaks tie the match to the start of a line, so "AgentPort=7000" does not count as
    // a port of the test's own.
    const bool ownPort = ("\n" + main).find("\nPort=") != std::string::npos;
    writeText(path, "[TESSARO]\nroot_dir=" + webRoot() + (ownPort ? "\n" : "\nPort=-1\n") + main + "\n" + rest);
    return path.string();
  }

  int initialize(const std::string& main = "", const std::string& rest = "") {
    const std::string path = config(main, rest);
    // The web root is made beforehand, so that initialising finds it in place.
    std::filesystem::create_directories(webRoot());
    return m.Initialize_v2(5050, path.c_str(), &Printed::print);
  }

  std::string settingsJson() { return readText(webRoot() + "settings.json"); }

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

}  // namespace entry

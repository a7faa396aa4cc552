// A host process for the module: loads tessaro.so, initialises it with the
// configuration and the application-server port, starts it and serves until
// SIGINT or SIGTERM, then stops it.
//
//   tessaro-host [--config PATH] [--appserver-port N] [--module PATH]
//
// The module unpacks its front-end into "tessaro/" under the working
// directory and serves the web root of the configuration ("root_dir", by
// default "tessaro/" beside this executable). The host runs in the folder
// that holds that web root, so the front-end it unpacks is the one it serves;
// a web root not named "tessaro" is refused.
#include <dlfcn.h>
#include <strings.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using PrintFunction = int (*)(const char* fmt, ...);
using InitializeV2 = int (*)(int, const char*, PrintFunction);
using StartV2 = int (*)(uint16_t*);
using StopFn = void (*)();

int hostPrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
  return n;
}

std::string executablePath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string absolute(const std::string& path, const std::string& base) {
  return path.empty() || path[0] == '/' ? path : base + "/" + path;
}

int usage() {
  fprintf(stderr, "usage: tessaro-host [--config PATH] [--appserver-port N] [--module PATH]\n");
  return 2;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "root_dir" of the configuration's [TESSARO] section as the module reads it
// (names in any case, the last value counts); empty when it is not set.
std::string configuredRoot(const std::string& config) {
  std::ifstream in(config);
  std::string line;
  std::string root;
  bool inMain = false;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      inMain = strcasecmp(trimmed(line.substr(1, line.size() - 2)).c_str(), "TESSARO") == 0;
      continue;
    }
    const size_t eq = line.find('=');
    if (inMain && eq != std::string::npos && strcasecmp(trimmed(line.substr(0, eq)).c_str(), "root_dir") == 0) {
      root = trimmed(line.substr(eq + 1));
    }
  }
  return root;
}

// The folder to run in: the one that holds the web root, which the module
// serves only when it is named "tessaro" (there the module unpacks the
// front-end); "" for any other web root. A root relative to the working
// directory is resolved by the module against the folder run in, so it must
// be "tessaro" itself; one beginning with "." against this executable's.
std::string servingFolder(const std::string& root, const std::string& exeDir) {
  if (root.empty()) return exeDir;
  std::string path = std::filesystem::path(root[0] == '/' ? root : exeDir + "/" + root).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || path.compare(slash + 1, std::string::npos, "tessaro") != 0) return "";
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  if (root[0] != '/' && root[0] != '.' && folder != exeDir) return "";
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = executablePath();
  const std::string exeDir = exe.substr(0, exe.find_last_of('/'));
  std::string config = exe + ".ini";
  std::string module = TESSARO_MODULE_PATH;
  int appServerPort = 0;

  char cwd[4096];
  const std::string start = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--config" && hasValue) {
      config = absolute(argv[++i], start);
    } else if (a == "--appserver-port" && hasValue) {
      appServerPort = atoi(argv[++i]);
    } else if (a == "--module" && hasValue) {
      module = absolute(argv[++i], start);
    } else {
      return usage();
    }
  }
  const std::string root = configuredRoot(config);
  const std::string workdir = servingFolder(root, exeDir);
  if (workdir.empty()) {
    fprintf(stderr,
            "tessaro-host: root_dir %s is not served: the module unpacks its front-end into a folder named "
            "\"tessaro\" and serves it only from there; set root_dir in %s to such a folder (e.g. %s/tessaro/)\n",
            root.c_str(), config.c_str(), exeDir.c_str());
    return 1;
  }
  std::error_code made;
  std::filesystem::create_directories(workdir, made);  // a web root's folder that is not there yet
  if (chdir(workdir.c_str()) != 0) {
    fprintf(stderr, "tessaro-host: cannot enter %s: %s\n", workdir.c_str(), strerror(errno));
    return 1;
  }

  // Every program the module runs holds a descriptor (a plain pass-through
  // relay five), and every browser connection one: the soft limit (often
  // 1024) goes up to the hard one, before the module reads it for its default
  // "MaxPrograms".
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
      fprintf(stderr, "tessaro-host: cannot raise the descriptor limit: %s\n", strerror(errno));
  }

  // The module's threads inherit this mask, so the signals reach sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "tessaro-host: %s\n", dlerror());
    return 1;
  }
  auto initialize = reinterpret_cast<InitializeV2>(dlsym(handle, "Initialize_v2"));
  auto startServer = reinterpret_cast<StartV2>(dlsym(handle, "Start_v2"));
  auto stop = reinterpret_cast<StopFn>(dlsym(handle, "Stop"));
  if (initialize == nullptr || startServer == nullptr || stop == nullptr) {
    fprintf(stderr, "tessaro-host: %s does not export the module interface\n", module.c_str());
    dlclose(handle);
    return 1;
  }

  const int initialized = initialize(appServerPort, config.c_str(), hostPrint);
  if (initialized != 1) {
    fprintf(stderr, "tessaro-host: Initialize_v2 failed (%d)\n", initialized);
    stop();
    dlclose(handle);
    return 1;
  }
  uint16_t port = 0;
  const int started = startServer(&port);
  if (started != 1) {
    fprintf(stderr, "tessaro-host: Start_v2 failed (%d)\n", started);
    stop();
    dlclose(handle);
    return 1;
  }
  printf("tessaro-host: serving on port %u (configuration %s)\n", static_cast<unsigned>(port), config.c_str());
  fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  printf("tessaro-host: stopping\n");
  fflush(stdout);
  stop();
  dlclose(handle);
  return 0;
}

// A host process for the module: loads tessaro.so, initialises it with the
// configuration and the application-server port, starts it and serves until
// SIGINT or SIGTERM, then stops it.
//
//   tessaro-host [--config PATH] [--appserver-port N] [--module PATH] [--workdir DIR]
//
// The module unpacks its front-end under the working directory and, by
// default, serves it from beside this executable: the host runs in its own
// directory (or --workdir) so that both are the same.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  fprintf(stderr, "usage: tessaro-host [--config PATH] [--appserver-port N] [--module PATH] [--workdir DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = executablePath();
  const std::string exeDir = exe.substr(0, exe.find_last_of('/'));
  std::string config = exe + ".ini";
  std::string module = TESSARO_MODULE_PATH;
  std::string workdir = exeDir;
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
    } else if (a == "--workdir" && hasValue) {
      workdir = absolute(argv[++i], start);
    } else {
      return usage();
    }
  }
  if (chdir(workdir.c_str()) != 0) {
    fprintf(stderr, "tessaro-host: cannot enter %s: %s\n", workdir.c_str(), strerror(errno));
    return 1;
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

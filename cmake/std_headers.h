// Standard headers most sources include, compiled once per build into a
// precompiled header every library shares (see cmake/Tessaro.cmake). Nothing
// of the project's own goes here: a change to it would rebuild everything.
#ifdef __cplusplus
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// Many sources stat files; a header that names `struct stat` includes it
// itself (tools/compile_each.sh compiles every unit without this header).
#include <sys/stat.h>
#endif

// What happened to the names of one directory, counted by name: written in
// place (opened for writing and closed) or moved there. A file replaced
// whole is moved there once and never written in place.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <string>

class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  ~DirectoryWatch() {
    if (fd_ >= 0) close(fd_);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Reads the events so far.
  void collect() {
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = e->len > 0 ? e->name : "";
        if (e->mask & IN_CLOSE_WRITE) ++writtenInPlace[name];
        if (e->mask & IN_MOVED_TO) ++movedThere[name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  std::map<std::string, int> writtenInPlace, movedThere;

 private:
  int fd_;
};

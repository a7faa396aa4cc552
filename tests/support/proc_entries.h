// Counting what this process holds, through /proc: open descriptors, threads.
#pragma once

#include <dirent.h>

// Entries of a /proc directory of this process, without "." and "..".
inline int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The programs the module runs, counted by client and in all: each holds a
// thread, descriptors (one, or five for a pass-through relay on plain HTTP)
// and a connection to the application server until its terminal is deleted,
// so that one client, or all of them, cannot take what the rest of the host
// needs. A client is counted as the session bounds count it (an IPv6 address
// by its /64), and the host's last places are kept for clients that run few
// programs (Tessaro::placesOpenTo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class ProgramLedger {
 public:
  // The process's one ledger.
  static ProgramLedger& get();

  enum class Refusal { None, Client, Host };
  // Why no place was given: the bound, and the line for the log, empty once
  // the client was told (the first refusal of a client at its bound, or at a
  // full host, is logged).
  struct Refused {
    Refusal bound = Refusal::None;
    std::string logLine;
  };

  // A place for one more program of the client (its address, counted here
  // as the session bounds count it), given back when the last copy of the
  // result goes; null beyond perClient programs of the client or beyond the
  // places of total (0: no bound) open to it, why then says which bound.
  std::shared_ptr<void> take(const std::string& client, size_t perClient, size_t total, Refused* why);
  size_t ofClient(const std::string& client);
  size_t counted();

 private:
  struct Count {
    size_t programs = 0;
    bool told = false;
  };
  void give(const std::string& client);

  std::mutex lock_;
  std::map<std::string, Count> perClient_;
  std::set<std::string> toldFull_;
  size_t counted_ = 0;
  size_t total_ = 0;
};

// The most programs "MaxPrograms" allows when it is not set: each program
// holds a thread of about 100 KB, and so many cost the host some 400 MB.
constexpr int kMostDefaultPrograms = 4096;
// "MaxPrograms" when it is not set, from the limits of the process (0: none):
// a sixth of the descriptors it may open once the lingering table's share is
// left free (a quarter of them, at most 4,096: sockets the host ended that
// still read their clients' last bytes; a pass-through relay on plain HTTP
// holds five: the browser's socket, the relay's copy of it, the server's
// socket, its wake-up and its epoll; the sixth is left for the browsers'
// connections and files), a quarter of the threads the system lets it run
// (one a program), never more than kMostDefaultPrograms.
int DefaultMaxPrograms(uint64_t descriptors, uint64_t threads);
// The same from this process's limits: RLIMIT_NOFILE for the descriptors,
// the least of RLIMIT_NPROC, kernel.threads-max and kernel.pid_max for the
// threads.
int DefaultMaxPrograms();

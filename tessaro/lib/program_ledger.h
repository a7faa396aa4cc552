// The programs the module runs, counted by client address and in all: each
// holds a thread, a descriptor and a login to the application server until
// its terminal is deleted, so that one client, or all of them, cannot take
// what the rest of the host needs.
#pragma once

#include <cstddef>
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

  // A place for one more program of the client, given back when the last
  // copy of the result goes; null beyond perClient programs of the client or
  // total in all (0: no bound), why then says which bound, and the first
  // refusal of a client (or of the host, for each client) is logged.
  std::shared_ptr<void> take(const std::string& client, size_t perClient, size_t total, Refusal* why);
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
};

// "MaxPrograms" when it is not set: a quarter of the descriptors the process
// may open, the rest left to the browsers' connections and files.
int DefaultMaxPrograms();

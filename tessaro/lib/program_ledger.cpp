#include "lib/program_ledger.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

#include "lib_base/services.h"

ProgramLedger& ProgramLedger::get() {
  // Never destroyed: terminals that end while the process exits give back.
  static ProgramLedger* ledger = new ProgramLedger();
  return *ledger;
}

std::shared_ptr<void> ProgramLedger::take(const std::string& client, size_t perClient, size_t total,
                                          Refusal* why) {
  // Clients told the host is full: a few thousand names at most are kept.
  constexpr size_t kToldFullMost = 4096;
  Refusal refusal = Refusal::None;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = perClient_.find(client);
    if (perClient != 0 && it != perClient_.end() && it->second.programs >= perClient) {
      refusal = Refusal::Client;
      if (!it->second.told)
        msprintf("[WARN] Program not started for %s: the client runs %zu programs already (MaxProgramsPerClient)\n",
                 client.c_str(), it->second.programs);
      it->second.told = true;
    } else if (total != 0 && counted_ >= total) {
      refusal = Refusal::Host;
      if (toldFull_.size() < kToldFullMost && toldFull_.insert(client).second)
        msprintf("[WARN] Program not started for %s: the host runs %zu programs already (MaxPrograms)\n",
                 client.c_str(), counted_);
    } else {
      ++counted_;
      ++perClient_[client].programs;
    }
  }
  if (why != nullptr) *why = refusal;
  if (refusal != Refusal::None) return nullptr;
  // The deleter gives the place back; the pointer itself is only a token.
  return std::shared_ptr<void>(this, [client](ProgramLedger* l) { l->give(client); });
}

void ProgramLedger::give(const std::string& client) {
  std::lock_guard<std::mutex> g(lock_);
  if (counted_ > 0) --counted_;
  auto it = perClient_.find(client);
  if (it != perClient_.end() && --it->second.programs == 0) perClient_.erase(it);
  toldFull_.clear();
}

size_t ProgramLedger::ofClient(const std::string& client) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = perClient_.find(client);
  return it != perClient_.end() ? it->second.programs : 0;
}

size_t ProgramLedger::counted() {
  std::lock_guard<std::mutex> g(lock_);
  return counted_;
}

int DefaultMaxPrograms() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  const rlim_t quarter = std::max<rlim_t>(1, r.rlim_cur / 4);
  return static_cast<int>(std::min<rlim_t>(quarter, INT_MAX));
}

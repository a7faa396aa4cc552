#include "lib/program_ledger.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "core/client_address.h"
#include "tsk/lnx_socket.h"
#include "utils/string.h"

ProgramLedger& ProgramLedger::get() {
  // Never destroyed: terminals that end while the process exits give back.
  static ProgramLedger* ledger = new ProgramLedger();
  return *ledger;
}

std::shared_ptr<void> ProgramLedger::take(const std::string& address, size_t perClient, size_t total,
                                          Refused* why) {
  // Clients told the host is full: a few thousand names at most are kept.
  constexpr size_t kToldFullMost = 4096;
  const std::string client = Tessaro::clientCountedAs(address);
  Refused refused;
  {
    std::lock_guard<std::mutex> g(lock_);
    total_ = total;
    auto it = perClient_.find(client);
    const size_t held = it != perClient_.end() ? it->second.programs : 0;
    if (perClient != 0 && held >= perClient) {
      refused.bound = Refusal::Client;
      if (!it->second.told)
        utils::string::sprintf(
            refused.logLine,
            "[WARN] Program not started for %s: the client runs %zu programs already (MaxProgramsPerClient)\n",
            client.c_str(), held);
      it->second.told = true;
    } else if (total != 0 && counted_ >= Tessaro::placesOpenTo(total, held)) {
      refused.bound = Refusal::Host;
      if (toldFull_.size() < kToldFullMost && toldFull_.insert(client).second)
        utils::string::sprintf(refused.logLine,
                               "[WARN] Program not started for %s: the host runs %zu programs already (MaxPrograms)\n",
                               client.c_str(), counted_);
    } else {
      ++counted_;
      ++perClient_[client].programs;
    }
  }
  if (why != nullptr) *why = refused;
  if (refused.bound != Refusal::None) return nullptr;
  // The deleter gives the place back; the pointer itself is only a token.
  return std::shared_ptr<void>(this, [client](ProgramLedger* l) { l->give(client); });
}

void ProgramLedger::give(const std::string& client) {
  std::lock_guard<std::mutex> g(lock_);
  if (counted_ > 0) --counted_;
  auto it = perClient_.find(client);
  if (it != perClient_.end() && --it->second.programs == 0) perClient_.erase(it);
  // A full host ends and starts programs all the time: its refused clients
  // are told again only once it has run below half its places.
  if (!toldFull_.empty() && counted_ < total_ / 2) toldFull_.clear();
}

size_t ProgramLedger::ofClient(const std::string& client) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = perClient_.find(Tessaro::clientCountedAs(client));
  return it != perClient_.end() ? it->second.programs : 0;
}

size_t ProgramLedger::counted() {
  std::lock_guard<std::mutex> g(lock_);
  return counted_;
}

int DefaultMaxPrograms(uint64_t descriptors, uint64_t threads) {
  // Each limit and the share of it one place is given; the descriptors the
  // lingering table may hold are no program's.
  const uint64_t lingering = Tessaro::lingerSocketsAt(descriptors);
  const uint64_t forPrograms = descriptors == 0 ? 0 : descriptors > lingering ? descriptors - lingering : 1;
  const std::pair<uint64_t, uint64_t> shares[] = {{forPrograms, 6}, {threads, 4}};
  uint64_t most = kMostDefaultPrograms;
  for (const auto& [limit, share] : shares)
    if (limit != 0) most = std::min(most, std::max<uint64_t>(1, limit / share));
  return static_cast<int>(most);
}

namespace {

// A number of /proc/sys, 0 when it cannot be read.
uint64_t KernelNumber(const char* path) {
  std::ifstream in(path);
  long long v = 0;
  return in >> v && v > 0 ? static_cast<uint64_t>(v) : 0;
}

// A soft limit of the process, 0 when unlimited or unknown.
uint64_t SoftLimit(int resource) {
  rlimit r{};
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(r.rlim_cur);
}

}  // namespace

int DefaultMaxPrograms() {
  uint64_t threads = 0;
  for (uint64_t limit : {SoftLimit(RLIMIT_NPROC), KernelNumber("/proc/sys/kernel/threads-max"),
                         KernelNumber("/proc/sys/kernel/pid_max")})
    if (limit != 0) threads = threads == 0 ? limit : std::min(threads, limit);
  return DefaultMaxPrograms(SoftLimit(RLIMIT_NOFILE), threads);
}

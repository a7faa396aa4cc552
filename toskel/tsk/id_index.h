// Finds a pooled object in use by its id on every socket event, mostly
// without a lock: an object sits in the slot of its id; one whose slot holds
// another object still in use (a read waiting long on an idle connection)
// goes to a locked map instead. A slot's object can always be read while the
// lookup runs: handles and contexts live as long as their pool, and a message
// that its pool trims is deleted only once no lookup that may have read it
// here still runs (the message pool counts its lookups). Its id tells whether
// it is the one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Tessaro {

template <class T, size_t kSlots>
class IdIndex {
 public:
  void add(T* item, uint64_t id) {
    T* empty = nullptr;
    if (slotOf(id).compare_exchange_strong(empty, item, std::memory_order_acq_rel)) return;
    Spill& s = spillOf(id);
    std::lock_guard<std::mutex> g(s.lock);
    s.byId[id] = item;
    m_spilled.fetch_add(1, std::memory_order_release);
  }
  // An object is in use under one id at a time, and it is removed before its
  // pool can hand it out again: in its slot, it is there for this id.
  void remove(T* item, uint64_t id) {
    T* mine = item;
    if (slotOf(id).compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel)) return;
    if (m_spilled.load(std::memory_order_acquire) == 0) return;
    Spill& s = spillOf(id);
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.byId.find(id);
    if (it != s.byId.end() && it->second == item) {
      s.byId.erase(it);
      m_spilled.fetch_sub(1, std::memory_order_release);
    }
  }
  // The object added under id and not removed since, or null; callers check
  // its id again under its own lock before they use it.
  T* find(uint64_t id) {
    T* item = slotOf(id).load(std::memory_order_acquire);
    if (item != nullptr && item->id.load(std::memory_order_acquire) == id) return item;
    if (m_spilled.load(std::memory_order_acquire) == 0) return nullptr;
    Spill& s = spillOf(id);
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.byId.find(id);
    return it == s.byId.end() ? nullptr : it->second;
  }

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Spill {
    std::mutex lock;
    std::unordered_map<uint64_t, T*> byId;
  };
  static_assert((kSlots & (kSlots - 1)) == 0, "a power of two");
  // Ids taken one after another by different threads land in slots a cache
  // line or more apart (an odd factor keeps the map one to one).
  std::atomic<T*>& slotOf(uint64_t id) { return m_slots[(id * 0x9E3779B1u) & (kSlots - 1)]; }
  Spill& spillOf(uint64_t id) { return m_spill[id % kShards]; }
  std::unique_ptr<std::atomic<T*>[]> m_slots{new std::atomic<T*>[kSlots]()};
  std::atomic<int64_t> m_spilled{0};
  Spill m_spill[kShards];
};

}  // namespace Tessaro

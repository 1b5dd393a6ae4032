#pragma once

// One `ble::` object per platform object: the platform object's identity (its address, its
// D-Bus object path, its handle on the simulated air) finds the same wrapper again, and a new
// platform object gets a new wrapper.

#include <cstddef>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace nearby::backend {

// How a table holds its wrappers.
// - weak: an entry lives while someone else holds its wrapper, so a key reused by a later
//   platform object after the wrapper is gone finds nothing. The wrapper must keep its platform
//   object alive, so a live entry's key cannot be reused.
// - strong: the table keeps each wrapper until it is erased or cleared, for platforms whose
//   objects outlive every reference the radio holds (a peer's path, a handle on a connection).
enum class Holding { weak, strong };

template <class Key, class Wrapper, Holding holding = Holding::weak>
class IdentityTable {
 public:
  using Pointer = std::shared_ptr<Wrapper>;

  Pointer find(const Key& key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : live(found->second);
  }

  // True when `wrapper` is the one this table holds for `key`: a wrapper from an earlier object
  // at the same key, or from another table, is not.
  bool holds(const Key& key, const Pointer& wrapper) const { return wrapper && find(key) == wrapper; }

  // The wrapper for `key`, made by `make()` when there is none alive.
  template <class Make>
  Pointer findOrMake(const Key& key, Make make) {
    if (auto existing = find(key)) return existing;
    if constexpr (holding == Holding::weak) prune();
    Pointer made = make();
    entries_.insert_or_assign(key, made);
    return made;
  }

  // Forgets `key`'s wrapper and hands it back (null when there was none).
  Pointer erase(const Key& key) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    Pointer wrapper = live(found->second);
    entries_.erase(found);
    return wrapper;
  }

  void clear() { entries_.clear(); }

  // Every live entry, in key order, as it stands now: `visit` may change the table.
  template <class Visit>
  void forEach(Visit visit) const {
    for (auto& [key, wrapper] : snapshot()) visit(key, wrapper);
  }

  // Empties the table and hands back what it held, in key order.
  std::vector<std::pair<Key, Pointer>> takeAll() {
    auto taken = snapshot();
    entries_.clear();
    return taken;
  }

  std::size_t liveCount() const {
    std::size_t count = 0;
    for (const auto& [key, wrapper] : entries_) count += live(wrapper) ? 1 : 0;
    return count;
  }

 private:
  using Held = std::conditional_t<holding == Holding::weak, std::weak_ptr<Wrapper>, Pointer>;

  static Pointer live(const Held& held) {
    if constexpr (holding == Holding::weak) {
      return held.lock();
    } else {
      return held;
    }
  }

  std::vector<std::pair<Key, Pointer>> snapshot() const {
    std::vector<std::pair<Key, Pointer>> entries;
    entries.reserve(entries_.size());
    for (const auto& [key, held] : entries_) {
      if (auto wrapper = live(held)) entries.emplace_back(key, std::move(wrapper));
    }
    return entries;
  }

  void prune() {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
  }

  std::map<Key, Held> entries_;
};

}  // namespace nearby::backend

#pragma once

// One `ble::` object per platform object: the platform object's identity (its address, while it
// is alive) finds the same wrapper again, and a new platform object gets a new wrapper.

#include <cstddef>
#include <map>
#include <memory>
#include <utility>

namespace nearby::backend {

// Wrappers are held weakly: an entry lives while someone holds its wrapper, and an address reused
// by a later platform object after the wrapper is gone finds nothing. A wrapper must keep its
// platform object alive, so a live entry's key cannot be reused.
template <class Wrapper>
class IdentityTable {
 public:
  using Key = const void*;

  std::shared_ptr<Wrapper> find(Key key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second.lock();
  }

  // The wrapper for `key`, made by `make()` when there is none alive.
  template <class Make>
  std::shared_ptr<Wrapper> findOrMake(Key key, Make make) {
    if (auto existing = find(key)) return existing;
    prune();
    std::shared_ptr<Wrapper> made = make();
    entries_[key] = made;
    return made;
  }

  std::size_t liveCount() const {
    std::size_t live = 0;
    for (const auto& [key, wrapper] : entries_) live += wrapper.expired() ? 0 : 1;
    return live;
  }

 private:
  void prune() {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
  }

  std::map<Key, std::weak_ptr<Wrapper>> entries_;
};

}  // namespace nearby::backend

#pragma once

#include <memory>

namespace nearby::sim {

// A non-owning reference that reads null once its target is gone. Model objects that may outlive
// what they point at (peripherals outliving their manager, managers outliving their host) hold
// these instead of raw pointers.
template <class T>
class WeakRef {
 public:
  WeakRef() = default;
  explicit WeakRef(std::weak_ptr<T* const> target) : target_(std::move(target)) {}

  T* get() const {
    auto target = target_.lock();
    return target ? *target : nullptr;
  }

 private:
  std::weak_ptr<T* const> target_;
};

// Held by the object it names, as its last member so that it expires first during destruction.
template <class T>
class Anchor {
 public:
  explicit Anchor(T& self) : self_(std::make_shared<T* const>(&self)) {}
  Anchor(const Anchor&) = delete;
  Anchor& operator=(const Anchor&) = delete;

  WeakRef<T> ref() const { return WeakRef<T>(self_); }
  // Expires every reference early, e.g. at the start of the owner's destructor.
  void release() { self_.reset(); }

 private:
  std::shared_ptr<T* const> self_;
};

}  // namespace nearby::sim

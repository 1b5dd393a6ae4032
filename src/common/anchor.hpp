#pragma once

#include <memory>
#include <utility>

namespace nearby {

// The one way in this code base to call back into an object only while it lives: the object
// holds an Anchor to itself, and whatever may outlive it (a timer, a bus reply, a model object,
// a queued delegate call) holds a WeakRef, which reads null once the object is gone. Everything
// runs on the object's loop thread, so a non-null read stays valid for the call it guards.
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

  // A callable that runs `body(self, args...)` while the object lives and does nothing after.
  template <class Body>
  auto guard(Body body) const {
    return [target = ref(), body = std::move(body)](auto&&... args) mutable {
      if (T* self = target.get()) body(*self, std::forward<decltype(args)>(args)...);
    };
  }

  // The same reference as a std::weak_ptr to the object as one of its bases, for interfaces that
  // hold their callbacks' receivers that way (the Bluetooth platform's delegates); it expires with
  // this anchor like every WeakRef.
  template <class Base>
  std::weak_ptr<Base> weak() const {
    if (!self_) return {};
    return std::shared_ptr<Base>(self_, static_cast<Base*>(*self_));
  }

  // Expires every reference early, e.g. at the start of the owner's destructor.
  void release() { self_.reset(); }

 private:
  std::shared_ptr<T* const> self_;
};

}  // namespace nearby

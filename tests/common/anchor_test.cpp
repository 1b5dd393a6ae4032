/*
 * Checks that references taken from an Anchor stop reaching their object once it is destroyed or
 * its anchor released. The tests take a WeakRef, a guarded callable or a std::weak_ptr while the
 * object lives, end the link, then use them again. An expired reference gives null, and an expired
 * guard skips its function.
 */
#include "common/anchor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace nearby {
namespace {

struct Counter {
  int calls = 0;
  // Declared last, so it is destroyed before the fields that guarded calls touch.
  Anchor<Counter> anchor{*this};
};

TEST(Anchor, GuardedCallsReachTheObjectOnlyWhileItLives) {
  auto counter = std::make_unique<Counter>();
  std::function<void(int)> add = counter->anchor.guard([](Counter& self, int amount) { self.calls += amount; });
  WeakRef<Counter> ref = counter->anchor.ref();
  add(2);
  add(3);
  EXPECT_EQ(counter->calls, 5);
  EXPECT_EQ(ref.get(), counter.get());
  counter.reset();
  EXPECT_EQ(ref.get(), nullptr);
  add(7);  // must not touch freed memory (the sanitizer build would say so)
}

TEST(Anchor, ReleaseExpiresReferencesBeforeTheObjectGoes) {
  Counter counter;
  auto ref = counter.anchor.ref();
  auto add = counter.anchor.guard([](Counter& self) { ++self.calls; });
  counter.anchor.release();
  add();
  EXPECT_EQ(counter.calls, 0);
  EXPECT_EQ(ref.get(), nullptr);
  EXPECT_EQ(WeakRef<Counter>().get(), nullptr);
}

struct Listener {
  virtual ~Listener() = default;
  virtual void heard() = 0;
};

struct CountingListener final : Listener {
  int calls = 0;
  void heard() override { ++calls; }
  Anchor<CountingListener> anchor{*this};
};

TEST(Anchor, WeakPointerToABaseExpiresWithTheAnchor) {
  auto listener = std::make_unique<CountingListener>();
  std::weak_ptr<Listener> weak = listener->anchor.weak<Listener>();
  // The locked pointer lives only for this statement, so it holds nothing when the listener is
  // reset below.
  if (auto alive = weak.lock()) alive->heard();
  EXPECT_EQ(listener->calls, 1);
  EXPECT_EQ(weak.lock().get(), static_cast<Listener*>(listener.get()));
  listener.reset();
  EXPECT_TRUE(weak.expired());

  CountingListener released;
  released.anchor.release();
  EXPECT_TRUE(released.anchor.weak<Listener>().expired());
}

}  // namespace
}  // namespace nearby

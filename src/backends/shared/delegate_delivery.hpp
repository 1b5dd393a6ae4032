#pragma once

// What every backend does with a platform callback: post it to the main loop and, when it runs,
// look the delegate up then (not when it was queued), skipping it if the object that reports it
// or its delegate is gone by that time.

#include <memory>
#include <utility>

namespace nearby::backend {

template <class Delegate>
std::shared_ptr<Delegate> lockDelegate(const std::weak_ptr<Delegate>& delegate) {
  return delegate.lock();
}
template <class Delegate>
std::shared_ptr<Delegate> lockDelegate(std::shared_ptr<Delegate> delegate) {
  return delegate;
}

// Finds an object held by shared pointer while it lives: the usual `find` below.
template <class Source>
auto whileAlive(std::weak_ptr<Source> source) {
  return [source = std::move(source)] { return source.lock(); };
}

// Posts `call(delegate, source)` on `loop` (anything with post(task)). When it runs, `find()`
// gives the reporting object or null once it is gone, and `delegateOf(object)` its delegate now
// (a weak or shared pointer, empty for none); nothing runs without both.
template <class Loop, class Find, class DelegateOf, class Call>
void postToDelegate(Loop& loop, Find find, DelegateOf delegateOf, Call call) {
  loop.post([find = std::move(find), delegateOf = std::move(delegateOf), call = std::move(call)]() mutable {
    auto source = find();
    if (!source) return;
    if (auto delegate = lockDelegate(delegateOf(*source))) call(*delegate, source);
  });
}

}  // namespace nearby::backend

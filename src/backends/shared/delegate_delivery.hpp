#pragma once

// What every backend does with a platform callback: post it to the main loop and, when it runs,
// look the delegate up then (not when it was queued), skipping it if the object that reports it
// or its delegate is gone by that time.

#include <memory>
#include <utility>

#include "loop/main_loop.hpp"

namespace nearby::backend {

// Posts `call(delegate, source)` for the object `source`, whose current delegate `delegateOf`
// reads. Nothing runs once `source` has gone or while it has no delegate.
template <class Source, class DelegateOf, class Call>
void postToDelegate(MainLoop& loop, const std::shared_ptr<Source>& source, DelegateOf delegateOf, Call call) {
  loop.post([weakSource = std::weak_ptr<Source>(source), delegateOf = std::move(delegateOf),
             call = std::move(call)]() mutable {
    auto alive = weakSource.lock();
    if (!alive) return;
    if (auto delegate = delegateOf(*alive).lock()) call(*delegate, alive);
  });
}

}  // namespace nearby::backend

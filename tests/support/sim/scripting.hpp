#pragma once

#include <functional>

#include "common/uuid.hpp"
#include "loop/manual_loop.hpp"

namespace nearby::sim {

// The GATT layout of an identity service: the service, the characteristic peers write challenge
// frames to and the one that notifies response frames. Tests pass the radio's own identifiers.
struct IdentityUuids {
  Uuid service;
  Uuid request;
  Uuid response;
};

// Long enough for any exchange at the default latency; short next to the radio's deadlines.
inline constexpr double defaultWait = 1.0;

// Runs virtual time forward in millisecond steps until the condition holds; false once
// `timeout` seconds passed without it.
bool runUntil(ManualLoop& loop, const std::function<bool()>& condition, double timeout = defaultWait);

}  // namespace nearby::sim

#include "backends/bluez/connect_turn.hpp"

#include <algorithm>
#include <cctype>

namespace nearby::bluez::connect_turn {

namespace {

bool higher(std::string_view own, std::string_view peer) {
  return std::lexicographical_compare(peer.begin(), peer.end(), own.begin(), own.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) < std::toupper(static_cast<unsigned char>(b));
  });
}

}  // namespace

double waitBeforeConnecting(std::string_view own, std::string_view peer, unsigned unreached) {
  // Without both addresses, of one form, there is no order to take turns by.
  if (own.empty() || own.size() != peer.size() || !higher(own, peer)) return 0;
  return unreached % 2 == 0 ? turnWait : longTurnWait;
}

}  // namespace nearby::bluez::connect_turn

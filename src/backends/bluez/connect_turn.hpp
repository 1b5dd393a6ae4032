#pragma once

#include <string_view>

namespace nearby::bluez::connect_turn {

// Linux stops an adapter's advertising while it makes an LE connection as central. Two adapters
// that start connecting to each other at the same moment therefore each wait for an
// advertisement the other no longer sends; both attempts run out together, and with the radio's
// fixed interval between attempts at a device they meet again the same way every time. Where
// the two connections do come up at once, bluetoothd can be left counting a device connected
// that has no link, and then fails every later Connect to it at once. So the adapter with the
// higher address waits its turn before it connects: the other's attempt finds it advertising,
// and it takes the link that attempt makes.
inline constexpr double turnWait = 3.0;

// Seconds to wait before asking for a connection from the adapter at OWN to the device at PEER
// (both "XX:XX:XX:XX:XX:XX", as bluetoothd writes them).
double waitBeforeConnecting(std::string_view own, std::string_view peer);

}  // namespace nearby::bluez::connect_turn

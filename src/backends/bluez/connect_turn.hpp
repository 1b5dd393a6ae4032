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
// The turn keeps the two attempts apart only when the waiting side's attempt started no more
// than the turn before the other's, less the time a connection takes. Started earlier, its
// Connect falls inside the other's attempt, and the fixed interval keeps that offset for good.
// So after an attempt that did not reach the peer the next turn is longer, by more than a
// connection takes on a loaded emulated controller, and the one after that is the usual one: of
// any two attempts in a row, one meets the peer's attempts at an offset that lets one through.
// It leaves the radio's 12 s for a link room for the connection and the exchange.
inline constexpr double longTurnWait = 7.0;

// Seconds to wait before asking for a connection from the adapter at OWN to the device at PEER
// (both "XX:XX:XX:XX:XX:XX", as bluetoothd writes them), after UNREACHED attempts in a row at
// that device that ended before a link came up.
double waitBeforeConnecting(std::string_view own, std::string_view peer, unsigned unreached);

}  // namespace nearby::bluez::connect_turn

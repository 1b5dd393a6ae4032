#pragma once

#include <optional>

namespace nearby::bluez {

// When a link our central is done with may be dropped. The link between two peers carries both
// directions: the peer's central may be writing to our server over it. bluetoothd drops a link
// under a request it is serving without cancelling that request's timeout, which later fires on
// the freed channel and crashes bluetoothd (seen on 5.66 and 5.82). So our central ends its use
// of the link at once and drops the link only once our server has been idle on it for a while;
// a short grace covers a peer whose central is about to start on the link just as ours ends, and
// a peer's server still answering our last write.
// Times are seconds of the loop's clock; `lastServerUse` is when the peer's central last used
// our server over the link.
namespace link_release {

// How long after our central is done the link stays up at least.
inline constexpr double grace = 2.5;
// A remote central that used our server this recently may still be in an exchange with it
// (an exchange lasts at most 12 s).
inline constexpr double serverIdleTime = 12.0;

bool serverInUse(double now, std::optional<double> lastServerUse);
// Seconds from `now` until the link may be dropped, unless our server is used again meanwhile.
double delay(double now, std::optional<double> lastServerUse);

}  // namespace link_release
}  // namespace nearby::bluez

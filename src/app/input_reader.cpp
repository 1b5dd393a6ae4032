#include "app/input_reader.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "control/nearby_helper_wire.hpp"

namespace nearby {

void readInput(int fd, const std::function<void(const ReadResult&)>& handle) {
  std::array<std::uint8_t, NearbyHelperWire::readBytes> buffer;
  for (;;) {
    ssize_t count;
    do {
      count = ::read(fd, buffer.data(), buffer.size());
    } while (count < 0 && errno == EINTR);
    ReadResult result{count, {}, count < 0 ? errno : 0};
    if (count > 0) result.bytes.assign(buffer.begin(), buffer.begin() + count);
    handle(result);
    if (count <= 0) return;
  }
}

}  // namespace nearby

#pragma once

#include <string>

namespace nearby {

struct BluezOptions {
  // "hci1"; empty: the first powered adapter.
  std::string adapter;
  // D-Bus address of the bus to use; empty: the system bus.
  std::string busAddress;
};

}  // namespace nearby

// Opens a radio through the installed client and helper, waits for its first state report,
// closes it and ends the helper. Exit status 0 when every step went as documented.
#include <chrono>
#include <iostream>
#include <optional>
#include <variant>

#include <nearby/client.hpp>

int main() {
  using namespace std::chrono_literals;
  try {
    nearby::NearbyClient::Options options;
    options.helperPath = NEARBY_HELPER_EXECUTABLE;
    nearby::NearbyClient client(options);
    std::optional<bool> available;
    client.onEvent([&](const nearby::Event& event) {
      if (auto state = std::get_if<nearby::StateEvent>(&event.details)) available = state->available;
    });
    auto token = client.open();
    client.configure(true, true);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !available.value_or(false) && std::chrono::steady_clock::now() < deadline;) {
      client.poll(100ms);
    }
    if (!available.value_or(false)) {
      std::cerr << "the radio never became available" << std::endl;
      return 1;
    }
    client.close();
    client.endInput();
    auto exit = client.waitForExit(5s);
    if (!exit || !exit->normal()) {
      std::cerr << "the helper did not end normally" << std::endl;
      return 1;
    }
    std::cout << "radio " << token << " opened, available, closed; helper " << exit->describe() << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
}

#pragma once

#include <memory>
#include <string>

#include "common/json.hpp"
#include "common/secure_random.hpp"
#include "common/uuid.hpp"
#include "platform/ble.hpp"

namespace nearby {

// The identity service's GATT layout: the service peers scan for, the characteristic a client
// writes its challenge to and the one the server notifies the response through.
inline const Uuid identityServiceId = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA20");
inline const Uuid identityRequestId = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA21");
inline const Uuid identityResponseId = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA22");

// How long a subscriber's step, an identity request and a link may take.
inline constexpr double exchangeLifetime = 12.0;

// What the radio lends the role objects it owns. The radio outlives them, so a role holds it by
// reference. Every event goes through `event`, and the parent may close the radio from inside
// it: a role re-reads what it relies on after each event.
class RadioRoleOwner {
 public:
  // Ready, and asked to advertise: the server side may act.
  virtual bool serving() const = 0;
  // Ready, and asked to scan: the client side may act.
  virtual bool scanning() const = 0;
  virtual bool closed() const = 0;
  virtual double now() const = 0;
  virtual const SecureRandom& random() const = 0;
  // Sets "token" and emits.
  virtual void event(const std::string& name, JsonObject fields) = 0;
  // The managers once made; null before.
  virtual ble::CentralManager* centralManager() const = 0;
  virtual ble::PeripheralManager* peripheralManager() const = 0;
  // Where the peers the client connects to report; expires with the radio.
  virtual std::weak_ptr<ble::PeripheralDelegate> peerDelegate() const = 0;

 protected:
  ~RadioRoleOwner() = default;
};

}  // namespace nearby

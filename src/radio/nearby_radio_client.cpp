/*
 * Connects to scanned peers and has each identity service they offer answer a random challenge. A
 * discovery makes or refreshes a device record and may open a link; platform callbacks then carry
 * the link through service and characteristic discovery, subscription, the challenge written frame
 * by frame, and a reassembled response whose proof goes out as onNearbyIdentity. The last exchange
 * to end disconnects the link. Device records outlive links and hold the retry time and the
 * observation that leads to onNearbyLost. Callbacks of a running connection pass activeLink or
 * exchangeFor first, which drop those that belong to an older one.
 */
#include "radio/nearby_radio_client.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/hex.hpp"

namespace nearby {
namespace {

constexpr double attemptInterval = 20.0;  // between connection attempts to one device
// With 64 records held, an unknown peer is ignored until a sweep forgets one; known peers are
// still refreshed.
constexpr std::size_t maximumDevices = 64;
// Finished links count until their disconnect is reported, so this bounds open connections and not
// just running exchanges.
constexpr std::size_t maximumLinks = 8;
// Applies to the matching services taken from one peer, including any listed twice.
constexpr std::size_t maximumExchanges = 64;
constexpr std::size_t maximumChallengeFrameBytes = 20;

}  // namespace

// ---- Peer discovery and links ----------------------------------------------------------------

void NearbyRadioClient::didDiscover(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral) {
  // Refreshes or makes the device record first and only then considers a link, so a peer that is
  // connected or waiting for its retry still counts as seen.
  if (!radio_.scanning()) return;
  const double time = radio_.now();
  const Uuid key = peripheral->identifier();

  std::shared_ptr<Device> device;
  if (auto entry = devices_.find(key); entry != devices_.end()) {
    device = entry->second;
    device->seen = time;
  } else {
    if (devices_.size() >= maximumDevices) return;
    device = std::make_shared<Device>();
    // The parent is given this random id; the platform's identifier serves only as the table key.
    device->id = Uuid::random(radio_.random()).text();
    device->seen = time;
    devices_.emplace(key, device);
  }

  // A closing link still holds its key, so a peer gets no second link before the first is gone.
  if (links_.contains(key) || links_.size() >= maximumLinks) return;
  // After an attempt at time 100, nextAttempt is 120: an advertisement at 119 only refreshes
  // `seen`, one at 120 may connect.
  if (!(time >= device->nextAttempt)) return;
  // The retry time has not moved yet, so a peripheral still disconnecting can be tried at its next
  // advertisement.
  if (peripheral->state() != ble::PeripheralState::disconnected) return;

  // Set when the attempt starts, so a connection that fails at once waits just as long as one that
  // succeeds.
  device->nextAttempt = time + attemptInterval;
  auto link = std::make_unique<Link>();
  link->peripheral = peripheral;
  link->device = device;
  // Counts from the connection request, so it covers connecting, discovery and every exchange on
  // the link.
  link->deadline = time + exchangeLifetime;
  links_.emplace(key, std::move(link));
  peripheral->setDelegate(radio_.peerDelegate());
  manager.connect(peripheral);
}

void NearbyRadioClient::didConnect(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral) {
  // The link may have reached its deadline, or scanning may have ended, while the connection was
  // being made. Nothing would use this connection, so it is given up.
  if (!activeLink(*peripheral)) {
    manager.cancelPeripheralConnection(peripheral);
    return;
  }
  peripheral->discoverServices({identityServiceId});
}

// Null unless scanning is wanted and the unfinished link holds this very object; a new object for
// the same peer has the same identifier but another address. The pointer is borrowed from links_,
// so look it up again after any event.
NearbyRadioClient::Link* NearbyRadioClient::activeLink(const ble::Peripheral& peripheral) {
  if (!radio_.scanning()) return nullptr;
  auto entry = links_.find(peripheral.identifier());
  if (entry == links_.end()) return nullptr;
  Link& link = *entry->second;
  if (link.peripheral.get() != &peripheral || link.finished) return nullptr;
  return &link;
}

// Accepts finished links too, since this is where they leave the table and free their slot. The
// pointer check keeps a late report about an old object from removing a newer link. The device
// record stays.
void NearbyRadioClient::disconnected(const std::shared_ptr<ble::Peripheral>& peripheral) {
  auto entry = links_.find(peripheral->identifier());
  if (entry == links_.end() || entry->second->peripheral.get() != peripheral.get()) return;
  links_.erase(entry);
  // Uses the caller's pointer, as the Link and the one it held are gone.
  peripheral->setDelegate({});
}

// Safe to repeat: a link that is already closing is not cancelled twice. The Link object survives,
// so callers' references stay valid.
void NearbyRadioClient::finish(Link& link) {
  if (link.finished) return;
  link.finished = true;
  link.exchanges.clear();
  // The link stays in the table until the platform reports the disconnect.
  if (ble::CentralManager* manager = radio_.centralManager()) manager->cancelPeripheralConnection(link.peripheral);
}

void NearbyRadioClient::didModifyServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                                          const std::vector<std::shared_ptr<ble::Service>>& invalidated) {
  // Ends only the exchanges whose service went away; others on the link continue, and the link
  // closes if none is left.
  Link* link = activeLink(*peripheral);
  if (!link) return;
  for (const auto& service : invalidated) {
    auto entry = link->exchanges.find(service.get());
    if (entry == link->exchanges.end() || entry->second->service.get() != service.get()) continue;
    // A copy, because finish erases the table entry this pointer lives in.
    auto ending = entry->second;
    finish(ending, *link);
  }
}

void NearbyRadioClient::forgetAll() {
  // Both tables are emptied before any event. A close from inside a loss report re-enters here and
  // finds nothing, while this loop still reports the remaining devices, each once.
  auto links = std::move(links_);
  links_.clear();
  ble::CentralManager* manager = radio_.centralManager();
  for (auto& [key, link] : links) {
    // Cleared before the cancel, so late callbacks about the peer are not delivered.
    link->peripheral->setDelegate({});
    if (manager) manager->cancelPeripheralConnection(link->peripheral);
  }
  auto devices = std::move(devices_);
  devices_.clear();
  for (auto& [key, device] : devices) {
    if (device->observation.withdraw()) reportLost(*device);
  }
}

void NearbyRadioClient::reportLost(const Device& device) { radio_.event("onNearbyLost", {{"deviceId", device.id}}); }

// ---- Identity exchange -----------------------------------------------------------------------

std::pair<NearbyRadioClient::Link*, std::shared_ptr<NearbyRadioClient::Exchange>> NearbyRadioClient::exchangeFor(
    const ble::Peripheral& peripheral, const ble::Characteristic& characteristic, ExchangeCharacteristic role) {
  // Finds the exchange a callback belongs to by the addresses of its service and characteristic.
  // `role` selects which member must match, so a write result on the response characteristic
  // yields an empty pair, as does one from an earlier connection. When the exchange is set, the
  // link is too.
  Link* link = activeLink(peripheral);
  if (!link) return {};
  auto service = characteristic.service();
  if (!service) return {};
  auto entry = link->exchanges.find(service.get());
  if (entry == link->exchanges.end() || entry->second->service.get() != service.get()) return {};
  if (&characteristic != ((*entry->second).*role).get()) return {};
  return {link, entry->second};
}

void NearbyRadioClient::finish(const std::shared_ptr<Exchange>& ending, Link& link) {
  auto entry = link.exchanges.find(ending->service.get());
  // An exchange already ended, or replaced under the same service, is left alone, so ending twice
  // does no harm.
  if (entry == link.exchanges.end() || entry->second != ending) return;
  link.exchanges.erase(entry);
  ending->writer.reset();
  ending->reader.reset();
  ending->challenge.clear();
  // The entry is already erased, so the callback for this switch-off finds no exchange.
  if (ending->response && ending->response->isNotifying()) {
    link.peripheral->setNotifyValue(false, ending->response);
  }
  if (link.exchanges.empty()) finish(link);
}

void NearbyRadioClient::didDiscoverServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                                            const ble::OptionalError& error) {
  Link* link = activeLink(*peripheral);
  // Only the first result counts; a second would replace exchanges already under way.
  if (!link || link->discoveredServices) return;
  link->discoveredServices = true;
  if (error) {
    finish(*link);
    return;
  }

  std::vector<std::shared_ptr<ble::Service>> kept;
  // An absent list is read as an empty one and leads to the disconnect below.
  for (const auto& service : peripheral->services().value_or(std::vector<std::shared_ptr<ble::Service>>{})) {
    if (kept.size() == maximumExchanges) break;
    if (!service || service->uuid() != identityServiceId) continue;
    // Keyed by object and not by UUID, so two services with the same UUID on one peer are
    // challenged separately.
    link->exchanges.insert_or_assign(service.get(), std::make_shared<Exchange>(service));
    kept.push_back(service);
  }
  // Frees the slot now instead of holding it until the deadline.
  if (link->exchanges.empty()) {
    finish(*link);
    return;
  }
  // In the platform's order rather than the table's, which follows memory addresses: the same
  // run then asks, and challenges, in the same order every time.
  for (auto service = kept.begin(); service != kept.end(); ++service) {
    // Looks only at earlier entries: for A, B, A the third finds the first and is skipped, so A
    // and B are asked once each.
    if (std::find(kept.begin(), service, *service) != service) continue;  // listed twice, asked once
    link->peripheral->discoverCharacteristics({identityRequestId, identityResponseId}, *service);
  }
}

void NearbyRadioClient::didDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>& peripheral,
                                                   const std::shared_ptr<ble::Service>& service,
                                                   const ble::OptionalError& error) {
  Link* link = activeLink(*peripheral);
  if (!link) return;
  auto entry = link->exchanges.find(service.get());
  if (entry == link->exchanges.end()) return;
  auto current = entry->second;
  // Either characteristic being set means this service was handled, so a repeated result does not
  // subscribe again.
  if (current->service.get() != service.get() || current->request || current->response) return;
  if (error) {
    finish(current, *link);
    return;
  }

  auto characteristics = service->characteristics();
  if (!characteristics) {
    finish(current, *link);
    return;
  }
  auto firstWith = [&](const Uuid& uuid, std::uint8_t property) -> std::shared_ptr<ble::Characteristic> {
    for (const auto& characteristic : *characteristics) {
      // The property must be present as well as the UUID: 0x0C & 0x08 gives 0x08 and is accepted,
      // while 0x04 alone, write without response, gives 0 and the search goes on.
      if (characteristic && characteristic->uuid() == uuid && (characteristic->properties() & property)) {
        return characteristic;
      }
    }
    return nullptr;
  };
  auto request = firstWith(identityRequestId, ble::property::write);
  auto response = request ? firstWith(identityResponseId, ble::property::notify) : nullptr;
  if (!request || !response) {
    finish(current, *link);
    return;
  }
  // Both are stored before subscribing, because exchangeFor matches the coming callbacks against
  // them. The challenge waits for the subscription, so the peer has a subscriber to answer.
  current->request = std::move(request);
  current->response = response;
  link->peripheral->setNotifyValue(true, response);
}

void NearbyRadioClient::didUpdateNotificationState(const std::shared_ptr<ble::Peripheral>& peripheral,
                                                   const std::shared_ptr<ble::Characteristic>& characteristic,
                                                   const ble::OptionalError& error) {
  auto [link, current] = exchangeFor(*peripheral, *characteristic, &Exchange::response);
  if (!current) return;
  // Without a live subscription no response can arrive, so there is no use in sending a challenge.
  if (error || !characteristic->isNotifying() || !current->request) {
    finish(current, *link);
    return;
  }
  // A repeated confirmation never produces a second challenge.
  if (!current->challenge.empty()) return;

  Bytes challenge(NearbyPacket::challengeBytes);
  // A failed draw ends the exchange, so no challenge is sent that was not freshly random.
  if (!radio_.random()(challenge)) {
    finish(current, *link);
    return;
  }
  // A connection that allows 182 bytes still gets frames of at most 20, and one that allows 15
  // gets 15.
  const std::size_t mtu = std::min(link->peripheral->maximumWriteValueLength(ble::WriteType::withResponse),
                                   maximumChallengeFrameBytes);
  auto writer = NearbyPacket::Writer::make(challenge, mtu);
  if (!writer) {
    finish(current, *link);
    return;
  }
  // From here the non-empty challenge blocks a second one and lets didUpdateValue accept frames.
  current->challenge = std::move(challenge);
  current->writer = std::move(writer);
  if (!current->awaitingWrite) writeNextFrame(*current, *link);
}

// Exactly one challenge frame is outstanding at a time.
void NearbyRadioClient::writeNextFrame(Exchange& current, Link& link) {
  if (!current.writer) return;
  auto frame = current.writer->frame();
  // No frame left means the whole challenge was confirmed; the exchange now waits for the
  // response, with the link's deadline as its limit.
  if (!frame) return;
  // Marks the frame as outstanding; didWriteValue ignores results while this is false.
  current.awaitingWrite = true;
  link.peripheral->writeValue(*frame, current.request, ble::WriteType::withResponse);
}

void NearbyRadioClient::didWriteValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                                      const std::shared_ptr<ble::Characteristic>& characteristic,
                                      const ble::OptionalError& error) {
  auto [link, current] = exchangeFor(*peripheral, *characteristic, &Exchange::request);
  if (!current || !current->awaitingWrite) return;
  if (error) {
    finish(current, *link);
    return;
  }
  current->awaitingWrite = false;
  // The writer moves on only after the peer confirmed the frame, so a frame that failed is not
  // skipped.
  if (current->writer) current->writer->accepted();
  writeNextFrame(*current, *link);
}

void NearbyRadioClient::didUpdateValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                                       const std::shared_ptr<ble::Characteristic>& characteristic,
                                       const ble::OptionalError& error) {
  auto [link, current] = exchangeFor(*peripheral, *characteristic, &Exchange::response);
  if (!current) return;
  auto value = characteristic->value();
  // A value that comes before the challenge was made cannot answer it, so it ends the exchange
  // just as an error does.
  if (error || current->challenge.empty() || !value) {
    finish(current, *link);
    return;
  }

  auto result = current->reader.receive(*value);
  // The reader holds a partial message and needs more frames; the exchange stays open.
  if (std::holds_alternative<std::monostate>(result)) return;
  if (std::holds_alternative<NearbyPacket::Failure>(result)) {
    finish(current, *link);
    return;
  }
  auto proof = NearbyPacket::proof(std::get<Bytes>(result), current->challenge);
  // The proof is taken against this exchange's own challenge; without one the exchange ends and no
  // identity is reported.
  if (!proof) {
    finish(current, *link);
    return;
  }
  // Recorded before the event, so a close from inside it already finds the device confirmed when
  // it withdraws the observation.
  link->device->observation.confirm(radio_.now());
  radio_.event(
      "onNearbyIdentity",
      {{"deviceId", link->device->id}, {"challenge", hex(current->challenge)}, {"payload", std::move(*proof)}});
  // The parent may have closed the radio from inside the event, and the link went with it.
  if (Link* still = activeLink(*peripheral)) finish(current, *still);
}

// ---- Sweep -----------------------------------------------------------------------------------

void NearbyRadioClient::sweep(double time) {
  // Cancelling is asynchronous, so finishing links does not change the table being walked.
  for (auto& [key, link] : links_) {
    // Finished links are skipped, as they only wait for the platform's disconnect.
    if (!link->finished && time >= link->deadline) finish(*link);
  }

  // Walks a copy: the parent may close the radio from inside an event, which empties the table.
  std::vector<std::shared_ptr<Device>> present;
  for (const auto& [key, device] : devices_) present.push_back(device);
  for (const auto& device : present) {
    if (device->observation.expire(time)) reportLost(*device);
    if (radio_.closed()) return;  // the close reported every other published device
  }

  // A device the parent still holds as present is reported lost as it is forgotten: a later
  // discovery makes a new record with a new id, so nothing else would ever end the old one.
  std::vector<Uuid> forgotten;
  for (const auto& [key, device] : devices_) {
    // A silence of exactly the lifetime is still tolerated. A device with a link is kept however
    // long it is silent, because its exchange may yet confirm it.
    if (time - device->seen > NearbyRadioObservation::lifetime && !links_.contains(key)) forgotten.push_back(key);
  }
  for (const auto& key : forgotten) {
    // Looked up again because an event in an earlier round may have changed the table.
    auto entry = devices_.find(key);
    if (entry == devices_.end()) continue;
    // Taken out of the table before the report: the id stays readable, and a close from inside the
    // event cannot report the device a second time.
    auto device = std::move(entry->second);
    devices_.erase(entry);
    if (device->observation.withdraw()) reportLost(*device);
    if (radio_.closed()) return;
  }
}

}  // namespace nearby

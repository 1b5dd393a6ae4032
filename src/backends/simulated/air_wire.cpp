#include "backends/simulated/air_wire.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace nearby::sim::air {
namespace {

// Kind bytes. Central messages and peripheral messages have their own ranges so a glance at a
// capture tells the direction.
enum class Kind : std::uint8_t {
  hello = 0x01,
  advertisement = 0x02,
  connect = 0x03,
  connectAnswer = 0x04,
  close = 0x05,
  discoverServices = 0x10,
  discoverCharacteristics = 0x11,
  notificationState = 0x12,
  write = 0x13,
  servicesReply = 0x20,
  characteristicsReply = 0x21,
  notificationStateReply = 0x22,
  writeReply = 0x23,
  notification = 0x24,
  servicesInvalidated = 0x25,
};

constexpr std::array<std::uint8_t, 4> helloMagic{'N', 'B', 'A', 'R'};

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Appends fields; remembers the first limit passed so the caller checks once at the end.
class Encoder {
 public:
  void kind(Kind value) { u8(static_cast<std::uint8_t>(value)); }
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void flag(bool value) { u8(value ? 1 : 0); }
  void u32(std::size_t value) {
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      failed_ = true;
      return;
    }
    for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(value >> shift));
  }
  void u64(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(value >> shift));
  }
  void uuid(const Uuid& value) { bytes_.insert(bytes_.end(), value.bytes().begin(), value.bytes().end()); }
  void value(const Bytes& value) {
    if (value.size() > maximumValueBytes) failed_ = true;
    u32(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  void count(std::size_t entries) {
    if (entries > maximumListEntries) failed_ = true;
    u32(entries);
  }
  void uuids(const std::vector<Uuid>& values) {
    count(values.size());
    for (const auto& entry : values) uuid(entry);
  }

  std::optional<Bytes> frame() {
    if (failed_ || bytes_.size() > maximumBodyBytes) return std::nullopt;
    Bytes frame;
    frame.reserve(headerBytes + bytes_.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(bytes_.size() >> shift));
    frame.insert(frame.end(), bytes_.begin(), bytes_.end());
    return frame;
  }

 private:
  Bytes bytes_;
  bool failed_ = false;
};

// Reads fields from one body; after the first shortfall every read yields zero and `complete`
// reports the failure.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> body) : rest_(body) {}

  std::uint8_t u8() {
    auto taken = take(1);
    return taken.empty() ? 0 : taken[0];
  }
  bool flag() {
    auto value = u8();
    if (value > 1) failed_ = true;
    return value == 1;
  }
  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (auto byte : take(4)) value = value << 8 | byte;
    return value;
  }
  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (auto byte : take(8)) value = value << 8 | byte;
    return value;
  }
  Uuid uuid() {
    Uuid::Bytes bytes{};
    auto taken = take(bytes.size());
    std::copy(taken.begin(), taken.end(), bytes.begin());
    return Uuid(bytes);
  }
  Bytes value() {
    auto length = u32();
    if (length > maximumValueBytes) failed_ = true;
    auto taken = take(length);
    return Bytes(taken.begin(), taken.end());
  }
  // A list's entry count; entries are then read one by one, each checked against what is left,
  // so a large count never allocates ahead of the bytes.
  std::size_t count() {
    auto entries = u32();
    if (entries > maximumListEntries) failed_ = true;
    return failed_ ? 0 : entries;
  }
  std::vector<Uuid> uuids() {
    std::vector<Uuid> values;
    for (auto left = count(); left > 0 && !failed_; --left) values.push_back(uuid());
    return values;
  }
  void magic() {
    auto taken = take(helloMagic.size());
    if (!failed_ && !std::equal(taken.begin(), taken.end(), helloMagic.begin())) failed_ = true;
  }
  void fail() { failed_ = true; }
  bool complete() const { return !failed_ && rest_.empty(); }
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> take(std::size_t length) {
    if (failed_ || rest_.size() < length) {
      failed_ = true;
      return {};
    }
    auto taken = rest_.first(length);
    rest_ = rest_.subspan(length);
    return taken;
  }

  std::span<const std::uint8_t> rest_;
  bool failed_ = false;
};

void encodeCentral(Encoder& out, WireConnection connection, const CentralMessage& message) {
  std::visit(Overloaded{
                 [&](const DiscoverServicesRequest& request) {
                   out.kind(Kind::discoverServices);
                   out.u64(connection);
                   out.uuids(request.filter);
                 },
                 [&](const DiscoverCharacteristicsRequest& request) {
                   out.kind(Kind::discoverCharacteristics);
                   out.u64(connection);
                   out.u32(request.service);
                   out.uuids(request.filter);
                 },
                 [&](const NotificationStateRequest& request) {
                   out.kind(Kind::notificationState);
                   out.u64(connection);
                   out.u32(request.characteristic);
                   out.flag(request.enabled);
                 },
                 [&](const WriteRequest& request) {
                   out.kind(Kind::write);
                   out.u64(connection);
                   out.u64(request.id);
                   out.u32(request.characteristic);
                   out.u32(request.offset);
                   out.flag(request.withResponse);
                   out.value(request.value);
                 },
             },
             message);
}

void encodePeripheral(Encoder& out, WireConnection connection, const PeripheralMessage& message) {
  std::visit(Overloaded{
                 [&](const ServicesReply& reply) {
                   out.kind(Kind::servicesReply);
                   out.u64(connection);
                   out.count(reply.services.size());
                   for (const auto& service : reply.services) {
                     out.u32(service.handle);
                     out.uuid(service.uuid);
                   }
                 },
                 [&](const CharacteristicsReply& reply) {
                   out.kind(Kind::characteristicsReply);
                   out.u64(connection);
                   out.u32(reply.service);
                   out.flag(reply.characteristics.has_value());
                   if (!reply.characteristics) return;
                   out.count(reply.characteristics->size());
                   for (const auto& characteristic : *reply.characteristics) {
                     out.u32(characteristic.handle);
                     out.uuid(characteristic.uuid);
                     out.u8(characteristic.properties);
                   }
                 },
                 [&](const NotificationStateReply& reply) {
                   out.kind(Kind::notificationStateReply);
                   out.u64(connection);
                   out.u32(reply.characteristic);
                   out.flag(reply.enabled);
                   out.flag(reply.accepted);
                 },
                 [&](const WriteReply& reply) {
                   out.kind(Kind::writeReply);
                   out.u64(connection);
                   out.u64(reply.id);
                   out.u8(reply.attResult);
                 },
                 [&](const Notification& notification) {
                   out.kind(Kind::notification);
                   out.u64(connection);
                   out.u32(notification.characteristic);
                   out.value(notification.value);
                 },
                 [&](const ServicesInvalidated& invalidated) {
                   out.kind(Kind::servicesInvalidated);
                   out.u64(connection);
                   out.count(invalidated.services.size());
                   for (auto handle : invalidated.services) out.u32(handle);
                 },
             },
             message);
}

std::optional<Message> decodeBody(Decoder& in) {
  switch (static_cast<Kind>(in.u8())) {
    case Kind::hello: {
      in.magic();
      Hello hello;
      hello.version = in.u32();
      hello.address = in.uuid();
      return hello;
    }
    case Kind::advertisement: return Advertisement{ble::AdvertisementData{in.uuids()}};
    case Kind::connect: {
      Connect connect;
      connect.connection = in.u64();
      connect.request.maximumUpdateLength = in.u32();
      return connect;
    }
    case Kind::connectAnswer: {
      ConnectAnswer answer;
      answer.connection = in.u64();
      if (in.flag()) answer.accept = ConnectAccept{in.u32()};
      return answer;
    }
    case Kind::close: return Close{in.u64()};
    case Kind::discoverServices: {
      auto connection = in.u64();
      return CentralTraffic{connection, DiscoverServicesRequest{in.uuids()}};
    }
    case Kind::discoverCharacteristics: {
      auto connection = in.u64();
      DiscoverCharacteristicsRequest request;
      request.service = in.u32();
      request.filter = in.uuids();
      return CentralTraffic{connection, std::move(request)};
    }
    case Kind::notificationState: {
      auto connection = in.u64();
      NotificationStateRequest request;
      request.characteristic = in.u32();
      request.enabled = in.flag();
      return CentralTraffic{connection, request};
    }
    case Kind::write: {
      auto connection = in.u64();
      WriteRequest request;
      request.id = in.u64();
      request.characteristic = in.u32();
      request.offset = in.u32();
      request.withResponse = in.flag();
      request.value = in.value();
      return CentralTraffic{connection, std::move(request)};
    }
    case Kind::servicesReply: {
      auto connection = in.u64();
      ServicesReply reply;
      for (auto left = in.count(); left > 0 && !in.failed(); --left) {
        ServiceRecord record;
        record.handle = in.u32();
        record.uuid = in.uuid();
        reply.services.push_back(record);
      }
      return PeripheralTraffic{connection, std::move(reply)};
    }
    case Kind::characteristicsReply: {
      auto connection = in.u64();
      CharacteristicsReply reply;
      reply.service = in.u32();
      if (in.flag()) {
        reply.characteristics.emplace();
        for (auto left = in.count(); left > 0 && !in.failed(); --left) {
          CharacteristicRecord record;
          record.handle = in.u32();
          record.uuid = in.uuid();
          record.properties = in.u8();
          reply.characteristics->push_back(record);
        }
      }
      return PeripheralTraffic{connection, std::move(reply)};
    }
    case Kind::notificationStateReply: {
      auto connection = in.u64();
      NotificationStateReply reply;
      reply.characteristic = in.u32();
      reply.enabled = in.flag();
      reply.accepted = in.flag();
      return PeripheralTraffic{connection, reply};
    }
    case Kind::writeReply: {
      auto connection = in.u64();
      WriteReply reply;
      reply.id = in.u64();
      reply.attResult = in.u8();
      return PeripheralTraffic{connection, reply};
    }
    case Kind::notification: {
      auto connection = in.u64();
      Notification notification;
      notification.characteristic = in.u32();
      notification.value = in.value();
      return PeripheralTraffic{connection, std::move(notification)};
    }
    case Kind::servicesInvalidated: {
      auto connection = in.u64();
      ServicesInvalidated invalidated;
      for (auto left = in.count(); left > 0 && !in.failed(); --left) invalidated.services.push_back(in.u32());
      return PeripheralTraffic{connection, std::move(invalidated)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> encode(const Message& message) {
  Encoder out;
  std::visit(Overloaded{
                 [&](const Hello& hello) {
                   out.kind(Kind::hello);
                   for (auto byte : helloMagic) out.u8(byte);
                   out.u32(hello.version);
                   out.uuid(hello.address);
                 },
                 [&](const Advertisement& advertisement) {
                   out.kind(Kind::advertisement);
                   out.uuids(advertisement.data.serviceUuids);
                 },
                 [&](const Connect& connect) {
                   out.kind(Kind::connect);
                   out.u64(connect.connection);
                   out.u32(connect.request.maximumUpdateLength);
                 },
                 [&](const ConnectAnswer& answer) {
                   out.kind(Kind::connectAnswer);
                   out.u64(answer.connection);
                   out.flag(answer.accept.has_value());
                   if (answer.accept) out.u32(answer.accept->maximumWriteLength);
                 },
                 [&](const CentralTraffic& traffic) { encodeCentral(out, traffic.connection, traffic.message); },
                 [&](const PeripheralTraffic& traffic) { encodePeripheral(out, traffic.connection, traffic.message); },
                 [&](const Close& close) {
                   out.kind(Kind::close);
                   out.u64(close.connection);
                 },
             },
             message);
  return out.frame();
}

std::optional<Message> decode(std::span<const std::uint8_t> body) {
  if (body.empty() || body.size() > maximumBodyBytes) return std::nullopt;
  Decoder in(body);
  auto message = decodeBody(in);
  if (!message || !in.complete()) return std::nullopt;
  return message;
}

std::optional<std::vector<Message>> FrameReader::receive(std::span<const std::uint8_t> bytes) {
  if (corrupt_) return std::nullopt;
  std::vector<Message> messages;
  while (!bytes.empty()) {
    if (!expected_) {
      auto needed = std::min(headerBytes - header_.size(), bytes.size());
      header_.insert(header_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(needed));
      bytes = bytes.subspan(needed);
      if (header_.size() < headerBytes) break;
      std::size_t length = 0;
      for (auto byte : header_) length = length << 8 | byte;
      header_.clear();
      if (length == 0 || length > maximumBodyBytes) {
        corrupt_ = true;
        return std::nullopt;
      }
      expected_ = length;
      body_.clear();
      body_.reserve(length);
    }
    auto needed = std::min(*expected_ - body_.size(), bytes.size());
    body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(needed));
    bytes = bytes.subspan(needed);
    if (body_.size() < *expected_) break;
    expected_.reset();
    auto message = decode(body_);
    body_.clear();
    if (!message) {
      corrupt_ = true;
      return std::nullopt;
    }
    messages.push_back(std::move(*message));
  }
  return messages;
}

}  // namespace nearby::sim::air

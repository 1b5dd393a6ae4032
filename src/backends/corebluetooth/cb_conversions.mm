#include "backends/corebluetooth/cb_conversions.hpp"

#include "backends/corebluetooth/cb_bookkeeping.hpp"

namespace nearby::corebluetooth {

Bytes bytesOf(NSData* data) {
  if (data == nil || data.length == 0) return {};
  const auto* begin = static_cast<const std::uint8_t*>(data.bytes);
  return Bytes(begin, begin + data.length);
}

NSData* dataOf(const Bytes& bytes) { return [NSData dataWithBytes:bytes.data() length:bytes.size()]; }

CBUUID* cbUuid(const Uuid& uuid) { return [CBUUID UUIDWithString:@(uuid.text().c_str())]; }

Uuid uuidOf(CBUUID* uuid) {
  const char* text = uuid.UUIDString.UTF8String;
  return uuidFromAttributeText(text ? text : "").value_or(Uuid{});
}

Uuid uuidOf(NSUUID* uuid) {
  Uuid::Bytes bytes{};
  [uuid getUUIDBytes:bytes.data()];
  return Uuid(bytes);
}

NSArray<CBUUID*>* cbUuids(const std::vector<Uuid>& uuids) {
  NSMutableArray<CBUUID*>* result = [NSMutableArray arrayWithCapacity:uuids.size()];
  for (const auto& uuid : uuids) [result addObject:cbUuid(uuid)];
  return result;
}

ble::OptionalError errorOf(NSError* error) {
  if (error == nil) return std::nullopt;
  const char* domain = error.domain.UTF8String;
  const char* description = error.localizedDescription.UTF8String;
  return errorFrom(domain ? domain : "", static_cast<long>(error.code), description ? description : "");
}

}  // namespace nearby::corebluetooth

// The stand-in's value objects: UUIDs, peers, attributes, requests, and the constants.

#include "standin_internal.hpp"

#include <dispatch/private.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

NSString* const CBErrorDomain = @"CBErrorDomain";
NSString* const CBATTErrorDomain = @"CBATTErrorDomain";
NSString* const CBAdvertisementDataLocalNameKey = @"kCBAdvDataLocalName";
NSString* const CBAdvertisementDataServiceUUIDsKey = @"kCBAdvDataServiceUUIDs";
NSString* const CBAdvertisementDataIsConnectable = @"kCBAdvDataIsConnectable";
NSString* const CBCentralManagerOptionShowPowerAlertKey = @"kCBInitOptionShowPowerAlert";
NSString* const CBCentralManagerScanOptionAllowDuplicatesKey = @"kCBScanOptionAllowDuplicates";
NSString* const CBPeripheralManagerOptionShowPowerAlertKey = @"kCBInitOptionShowPowerAlert";

namespace nearby::cbstandin {
namespace {

char specificKey;
// CBUUIDs alive: every advertisement report hands out new ones, autoreleased.
std::atomic<std::int64_t> liveUuids{0};

}  // namespace

std::int64_t liveStandInUuids() { return liveUuids.load(); }

DelegateQueue::DelegateQueue(dispatch_queue_t queue, MainLoop& loop, MainQueue mainQueue)
    : queue_(queue ? queue : dispatch_get_main_queue()),
      pumpMain_(queue_ == dispatch_get_main_queue() && mainQueue == MainQueue::servedByLoop),
      loop_(loop) {
#if !OS_OBJECT_USE_OBJC
  dispatch_retain(queue_);
#endif
  // Marks the queue, the main one included: once libdispatch serves the main queue off Apple
  // platforms (dispatch_main), it runs on a worker thread, so "on the main thread" would not do.
  dispatch_queue_set_specific(queue_, &specificKey, static_cast<void*>(queue_), nullptr);
}

DelegateQueue::~DelegateQueue() {
#if !OS_OBJECT_USE_OBJC
  dispatch_release(queue_);
#endif
}

void DelegateQueue::deliver(dispatch_block_t block) const {
  // What a delivery autoreleases is freed by the pool of the queue's drain, as a Mac's run loop
  // gives each main-queue callout one; libdispatch off Apple platforms has none of its own.
  dispatch_async(queue_, ^{
    @autoreleasepool {
      block();
    }
  });
  // Nothing but the loop serves the main queue under virtual time: one turn of it drains what the
  // queue holds, in order, on the main thread.
  if (pumpMain_) loop_.post([] { _dispatch_main_queue_callback_4CF(nullptr); });
}

bool DelegateQueue::isCurrent() const { return dispatch_get_specific(&specificKey) == static_cast<void*>(queue_); }

NSData* dataOf(const Bytes& bytes) { return [NSData dataWithBytes:bytes.data() length:bytes.size()]; }

Bytes bytesOf(NSData* data) {
  if (data == nil || data.length == 0) return {};
  const auto* begin = static_cast<const std::uint8_t*>(data.bytes);
  return Bytes(begin, begin + data.length);
}

NSError* errorOf(const ble::OptionalError& error, NSString* domain) {
  if (!error) return nil;
  return [NSError errorWithDomain:domain
                             code:CBErrorUnknown
                         userInfo:@{
                           NSLocalizedDescriptionKey : @(error->message.c_str())
                         }];
}

void reportMisuse(const std::shared_ptr<Misuses>& misuses, NSString* what) {
  if (misuses) misuses->reports.emplace_back(what.UTF8String);
}

ManagerStart startManager(NSString* kind, dispatch_queue_t queue, NSDictionary<NSString*, id>* options,
                          NSString* powerAlertKey) {
  const auto* host = HostScope::current();
  if (!host) [NSException raise:NSInternalInconsistencyException format:@"no stand-in host for this %@", kind];
  ManagerStart start{*host, std::make_shared<DelegateQueue>(queue, host->loop, host->mainQueue), {}};
  start.options.showPowerAlert = [options[powerAlertKey] boolValue];
  if (start.options.showPowerAlert) reportMisuse(host->misuses, @"a helper asked for the power alert");
  return start;
}

}  // namespace nearby::cbstandin

// Objects CoreBluetooth makes itself, never the application.
#define STANDIN_NO_PLAIN_INIT                                                                                 \
  -(instancetype)init {                                                                                       \
    [NSException raise:NSInternalInconsistencyException format:@"%@ is made by CoreBluetooth", [self class]]; \
    return nil;                                                                                               \
  }

// ---- CBUUID -------------------------------------------------------------------------------------

@implementation CBUUID {
  NSData* _data;
}

- (instancetype)initWithData:(NSData*)data {
  if ((self = [super init])) {
    _data = [data copy];
    ++nearby::cbstandin::liveUuids;
  }
  return self;
}

- (void)dealloc {
  --nearby::cbstandin::liveUuids;
}

+ (CBUUID*)UUIDWithData:(NSData*)theData {
  if (theData.length != 2 && theData.length != 4 && theData.length != 16) {
    [NSException raise:NSInvalidArgumentException format:@"CBUUID data must be 2, 4 or 16 bytes"];
  }
  return [[CBUUID alloc] initWithData:theData];
}

+ (CBUUID*)UUIDWithString:(NSString*)theString {
  std::string text = theString.UTF8String ? theString.UTF8String : "";
  if (text.size() == 4 || text.size() == 8) {
    unsigned long value = 0;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 16);
    if (end && *end == '\0') {
      std::uint8_t bytes[4];
      std::size_t length = text.size() / 2;
      for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
      return [[CBUUID alloc] initWithData:[NSData dataWithBytes:bytes length:length]];
    }
  }
  auto parsed = nearby::Uuid::parse(text);
  if (!parsed) [NSException raise:NSInvalidArgumentException format:@"not a UUID: %@", theString];
  return [CBUUID standInUUIDWith:*parsed];
}

+ (CBUUID*)UUIDWithNSUUID:(NSUUID*)theUUID {
  nearby::Uuid::Bytes bytes{};
  [theUUID getUUIDBytes:bytes.data()];
  return [CBUUID standInUUIDWith:nearby::Uuid(bytes)];
}

+ (CBUUID*)standInUUIDWith:(const nearby::Uuid&)uuid {
  return [[CBUUID alloc] initWithData:[NSData dataWithBytes:uuid.bytes().data() length:16]];
}

- (NSData*)data {
  return _data;
}

- (nearby::Uuid)standInUuid {
  if (_data.length == 16) {
    nearby::Uuid::Bytes bytes{};
    [_data getBytes:bytes.data() length:16];
    return nearby::Uuid(bytes);
  }
  // 0000xxxx-0000-1000-8000-00805F9B34FB, or xxxxxxxx-... for 32 bits.
  nearby::Uuid::Bytes bytes{0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  const auto* raw = static_cast<const std::uint8_t*>(_data.bytes);
  std::size_t offset = 4 - _data.length;
  for (std::size_t i = 0; i < _data.length; ++i) bytes[offset + i] = raw[i];
  return nearby::Uuid(bytes);
}

- (NSString*)UUIDString {
  const auto* raw = static_cast<const std::uint8_t*>(_data.bytes);
  if (_data.length == 2) return [NSString stringWithFormat:@"%02X%02X", raw[0], raw[1]];
  if (_data.length == 4) return [NSString stringWithFormat:@"%02X%02X%02X%02X", raw[0], raw[1], raw[2], raw[3]];
  return @(self.standInUuid.text().c_str());
}

- (BOOL)isEqual:(id)other {
  if (![other isKindOfClass:[CBUUID class]]) return NO;
  return self.standInUuid == ((CBUUID*)other).standInUuid;
}

- (NSUInteger)hash {
  const auto& bytes = self.standInUuid.bytes();
  NSUInteger value = 0;
  for (auto byte : bytes) value = value * 31 + byte;
  return value;
}

- (id)copyWithZone:(NSZone*)zone {
  (void)zone;
  return self;
}

@end

// ---- Peers --------------------------------------------------------------------------------------

@implementation CBPeer {
  NSUUID* _identifier;
}

STANDIN_NO_PLAIN_INIT

- (instancetype)initWithIdentifier:(NSUUID*)identifier {
  if ((self = [super init])) _identifier = identifier;
  return self;
}

- (NSUUID*)identifier {
  return _identifier;
}

- (id)copyWithZone:(NSZone*)zone {
  (void)zone;
  return self;
}

@end

static NSUUID* nsUuidOf(const nearby::Uuid& uuid) {
  nearby::Uuid::Bytes bytes = uuid.bytes();
  return [[NSUUID alloc] initWithUUIDBytes:bytes.data()];
}

@implementation CBCentral {
  std::shared_ptr<nearby::ble::Central> _model;
}

- (instancetype)initWithModel:(std::shared_ptr<nearby::ble::Central>)model {
  if ((self = [super initWithIdentifier:nsUuidOf(model->identifier())])) _model = std::move(model);
  return self;
}

- (std::shared_ptr<nearby::ble::Central>)model {
  return _model;
}

- (NSUInteger)maximumUpdateValueLength {
  return _model->maximumUpdateValueLength();
}

@end

// ---- Attributes ---------------------------------------------------------------------------------

@implementation CBAttribute {
  CBUUID* _UUID;
}

STANDIN_NO_PLAIN_INIT

- (instancetype)initWithUUID:(CBUUID*)UUID {
  if ((self = [super init])) _UUID = UUID;
  return self;
}

- (CBUUID*)UUID {
  return _UUID;
}

@end

@implementation CBService {
  std::shared_ptr<nearby::ble::Service> _model;
  BOOL _primary;
}

@synthesize peripheral = _peripheral;
@synthesize includedServices = _includedServices;
@synthesize characteristics = _characteristics;

- (instancetype)initWithModel:(std::shared_ptr<nearby::ble::Service>)model peripheral:(CBPeripheral*)peripheral {
  if ((self = [super initWithUUID:[CBUUID standInUUIDWith:model->uuid()]])) {
    _model = std::move(model);
    _peripheral = peripheral;
    _primary = YES;
  }
  return self;
}

- (instancetype)initStandInWithUUID:(CBUUID*)UUID primary:(BOOL)primary {
  if ((self = [super initWithUUID:UUID])) _primary = primary;
  return self;
}

- (std::shared_ptr<nearby::ble::Service>)model {
  return _model;
}

- (BOOL)isPrimary {
  return _primary;
}

@end

@implementation CBMutableService {
  std::shared_ptr<nearby::ble::MutableService> _standInModel;
}

@dynamic includedServices;
@dynamic characteristics;

- (instancetype)initWithType:(CBUUID*)UUID primary:(BOOL)isPrimary {
  if ((self = [super initStandInWithUUID:UUID primary:isPrimary])) {
    _standInModel = std::make_shared<nearby::ble::MutableService>(UUID.standInUuid, isPrimary);
  }
  return self;
}

- (std::shared_ptr<nearby::ble::MutableService>)standInModel {
  return _standInModel;
}

@end

@implementation CBCharacteristic {
  std::shared_ptr<nearby::ble::Characteristic> _model;
  CBCharacteristicProperties _properties;
}

@synthesize service = _service;
@synthesize value = _value;
@synthesize descriptors = _descriptors;
@synthesize isNotifying = _isNotifying;

- (instancetype)initWithModel:(std::shared_ptr<nearby::ble::Characteristic>)model service:(CBService*)service {
  if ((self = [super initWithUUID:[CBUUID standInUUIDWith:model->uuid()]])) {
    _properties = model->properties();
    _model = std::move(model);
    _service = service;
  }
  return self;
}

- (instancetype)initStandInWithUUID:(CBUUID*)UUID properties:(CBCharacteristicProperties)properties {
  if ((self = [super initWithUUID:UUID])) _properties = properties;
  return self;
}

- (std::shared_ptr<nearby::ble::Characteristic>)model {
  return _model;
}

- (CBCharacteristicProperties)properties {
  return _properties;
}

- (void)setStandInProperties:(CBCharacteristicProperties)properties {
  _properties = properties;
}

@end

@implementation CBMutableCharacteristic {
  std::shared_ptr<nearby::ble::MutableCharacteristic> _standInModel;
  CBAttributePermissions _permissions;
}

@synthesize subscribedCentrals = _subscribedCentrals;
@dynamic value;
@dynamic descriptors;

- (instancetype)initWithType:(CBUUID*)UUID
                  properties:(CBCharacteristicProperties)properties
                       value:(NSData*)value
                 permissions:(CBAttributePermissions)permissions {
  if ((self = [super initStandInWithUUID:UUID properties:properties])) {
    _permissions = permissions;
    self.value = value;
    self.subscribedCentrals = @[];
    _standInModel = std::make_shared<nearby::ble::MutableCharacteristic>(
        UUID.standInUuid, static_cast<std::uint8_t>(properties), static_cast<std::uint8_t>(permissions));
  }
  return self;
}

- (std::shared_ptr<nearby::ble::MutableCharacteristic>)standInModel {
  return _standInModel;
}

- (CBAttributePermissions)permissions {
  return _permissions;
}

- (void)setPermissions:(CBAttributePermissions)permissions {
  _permissions = permissions;
}

- (CBCharacteristicProperties)properties {
  return [super properties];
}

- (void)setProperties:(CBCharacteristicProperties)properties {
  [self setStandInProperties:properties];
}

@end

@implementation CBDescriptor
@end

// ---- Requests -----------------------------------------------------------------------------------

@implementation CBATTRequest {
  std::shared_ptr<nearby::ble::AttRequest> _model;
  std::shared_ptr<int> _batch;
  CBCentral* _central;
  CBCharacteristic* _characteristic;
  BOOL _first;
}

@synthesize value = _value;

STANDIN_NO_PLAIN_INIT

- (instancetype)initWithModel:(std::shared_ptr<nearby::ble::AttRequest>)model
                      central:(CBCentral*)central
               characteristic:(CBCharacteristic*)characteristic
                        batch:(std::shared_ptr<int>)batch
                        first:(BOOL)first {
  if ((self = [super init])) {
    if (model->value) _value = nearby::cbstandin::dataOf(*model->value);
    _model = std::move(model);
    _central = central;
    _characteristic = characteristic;
    _batch = std::move(batch);
    _first = first;
  }
  return self;
}

- (std::shared_ptr<nearby::ble::AttRequest>)model {
  return _model;
}
- (std::shared_ptr<int>)batch {
  return _batch;
}
- (BOOL)first {
  return _first;
}
- (CBCentral*)central {
  return _central;
}
- (CBCharacteristic*)characteristic {
  return _characteristic;
}
- (NSUInteger)offset {
  return _model->offset;
}

@end

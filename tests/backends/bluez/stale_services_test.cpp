#include "backends/bluez/stale_services.hpp"

#include <gtest/gtest.h>

namespace nearby::bluez {
namespace {

const Uuid ours = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA20");
const Uuid genericAccess = *Uuid::parse("00001800-0000-1000-8000-00805F9B34FB");
const Uuid genericAttribute = *Uuid::parse("00001801-0000-1000-8000-00805F9B34FB");
const Uuid deviceInformation = *Uuid::parse("0000180A-0000-1000-8000-00805F9B34FB");
const Uuid heartRate = *Uuid::parse("0000180D-0000-1000-8000-00805F9B34FB");

struct StaleCase {
  const char* name;
  std::vector<Uuid> uuids;
  bool connected;
  bool paired;
  bool stale;
};

class StaleServicesTest : public testing::TestWithParam<StaleCase> {};

TEST_P(StaleServicesTest, OnlyAPeerShownWithResolvedServicesWithoutOursIsStale) {
  const StaleCase& c = GetParam();
  DeviceRecord device;
  device.uuids = c.uuids;
  device.connected = c.connected;
  device.paired = c.paired;
  EXPECT_EQ(stale_services::shownWithoutWantedService(device, {ours}), c.stale);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleServicesTest,
    testing::Values(
        // What the peer's application left behind: the services resolved while it was gone.
        StaleCase{"ResolvedWithoutOurs", {genericAccess, genericAttribute, deviceInformation}, false, false, true},
        StaleCase{"OnlyGenericAttribute", {genericAttribute}, false, false, true},
        // Our service still shown, resolved or advertised: nothing to mend.
        StaleCase{"ResolvedWithOurs", {genericAccess, genericAttribute, deviceInformation, ours}, false, false, false},
        StaleCase{"AdvertisedOurs", {ours}, false, false, false},
        // Advertised UUIDs of something else: not resolved services, so not ours to judge.
        StaleCase{"AdvertisedOther", {heartRate}, false, false, false}, StaleCase{"NoUuids", {}, false, false, false},
        // A link up shows what the peer offers now; a paired device is the user's.
        StaleCase{"Connected", {genericAccess, genericAttribute}, true, false, false},
        StaleCase{"Paired", {genericAccess, genericAttribute}, false, true, false}),
    [](const testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

TEST(StaleServicesTest, WithoutAWantedServiceNothingIsStale) {
  DeviceRecord device;
  device.uuids = {genericAccess, genericAttribute};
  EXPECT_FALSE(stale_services::shownWithoutWantedService(device, {}));
}

}  // namespace
}  // namespace nearby::bluez

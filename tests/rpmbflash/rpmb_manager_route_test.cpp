/*
 * The driver's supervisor calls also work when a partition manager receives them and passes them
 * to the handler registered for the storage endpoint, here the fixture's emulated service.
 */
#include "platform/partition_manager.h"
#include "rpmb_fixture.h"

namespace {

using namespace rpmbtest;

class RpmbFlashThroughManager : public RpmbFlashFixture {};

TEST_F(RpmbFlashThroughManager, TheDriverReachesTheServiceRegisteredAtEndpoint4) {
  Start();
  platform::PartitionManager manager;  // from here on the supervisor call reaches the manager
  manager.RegisterEndpoint(RPMB_SERVICE_ENDPOINT_ID, [this](SVC_ARGS& args) { service_->Handle(args); });

  ASSERT_EQ(Write(3, 0x10, {0xC3, 0x3C}), EFI_SUCCESS);
  // The write found the store not loaded yet, and that load is the one read.
  EXPECT_EQ(service_->Counters().ReadRequests, 1u);
  EXPECT_EQ(StoreBytes()[0x3010], 0xC3);
  EXPECT_EQ(StoreBytes()[0x3011], 0x3C);

  service_->RefuseRequest(RPMB_REPLY_DENIED);
  EXPECT_EQ(Write(3, 0x10, {0}), EFI_ACCESS_DENIED);
  EXPECT_EQ(MirrorBytes(), StoreBytes());
}

}  // namespace

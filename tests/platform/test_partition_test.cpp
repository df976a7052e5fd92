#include <gtest/gtest.h>

#include "common/guid.h"
#include "common/hob_search.h"
#include "guids.h"
#include "mm_configuration.h"
#include "mm_event_entry.h"
#include "test_partition.h"

namespace {

using platform::PartitionManager;
using platform::TestPartition;

// Known only to these tests, so finding it in the protocol database proves that SlotFillingDriver
// installed it in this start.
const EFI_GUID kTestProtocol = {0x7E57, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

struct EntryCall {
  UINT64 id, cpu, buffer;
};
// Outlives each partition, so the fixture clears it before every test.
std::vector<EntryCall> gCalls;
int gInterface = 0;

// Fails for a zero buffer so that a test can see an error travel back: EFI_INVALID_PARAMETER
// arrives at the caller of Deliver as -2.
EFI_STATUS EFIAPI EventEntry(UINT64 id, UINT64 cpu, UINT64 buffer) {
  gCalls.push_back({id, cpu, buffer});
  return buffer == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Plays the communication driver's part at start-up: finds the event-entry slot through the
// published HOB-list copy and fills it; also leaves an interface behind.
EFI_STATUS EFIAPI SlotFillingDriver(EFI_HANDLE, EFI_MM_SYSTEM_TABLE* mmst) {
  if (mmst->Hdr.Revision < MM_MIN_SUPPORTED_REVISION) return EFI_INCOMPATIBLE_VERSION;
  void* list = nullptr;
  for (UINTN i = 0; i < mmst->NumberOfTableEntries; ++i) {
    // The list is found by its GUID, as its place in the configuration table is not fixed here.
    if (common::GuidEquals(mmst->MmConfigurationTable[i].VendorGuid, EFI_HOB_LIST_GUID)) {
      list = mmst->MmConfigurationTable[i].VendorTable;
    }
  }
  EFI_HOB_GUID_TYPE* slot = common::FindGuidHob(EVENT_ENTRY_SLOT_HOB_GUID, list);
  if (slot == nullptr) return EFI_NOT_FOUND;
  // The HOB's data is not the slot itself but its address, stored as 64 bits. The entry must be
  // written through that address for the partition to see it.
  auto* cell = reinterpret_cast<MM_EVENT_ENTRY*>(common::ReadLe64(common::GuidHobData(slot)));
  *cell = EventEntry;
  EFI_HANDLE handle = nullptr;
  return mmst->MmInstallProtocolInterface(&handle, &kTestProtocol, EFI_NATIVE_INTERFACE, &gInterface);
}

// Its error lands in DriverResults, but Start goes on to the next driver and still succeeds.
EFI_STATUS EFIAPI FailingDriver(EFI_HANDLE, EFI_MM_SYSTEM_TABLE*) { return EFI_DEVICE_ERROR; }

// The manager is a fixture member, so it outlives the partitions that test bodies create on it as
// locals.
class TestPartitionRun : public ::testing::Test {
 protected:
  void SetUp() override { gCalls.clear(); }
  PartitionManager manager_;
};

TEST_F(TestPartitionRun, ServesRequestsThroughTheDriversEventEntry) {
  TestPartition partition(manager_);
  ASSERT_EQ(partition.Start({FailingDriver, SlotFillingDriver}), EFI_SUCCESS);
  EXPECT_EQ(partition.DriverResults(), (std::vector<EFI_STATUS>{EFI_DEVICE_ERROR, EFI_SUCCESS}));
  EXPECT_EQ(partition.FirstResponse(), 0);

  const uint64_t buffer = reinterpret_cast<uint64_t>(partition.NsBuffer());
  EXPECT_EQ(partition.Deliver(MM_COMMUNICATE_ID, buffer, 0), 0);
  EXPECT_EQ(partition.Deliver(FFA_MSG_SEND_DIRECT_REQ, 0, 0), -2);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].id, MM_COMMUNICATE_ID);
  EXPECT_EQ(gCalls[0].buffer, buffer);

  // The drivers reached the real services: the interface is in the database.
  VOID* interface = nullptr;
  EXPECT_EQ(partition.Mmst()->MmLocateProtocol(&kTestProtocol, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &gInterface);
  partition.Stop();
  EXPECT_EQ(partition.Deliver(MM_COMMUNICATE_ID, buffer, 0), std::nullopt);
}

TEST_F(TestPartitionRun, ASecondStartInTheSameProcessStartsClean) {
  {
    // The inner block ends the first partition before the second one starts on the same manager.
    TestPartition first(manager_);
    ASSERT_EQ(first.Start({SlotFillingDriver}), EFI_SUCCESS);
    ASSERT_EQ(first.Deliver(MM_COMMUNICATE_ID, 1, 0), 0);
  }
  TestPartition second(manager_);
  ASSERT_EQ(second.Start(), EFI_SUCCESS);
  EXPECT_EQ(second.Deliver(MM_COMMUNICATE_ID, 1, 0), -1) << "no driver filled this start's slot";
  // The one call is from the first partition; the request to the second never reached EventEntry.
  EXPECT_EQ(gCalls.size(), 1u);
  VOID* interface = nullptr;
  EXPECT_EQ(second.Mmst()->MmLocateProtocol(&kTestProtocol, nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(second.Mmst()->NumberOfTableEntries, 1u) << "only this start's HOB-list copy";

  // Its allocator serves this start's heap only.
  VOID* pool = nullptr;
  ASSERT_EQ(second.Mmst()->MmAllocatePool(EfiRuntimeServicesData, 100, &pool), EFI_SUCCESS);
  const uint64_t address = reinterpret_cast<uint64_t>(pool);
  EXPECT_GE(address, second.BootInfo().HeapBase);
  EXPECT_LT(address, second.BootInfo().HeapBase + second.BootInfo().HeapSize);
}

TEST_F(TestPartitionRun, ReportsAHeapTooSmallForTheStartUp) {
  platform::TestPartitionLayout layout;
  layout.HeapSize = 4096;
  // Both values are needed: the heap is a single page, and the CPU count makes the list outgrow
  // it.
  layout.CpuCount = 200;  // a CPU list that no longer fits one page of heap
  TestPartition partition(manager_, layout);
  EXPECT_EQ(partition.Start({SlotFillingDriver}), EFI_OUT_OF_RESOURCES);
  // Start gave up before it ran a driver, and no loop was left to take requests.
  EXPECT_TRUE(partition.DriverResults().empty());
  EXPECT_EQ(partition.Deliver(MM_COMMUNICATE_ID, 1, 0), std::nullopt);
}

}  // namespace

namespace {

// Set by RecordMmEntry when the partition hands over its MM entry, so that the test can call it
// directly.
EFI_MM_ENTRY_POINT gRegisteredEntry = nullptr;

EFI_STATUS EFIAPI RecordMmEntry(const EFI_MM_CONFIGURATION_PROTOCOL*, EFI_MM_ENTRY_POINT entry) {
  gRegisteredEntry = entry;
  return EFI_SUCCESS;
}
EFI_MM_CONFIGURATION_PROTOCOL gConfiguration = {nullptr, RecordMmEntry};

// Installs the configuration protocol as the communication driver does during its start-up.
EFI_STATUS EFIAPI ConfigurationDriver(EFI_HANDLE, EFI_MM_SYSTEM_TABLE* mmst) {
  EFI_HANDLE handle = nullptr;
  return mmst->MmInstallProtocolInterface(&handle, &EFI_MM_CONFIGURATION_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                          &gConfiguration);
}

TEST_F(TestPartitionRun, HandsTheMmEntryToDriversAndServesPhaseMessages) {
  // A pointer kept from an earlier run would let the check below pass without a registration.
  gRegisteredEntry = nullptr;
  TestPartition partition(manager_);
  ASSERT_EQ(partition.Start({ConfigurationDriver}), EFI_SUCCESS);
  ASSERT_NE(gRegisteredEntry, nullptr);

  UINTN saveStateSize = 0;
  // Names CPU 1 as the current one out of 2; calling the entry must copy both into the system
  // table.
  const EFI_MM_ENTRY_CONTEXT context = {nullptr, 1, 2, &saveStateSize, nullptr};
  gRegisteredEntry(&context);
  EXPECT_EQ(partition.Mmst()->CurrentlyExecutingCpu, 1u);
  EXPECT_EQ(partition.Mmst()->NumberOfCpus, 2u);

  VOID* interface = nullptr;
  EXPECT_EQ(partition.Mmst()->MmLocateProtocol(&EFI_MM_END_OF_DXE_PROTOCOL_GUID, nullptr, &interface), EFI_NOT_FOUND);
  // The protocol is absent before this message and present after it, so handling the message is
  // what installs it.
  EXPECT_EQ(partition.Mmst()->MmiManage(&EFI_END_OF_DXE_EVENT_GROUP_GUID, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(partition.Mmst()->MmLocateProtocol(&EFI_MM_END_OF_DXE_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
}

}  // namespace

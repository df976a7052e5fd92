/*
 * Checks what the CPU driver's start-up leaves behind on a started core: the entry in the
 * event-entry slot, the configuration protocol and the root handler, both when it succeeds and
 * when it stops early. SetUp registers a counting handler under kEcho; a test may then damage the
 * services table or the HOB list before it calls StartCpu. Results are read back through the slot,
 * a protocol lookup and the handler count. Requests travel through the slot, so SendEcho needs a
 * StartCpu that has filled it.
 */
#include "common/guid.h"
#include "core/mmi.h"
#include "started_core.h"

namespace {

using cputest::StartedCore;

const EFI_GUID kEcho = {0xEC40EC40, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

int gHandlerRuns = 0;
EFI_STATUS EFIAPI CountingHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  ++gHandlerRuns;
  return EFI_SUCCESS;
}

class CpuEntry : public StartedCore {
 protected:
  void SetUp() override {
    StartedCore::SetUp();
    gHandlerRuns = 0;
    EFI_HANDLE handle = nullptr;
    // Registered after StartedCore::SetUp, which resets the core's records, and before StartCpu,
    // so a test's start-up only has to supply the route to it.
    ASSERT_EQ(core::gMmst.MmiHandlerRegister(CountingHandler, &kEcho, &handle), EFI_SUCCESS);
  }
  static EFI_MM_CONFIGURATION_PROTOCOL* LocateConfiguration() {
    VOID* interface = nullptr;
    // A failed lookup becomes null, so tests can check that the protocol is absent as well as
    // present.
    if (EFI_ERROR(core::gMmst.MmLocateProtocol(&EFI_MM_CONFIGURATION_PROTOCOL_GUID, nullptr, &interface))) return nullptr;
    return static_cast<EFI_MM_CONFIGURATION_PROTOCOL*>(interface);
  }
  // Sends a message under kEcho from the start of the window.
  EFI_STATUS SendEcho(UINT64 cpuNumber = 0) {
    PlaceMessage(WindowBase(), kEcho, 4, {1, 2, 3, 4});
    return Deliver(MM_COMMUNICATE_ID, cpuNumber, WindowBase());
  }
};

TEST_F(CpuEntry, StartsUpAndServesRequestsOnEveryCpuOfThePartition) {
  ASSERT_EQ(StartCpu(), EFI_SUCCESS);
  EXPECT_EQ(*core::EventEntrySlot(), &cpu::MmEventEntry);
  EFI_MM_CONFIGURATION_PROTOCOL* configuration = LocateConfiguration();
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(configuration->MmramReservedRegions, nullptr);
  EXPECT_EQ(configuration->RegisterMmEntry, &cpu::RegisterMmEntry);
  // The per-CPU table starts empty although its pool memory held other bytes.
  for (UINTN cpuNumber = 0; cpuNumber < cputest::kCpuCount; ++cpuNumber) {
    // The root handler takes no CPU number as an argument; the services table tells it which CPU's
    // entry to look up.
    core::gMmst.CurrentlyExecutingCpu = cpuNumber;
    EXPECT_EQ(cpu::CommunicationRootHandler(nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  }

  EXPECT_EQ(SendEcho(0), EFI_SUCCESS);
  // CPU numbers count from 0, so with two CPUs number 1 is the last one served and number 2, sent
  // below, is the first one refused.
  EXPECT_EQ(SendEcho(cputest::kCpuCount - 1), EFI_SUCCESS);
  EXPECT_EQ(gHandlerRuns, 2) << "the core registered its entry and the root handler routes by GUID";
  EXPECT_EQ(SendEcho(cputest::kCpuCount), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gHandlerRuns, 2);
}

TEST_F(CpuEntry, RefusesAnOlderServicesTableAndInstallsNothing) {
  core::gMmst.Hdr.Revision = 0x00010031;
  EXPECT_EQ(StartCpu(), EFI_INCOMPATIBLE_VERSION);
  // The slot is read directly because Deliver records a test failure when it is null.
  EXPECT_EQ(*core::EventEntrySlot(), nullptr);
  EXPECT_EQ(LocateConfiguration(), nullptr);
  // A null handler type runs the root handlers only, so the handler registered under kEcho does
  // not count here.
  EXPECT_EQ(core::MmiManage(nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND) << "no root handler";

  // The same core is started again, which also shows that the refused attempt left nothing that
  // blocks a later one.
  core::gMmst.Hdr.Revision = MM_MIN_SUPPORTED_REVISION;
  EXPECT_EQ(StartCpu(), EFI_SUCCESS) << "the oldest revision accepted";
}

int otherEntryRuns = 0;
VOID EFIAPI OtherEntry(const EFI_MM_ENTRY_CONTEXT*) { ++otherEntryRuns; }

TEST_F(CpuEntry, ALaterRegistrationReplacesTheCoreEntry) {
  ASSERT_EQ(StartCpu(), EFI_SUCCESS);
  // SetUp does not clear this counter, so the test does.
  otherEntryRuns = 0;
  EFI_MM_CONFIGURATION_PROTOCOL* configuration = LocateConfiguration();
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(configuration->RegisterMmEntry(configuration, OtherEntry),
            EFI_SUCCESS);
  // The copy has equal contents at another address, so its refusal shows that the protocol is
  // recognised by address. Had the call been accepted, CoreMmEntry would be back and the counts
  // below would be 0 and 1.
  EFI_MM_CONFIGURATION_PROTOCOL foreign = *configuration;
  EXPECT_EQ(configuration->RegisterMmEntry(&foreign, core::CoreMmEntry), EFI_INVALID_PARAMETER);

  EXPECT_EQ(SendEcho(), EFI_SUCCESS);
  EXPECT_EQ(otherEntryRuns, 1);
  EXPECT_EQ(gHandlerRuns, 0);
}

// Start-ups whose HOB list lacks a record. The published copy is replaced by a copy in which
// that record's GUID is spoiled.
struct MissingRecordCase {
  const char* name;
  const EFI_GUID* record;  // null: no HOB list in the configuration table at all
  EFI_STATUS expected;
  // Whether the event-entry slot is set although start-up failed.
  bool slotFilled;
};

class CpuEntryWithoutRecord : public CpuEntry, public ::testing::WithParamInterface<MissingRecordCase> {
 protected:
  void SpoilRecord(const EFI_GUID& guid) {
    const EFI_CONFIGURATION_TABLE& entry = core::gMmst.MmConfigurationTable[0];
    ASSERT_TRUE(common::GuidEquals(entry.VendorGuid, EFI_HOB_LIST_GUID));
    EFI_HOB_GUID_TYPE* hob = common::FindGuidHob(guid, entry.VendorTable);
    ASSERT_NE(hob, nullptr);
    // Flipping every bit of Data1 guarantees a mismatch, while the record's header and length stay
    // intact for a search that walks past it.
    hob->Name.Data1 ^= 0xFFFFFFFF;
  }
};

TEST_P(CpuEntryWithoutRecord, StopsWithItsStatusAndNeverServesAHalfStartedRequest) {
  const MissingRecordCase& c = GetParam();
  if (c.record == nullptr) {
    // Installing a null table under a GUID that is present removes its entry.
    ASSERT_EQ(core::gMmst.MmInstallConfigurationTable(&core::gMmst, &EFI_HOB_LIST_GUID, nullptr, 0), EFI_SUCCESS);
  } else {
    SpoilRecord(*c.record);
  }
  EXPECT_EQ(StartCpu(), c.expected);
  EXPECT_EQ(*core::EventEntrySlot() != nullptr, c.slotFilled);
  // Deliver needs a filled slot, so a request can be tried only in these cases.
  if (c.slotFilled) {
    // The window or the per-CPU table is missing: every request is refused untouched.
    core::gMmst.CurrentlyExecutingCpu = 77;
    EXPECT_EQ(SendEcho(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(core::gMmst.CurrentlyExecutingCpu, 77u);
    EXPECT_EQ(gHandlerRuns, 0);
  }
}

// The last two cases expect a filled slot: start-up sets it before it fails on the buffer or CPU
// record, so the entry itself has to turn requests away.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuEntryWithoutRecord,
    ::testing::Values(MissingRecordCase{"NoHobList", nullptr, EFI_OUT_OF_RESOURCES, false},
                      MissingRecordCase{"NoEventEntrySlot", &EVENT_ENTRY_SLOT_HOB_GUID, EFI_NOT_FOUND, false},
                      MissingRecordCase{"NoNsBuffer", &NS_BUFFER_HOB_GUID, EFI_NOT_FOUND, true},
                      MissingRecordCase{"NoCpuInfo", &CPU_INFO_HOB_GUID, EFI_NOT_FOUND, true}),
    [](const ::testing::TestParamInfo<MissingRecordCase>& info) { return info.param.name; });

}  // namespace

/*
 * Checks how the core gets its entry point known and what that entry does when it is called. The
 * first test registers the notification, installs a recording protocol and expects the core to
 * have called it back with CoreMmEntry. The second calls CoreMmEntry directly with a made-up
 * context and checks both the fields copied into core::gMmst and the root handlers run afterwards.
 */
#include "core/mm_entry.h"
#include "guids.h"
#include "mmi_test_support.h"

namespace {

using mmitest::MmiFixture;

// A stand-in for PartitionCpu's configuration protocol that records what the core registers.
struct RecordingConfiguration {
  // The protocol is a plain table of function pointers, so the callback is static and leaves its
  // findings in static members.
  EFI_MM_CONFIGURATION_PROTOCOL protocol = {nullptr, Register};
  static inline EFI_MM_ENTRY_POINT registered = nullptr;
  static inline const EFI_MM_CONFIGURATION_PROTOCOL* registeredWith = nullptr;
  static EFI_STATUS EFIAPI Register(const EFI_MM_CONFIGURATION_PROTOCOL* This, EFI_MM_ENTRY_POINT entry) {
    registeredWith = This;
    registered = entry;
    return EFI_DEVICE_ERROR;  // the core ignores the answer
  }
};

TEST_F(MmiFixture, TheCoreRegistersItsEntryWithEveryConfigurationProtocolInstalledLater) {
  RecordingConfiguration configuration;
  // Static members outlive a test, so an old value is cleared before it could satisfy the check
  // below.
  RecordingConfiguration::registered = nullptr;
  ASSERT_EQ(core::RegisterMmEntryNotification(), EFI_SUCCESS);

  // The order matters: the notification is in place before the protocol exists, and the install
  // itself sets off the call to Register. The install reports success although Register answers
  // with an error.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(core::gMmst.MmInstallProtocolInterface(&handle, &EFI_MM_CONFIGURATION_PROTOCOL_GUID,
                                                   EFI_NATIVE_INTERFACE, &configuration.protocol),
            EFI_SUCCESS);
  EXPECT_EQ(RecordingConfiguration::registered, &core::CoreMmEntry);
  EXPECT_EQ(RecordingConfiguration::registeredWith, &configuration.protocol);
}

TEST_F(MmiFixture, CoreMmEntryTakesOverTheContextAndRunsEveryRootHandler) {
  // The two answers differ on purpose: neither the error nor the success may end the walk over the
  // root handlers.
  EFI_HANDLE first = Register(nullptr, EFI_UNSUPPORTED);
  EFI_HANDLE second = Register(nullptr, EFI_SUCCESS);
  const EFI_GUID type = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  Register(&type, EFI_SUCCESS);  // typed handlers are not run by the entry
  UINTN saveStateSize = 0;
  VOID* saveState = nullptr;
  // A non-null marker that is never called: the context carries null here, so finding null
  // afterwards proves that this field was copied too.
  core::gMmst.MmStartupThisAp = reinterpret_cast<EFI_MM_STARTUP_THIS_AP>(0x1234);
  // CPU 3 of 4 and two separate addresses make every non-null field distinct, so a swapped copy
  // would show.
  const EFI_MM_ENTRY_CONTEXT context = {nullptr, 3, 4, &saveStateSize, &saveState};

  core::CoreMmEntry(&context);

  EXPECT_EQ(core::gMmst.MmStartupThisAp, nullptr);
  EXPECT_EQ(core::gMmst.CurrentlyExecutingCpu, 3u);
  EXPECT_EQ(core::gMmst.NumberOfCpus, 4u);
  EXPECT_EQ(core::gMmst.CpuSaveStateSize, &saveStateSize);
  EXPECT_EQ(core::gMmst.CpuSaveState, &saveState);
  EXPECT_EQ(core::gMmst.NumberOfTableEntries, 0u) << "nothing past the five CPU fields is touched";
  ASSERT_EQ(CalledHandles(), (std::vector<EFI_HANDLE>{first, second}));
  for (const mmitest::HandlerCall& call : calls_) {
    EXPECT_EQ(call.context, nullptr);
    EXPECT_EQ(call.commBuffer, nullptr);
    EXPECT_EQ(call.commBufferSize, nullptr);
  }
}

}  // namespace

/*
 * Sends phase messages through the services table's MmiManage and then asks the handle database
 * which protocols the core's own handlers installed in answer. The fixture brings the core up and
 * registers those handlers before each test, so a test only has to send and look. Because some
 * phases act once and others every time, the tests send the same GUID twice and compare both the
 * status and the number of handles. All state lives behind core::gMmst, so a test that replaces
 * one of its functions has to put it back.
 */
#include <vector>

#include "core/core_mmi_handlers.h"
#include "core/mmi.h"
#include "guids.h"
#include "tests/core/core_fixture.h"

namespace {

using coretest::CoreFixture;

class CoreMmiHandlers : public CoreFixture {
 protected:
  // The base set-up comes first, so the handlers are registered with the core it has prepared and
  // not with the one of the test before.
  void SetUp() override {
    CoreFixture::SetUp();
    core::RegisterCoreMmiHandlers();
  }
  // The message is empty but not absent: the buffer and size pointers are valid while the size is
  // 0. The result is the status MmiManage makes of the answers for this GUID.
  static EFI_STATUS Send(const EFI_GUID& phase) {
    UINT8 body[1] = {0};
    UINTN size = 0;
    return core::gMmst.MmiManage(&phase, nullptr, body, &size);
  }
  // EFI_NOT_FOUND becomes an empty vector, so callers can test counts without a special case. On
  // success the size comes back in bytes: two 8-byte handles give 16 / 8 = 2 elements. Eight slots
  // are plenty, as no test expects more than two.
  static std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& protocol) {
    EFI_HANDLE buffer[8] = {};
    UINTN size = sizeof(buffer);
    EFI_STATUS status = core::gMmst.MmLocateHandle(ByProtocol, &protocol, nullptr, &size, buffer);
    if (status == EFI_NOT_FOUND) return {};
    EXPECT_EQ(status, EFI_SUCCESS);
    return std::vector<EFI_HANDLE>(buffer, buffer + size / sizeof(EFI_HANDLE));
  }
  // The pointer starts as 1, so reading null afterwards proves that the call wrote it; starting
  // from null would also pass if nothing had been written.
  static void ExpectNullInterface(EFI_HANDLE handle, const EFI_GUID& protocol) {
    VOID* interface = reinterpret_cast<VOID*>(1);
    EXPECT_EQ(core::gMmst.MmHandleProtocol(handle, &protocol, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, nullptr);
  }
};

TEST_F(CoreMmiHandlers, EveryEndOfDxeMessageCreatesAHandleWithTheEndOfDxeProtocol) {
  EXPECT_EQ(Send(EFI_END_OF_DXE_EVENT_GROUP_GUID), EFI_SUCCESS);
  EXPECT_EQ(Send(EFI_END_OF_DXE_EVENT_GROUP_GUID), EFI_SUCCESS);
  std::vector<EFI_HANDLE> handles = HandlesWith(EFI_MM_END_OF_DXE_PROTOCOL_GUID);
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_NE(handles[0], handles[1]);
  ExpectNullInterface(handles[0], EFI_MM_END_OF_DXE_PROTOCOL_GUID);
  ExpectNullInterface(handles[1], EFI_MM_END_OF_DXE_PROTOCOL_GUID);
}

// The second send of a phase still succeeds but adds no handle. The last check shows that neither
// phase also sets off the end of DXE handler.
TEST_F(CoreMmiHandlers, ExitBootServicesAndReadyToBootInstallTheirGuidOnce) {
  for (const EFI_GUID* phase : {&EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &EFI_EVENT_GROUP_READY_TO_BOOT}) {
    EXPECT_EQ(Send(*phase), EFI_SUCCESS);
    EXPECT_EQ(Send(*phase), EFI_SUCCESS);
    std::vector<EFI_HANDLE> handles = HandlesWith(*phase);
    ASSERT_EQ(handles.size(), 1u);
    ExpectNullInterface(handles[0], *phase);
  }
  EXPECT_TRUE(HandlesWith(EFI_MM_END_OF_DXE_PROTOCOL_GUID).empty());
}

// The message GUID and the installed GUID differ here: the DXE one is sent, the MM one is looked
// up. The second send finds no entry, since the first one unregistered the handler, and so the
// handle count stays at one.
TEST_F(CoreMmiHandlers, ReadyToLockRunsOnceAndThenHasNoEntry) {
  EXPECT_EQ(Send(EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(EFI_MM_READY_TO_LOCK_PROTOCOL_GUID).size(), 1u);
  EXPECT_EQ(Send(EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID), EFI_NOT_FOUND);
  EXPECT_EQ(HandlesWith(EFI_MM_READY_TO_LOCK_PROTOCOL_GUID).size(), 1u);
  // The other rows stay registered.
  EXPECT_EQ(Send(EFI_END_OF_DXE_EVENT_GROUP_GUID), EFI_SUCCESS);
}

EFI_STATUS EFIAPI RefuseInstall(EFI_HANDLE*, const EFI_GUID*, EFI_INTERFACE_TYPE, VOID*) {
  return EFI_OUT_OF_RESOURCES;
}

TEST_F(CoreMmiHandlers, AFailedInstallIsReportedAndStillConsumesTheOnceOnlyPhases) {
  // The real function is kept for the second half of the test, which needs working installs to
  // tell a consumed phase from one that is merely refused.
  const EFI_INSTALL_PROTOCOL_INTERFACE install = core::gMmst.MmInstallProtocolInterface;
  core::gMmst.MmInstallProtocolInterface = RefuseInstall;
  // Ready to lock has unregistered itself before its install fails; the walk must not touch the
  // freed record or entry (the sanitizer build checks that).
  EXPECT_EQ(Send(EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID), EFI_OUT_OF_RESOURCES);
  // The refusal reaches the sender as it is; it is not turned into success even though the phase
  // counts as done.
  EXPECT_EQ(Send(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Send(EFI_EVENT_GROUP_READY_TO_BOOT), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Send(EFI_END_OF_DXE_EVENT_GROUP_GUID), EFI_OUT_OF_RESOURCES);

  core::gMmst.MmInstallProtocolInterface = install;
  // Each once-only phase was used up by the failed attempt, in two different ways: ready to lock
  // has no entry left, while the other two answer success without installing, which is why the
  // lookups below stay empty.
  EXPECT_EQ(Send(EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID), EFI_NOT_FOUND);
  EXPECT_EQ(Send(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES), EFI_SUCCESS);
  EXPECT_EQ(Send(EFI_EVENT_GROUP_READY_TO_BOOT), EFI_SUCCESS);
  EXPECT_TRUE(HandlesWith(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES).empty());
  EXPECT_TRUE(HandlesWith(EFI_EVENT_GROUP_READY_TO_BOOT).empty());
  EXPECT_EQ(Send(EFI_END_OF_DXE_EVENT_GROUP_GUID), EFI_SUCCESS) << "end of DXE has no once-flag";
  EXPECT_EQ(HandlesWith(EFI_MM_END_OF_DXE_PROTOCOL_GUID).size(), 1u);
}

TEST_F(CoreMmiHandlers, ASecondStartOfTheCoreBeginsWithFreshRowsAndFlags) {
  EXPECT_EQ(Send(EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID), EFI_SUCCESS);
  EXPECT_EQ(Send(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES), EFI_SUCCESS);

  // Calling both by hand restarts the core inside one test. The framework calls TearDown once more
  // at the end, so the set-ups and tear-downs still pair up.
  TearDown();
  SetUp();

  EXPECT_TRUE(HandlesWith(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES).empty());
  // Success instead of EFI_NOT_FOUND shows that the row is registered again, and the single handle
  // below shows that the once-flag was cleared too.
  EXPECT_EQ(Send(EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID), EFI_SUCCESS);
  EXPECT_EQ(Send(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES).size(), 1u);
}

}  // namespace

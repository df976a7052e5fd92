// What notifications may do to the database while an install announces its interface: cancel
// registrations, register new ones, uninstall the interface being announced; and handles and
// registrations kept after their records were freed. Freed records sit in the MM pool, which the
// sanitizer build poisons, so any read of one there fails at once.
#include <vector>

#include "core/pool_allocator.h"
#include "core/protocol_db.h"
#include "core_fixture.h"

namespace {

using coretest::CoreFixture;

const EFI_GUID kAlpha = {0xA1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const EFI_GUID kBeta = {0xB2, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};

// What the notification functions saw and what they do when they run.
struct Script {
  std::vector<int> ran;               // which function ran, in order
  std::vector<EFI_HANDLE> handles;    // the Handle each one was given
  VOID* cancelByFirst = nullptr;      // registration that function 1 cancels
  VOID* second = nullptr;             // function 2's registration
  bool secondCancelled = false;       // function 1 has cancelled it
  bool firstRegistersThird = false;   // function 1 registers function 3 for kAlpha
  bool firstUninstalls = false;       // function 1 uninstalls the interface it is told of
  VOID* firstInstallsBeta = nullptr;  // function 1 installs this under kBeta on its handle
  VOID* firstUninstallsBeta = nullptr;  // and uninstalls this kBeta interface from its handle
};
Script gScript;

EFI_STATUS EFIAPI Third(const EFI_GUID*, VOID*, EFI_HANDLE handle) {
  gScript.ran.push_back(3);
  gScript.handles.push_back(handle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Fourth(const EFI_GUID*, VOID*, EFI_HANDLE) {
  gScript.ran.push_back(4);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Second(const EFI_GUID*, VOID*, EFI_HANDLE handle) {
  gScript.ran.push_back(2);
  gScript.handles.push_back(handle);
  // A call through a cancelled registration would find its record freed: the old walk then
  // looped on that record for ever. Registering again takes the freed block back, which ends
  // such a loop in the plain build so that the test fails instead of hanging.
  if (gScript.secondCancelled) {
    VOID* again = nullptr;
    (void)core::MmRegisterProtocolNotify(&kAlpha, Fourth, &again);
    gScript.secondCancelled = false;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI First(const EFI_GUID* protocol, VOID* interface, EFI_HANDLE handle) {
  gScript.ran.push_back(1);
  gScript.handles.push_back(handle);
  if (gScript.cancelByFirst != nullptr) {
    VOID* registration = gScript.cancelByFirst;
    gScript.cancelByFirst = nullptr;
    EXPECT_EQ(core::MmRegisterProtocolNotify(&kAlpha, nullptr, &registration), EFI_SUCCESS);
    if (registration == gScript.second) gScript.secondCancelled = true;
  }
  if (gScript.firstRegistersThird) {
    gScript.firstRegistersThird = false;
    VOID* registration = nullptr;
    EXPECT_EQ(core::MmRegisterProtocolNotify(&kAlpha, Third, &registration), EFI_SUCCESS);
  }
  if (gScript.firstInstallsBeta != nullptr) {
    EFI_HANDLE same = handle;
    VOID* beta = gScript.firstInstallsBeta;
    gScript.firstInstallsBeta = nullptr;
    EXPECT_EQ(core::MmInstallProtocolInterface(&same, &kBeta, EFI_NATIVE_INTERFACE, beta), EFI_SUCCESS);
  }
  if (gScript.firstUninstalls) {
    gScript.firstUninstalls = false;
    EXPECT_EQ(core::MmUninstallProtocolInterface(handle, protocol, interface), EFI_SUCCESS);
  }
  if (gScript.firstUninstallsBeta != nullptr) {
    VOID* beta = gScript.firstUninstallsBeta;
    gScript.firstUninstallsBeta = nullptr;
    EXPECT_EQ(core::MmUninstallProtocolInterface(handle, &kBeta, beta), EFI_SUCCESS);
  }
  return EFI_SUCCESS;
}

class NotifyWalk : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    gScript = Script{};
  }
  static VOID* Register(EFI_MM_NOTIFY_FN function, const EFI_GUID& guid = kAlpha) {
    VOID* registration = nullptr;
    EXPECT_EQ(core::MmRegisterProtocolNotify(&guid, function, &registration), EFI_SUCCESS);
    return registration;
  }
  static EFI_STATUS Install(EFI_HANDLE* handle, void* interface, const EFI_GUID& guid = kAlpha) {
    return core::MmInstallProtocolInterface(handle, &guid, EFI_NATIVE_INTERFACE, interface);
  }
  static UINTN HandleCount() {
    UINTN size = 0;
    return core::MmLocateHandle(AllHandles, nullptr, nullptr, &size, nullptr) == EFI_NOT_FOUND ? 0 : size / 8;
  }
  static UINT64 AddressOf(const void* value) { return reinterpret_cast<UINT64>(value) & core::RECORD_ADDRESS_MASK; }
  int a_ = 0, b_ = 0;
};

TEST_F(NotifyWalk, ANotificationThatCancelsTheNextRegistrationEndsTheWalkCleanly) {
  Register(First);
  gScript.second = gScript.cancelByFirst = Register(Second);
  Register(Third);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Install(&handle, &a_), EFI_SUCCESS);
  EXPECT_EQ(gScript.ran, (std::vector<int>{1, 3})) << "the cancelled registration is never called";

  gScript.ran.clear();
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(Install(&other, &b_), EFI_SUCCESS);
  EXPECT_EQ(gScript.ran, (std::vector<int>{1, 3}));
}

TEST_F(NotifyWalk, ANotificationThatCancelsTheLastRegistrationOrItselfEndsTheWalk) {
  VOID* first = Register(First);
  gScript.second = gScript.cancelByFirst = Register(Second);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Install(&handle, &a_), EFI_SUCCESS);
  EXPECT_EQ(gScript.ran, (std::vector<int>{1}));

  gScript.ran.clear();
  gScript.cancelByFirst = first;  // cancels itself
  Register(Second);
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(Install(&other, &b_), EFI_SUCCESS);
  EXPECT_EQ(gScript.ran, (std::vector<int>{1, 2}));
}

TEST_F(NotifyWalk, ARegistrationMadeDuringTheWalkCountsFromTheNextInstallOn) {
  Register(First);
  Register(Second);  // the walk is still short of its end when the new registration is appended
  gScript.firstRegistersThird = true;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Install(&handle, &a_), EFI_SUCCESS);
  EXPECT_EQ(gScript.ran, (std::vector<int>{1, 2})) << "the new registration is not called for this install";

  gScript.ran.clear();
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(Install(&other, &b_), EFI_SUCCESS);
  EXPECT_EQ(gScript.ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(NotifyWalk, ANotificationThatUninstallsTheInterfaceLeavesTheInstallerNoFreedHandle) {
  Register(First);
  Register(Second);
  gScript.firstUninstalls = true;
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(Install(&handle, &a_), EFI_SUCCESS) << "the install took place and was announced";
  EXPECT_EQ(handle, nullptr) << "its handle is gone with its only interface";
  EXPECT_EQ(gScript.ran, (std::vector<int>{1})) << "nobody else is told of an interface that is gone";
  EXPECT_EQ(HandleCount(), 0u);
  VOID* found = nullptr;
  EXPECT_EQ(core::MmLocateProtocol(&kAlpha, nullptr, &found), EFI_NOT_FOUND);

  // On a handle that keeps another interface, the installer gets that handle back.
  EFI_HANDLE kept = nullptr;
  ASSERT_EQ(Install(&kept, &b_, kBeta), EFI_SUCCESS);
  gScript = Script{};
  gScript.firstUninstalls = true;
  EFI_HANDLE same = kept;
  EXPECT_EQ(Install(&same, &a_), EFI_SUCCESS);
  EXPECT_EQ(same, kept);
  EXPECT_EQ(core::MmHandleProtocol(kept, &kAlpha, &found), EFI_UNSUPPORTED);

  // An install on that existing handle whose notification takes every interface off it: the
  // handle is gone, and the installer's handle is cleared rather than left naming it.
  gScript = Script{};
  gScript.firstUninstalls = true;
  gScript.firstUninstallsBeta = &b_;
  EXPECT_EQ(Install(&same, &a_), EFI_SUCCESS);
  EXPECT_EQ(same, nullptr);
  EXPECT_EQ(HandleCount(), 0u);
}

TEST_F(NotifyWalk, ANotificationThatInstallsOnTheNewHandleKeepsItForTheInstaller) {
  Register(First);
  Register(Second);
  gScript.firstInstallsBeta = &b_;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Install(&handle, &a_), EFI_SUCCESS);
  EXPECT_EQ(gScript.ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(gScript.handles, (std::vector<EFI_HANDLE>{handle, handle}));
  VOID* found = nullptr;
  ASSERT_EQ(core::MmHandleProtocol(handle, &kBeta, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b_);
}

TEST_F(NotifyWalk, AStaleHandleIsRefusedWhenANewHandleTakesItsBlock) {
  // Handle and interface records share a pool class; a spare block freed last is taken by the
  // next interface record, so that the next handle record takes the old handle's block.
  VOID* spare = nullptr;
  ASSERT_EQ(core::MmAllocatePool(EfiRuntimeServicesData, sizeof(core::HANDLE_RECORD), &spare), EFI_SUCCESS);
  EFI_HANDLE old = nullptr;
  ASSERT_EQ(Install(&old, &a_), EFI_SUCCESS);
  ASSERT_EQ(core::MmUninstallProtocolInterface(old, &kAlpha, &a_), EFI_SUCCESS);
  ASSERT_EQ(core::MmFreePool(spare), EFI_SUCCESS);
  EFI_HANDLE fresh = nullptr;
  ASSERT_EQ(Install(&fresh, &b_), EFI_SUCCESS);
  ASSERT_EQ(AddressOf(fresh), AddressOf(old)) << "the pool gave the freed block to the new handle";
  EXPECT_NE(fresh, old);

  VOID* found = &a_;
  EXPECT_EQ(core::MmHandleProtocol(old, &kAlpha, &found), EFI_INVALID_PARAMETER) << "the new owner is not reached";
  EXPECT_EQ(found, nullptr);
  EFI_HANDLE through = old;
  EXPECT_EQ(Install(&through, &b_, kBeta), EFI_INVALID_PARAMETER) << "nothing is installed on the new owner";
  EXPECT_EQ(core::MmUninstallProtocolInterface(old, &kAlpha, &b_), EFI_INVALID_PARAMETER);
  ASSERT_EQ(core::MmHandleProtocol(fresh, &kAlpha, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b_);
  EXPECT_EQ(core::MmHandleProtocol(fresh, &kBeta, &found), EFI_UNSUPPORTED);
}

TEST_F(NotifyWalk, AStaleRegistrationIsRefusedWhenANewOneTakesItsBlock) {
  VOID* old = Register(First);
  VOID* cancel = old;
  ASSERT_EQ(core::MmRegisterProtocolNotify(&kAlpha, nullptr, &cancel), EFI_SUCCESS);
  VOID* fresh = Register(Second);
  ASSERT_EQ(AddressOf(fresh), AddressOf(old)) << "the pool gave the freed block to the new registration";
  EXPECT_NE(fresh, old);

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Install(&handle, &a_), EFI_SUCCESS);
  VOID* found = &b_;
  EXPECT_EQ(core::MmLocateProtocol(&kAlpha, old, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(found, nullptr);
  UINTN size = 8;
  EFI_HANDLE buffer[1] = {};
  EXPECT_EQ(core::MmLocateHandle(ByRegisterNotify, nullptr, old, &size, buffer), EFI_INVALID_PARAMETER);
  cancel = old;
  EXPECT_EQ(core::MmRegisterProtocolNotify(&kAlpha, nullptr, &cancel), EFI_NOT_FOUND);

  gScript.ran.clear();
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(Install(&other, &b_), EFI_SUCCESS);
  EXPECT_EQ(gScript.ran, (std::vector<int>{2})) << "the new registration was not cancelled through the old value";
  ASSERT_EQ(core::MmLocateProtocol(&kAlpha, fresh, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a_);
}

}  // namespace

/*
 * Drives the protocol database through the function pointers in core::gMmst, the way a driver
 * would reach it. The fixture helpers check the status of each service call themselves and hand
 * back the resulting handle, registration or interface, so the tests mostly compare pointers.
 * RecordNotify appends to the global gCalls, which the tests read to see which installs were
 * announced. Order matters throughout: what a registration reports depends on which installs came
 * after it and on how often it has already been asked.
 */
#include <vector>

#include "common/guid.h"
#include "core/protocol_db.h"
#include "core_fixture.h"

namespace {

using coretest::CoreFixture;

const EFI_GUID kAlpha = {0xA1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const EFI_GUID kBeta = {0xB2, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};

struct NotifyCall {
  // Kept as the pointer that was passed and dereferenced only after the install has returned, so
  // it has to point at storage that outlives the notification.
  const EFI_GUID* protocol;
  void* interface;
  EFI_HANDLE handle;
};
// Global because a notify function receives no context argument; it outlives the fixture object,
// so SetUp has to clear it.
std::vector<NotifyCall> gCalls;

EFI_STATUS EFIAPI RecordNotify(const EFI_GUID* protocol, VOID* interface, EFI_HANDLE handle) {
  gCalls.push_back({protocol, interface, handle});
  return EFI_SUCCESS;
}
// Exists for its address: a second function on the same GUID must yield a second registration. It
// records nothing, so gCalls counts RecordNotify alone.
EFI_STATUS EFIAPI OtherNotify(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }

class ProtocolDatabase : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    gCalls.clear();
  }
  // A null handle asks for a new one, a given handle gets the interface added. The service writes
  // to the by-value parameter, so the caller's variable stays as it was and the result must be
  // taken from the return value. EXPECT is used because ASSERT cannot appear in a function that
  // returns a value.
  static EFI_HANDLE Install(const EFI_GUID& guid, void* interface, EFI_HANDLE handle = nullptr) {
    EXPECT_EQ(core::gMmst.MmInstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }
  static void* Register(const EFI_GUID& guid, EFI_MM_NOTIFY_FN function = RecordNotify) {
    VOID* registration = nullptr;
    EXPECT_EQ(core::gMmst.MmRegisterProtocolNotify(&guid, function, &registration), EFI_SUCCESS);
    return registration;
  }
  static void* Locate(const EFI_GUID& guid, void* registration, EFI_STATUS expected = EFI_SUCCESS) {
    // Starts as a non-null value no test installs, so a nullptr result on failure proves that the
    // service cleared the output.
    VOID* interface = reinterpret_cast<VOID*>(1);
    EXPECT_EQ(core::gMmst.MmLocateProtocol(&guid, registration, &interface), expected);
    return interface;
  }
  static std::vector<EFI_HANDLE> AllHandlesNow() {
    EFI_HANDLE buffer[16] = {};
    // The size is in bytes both ways: 128 goes in for 16 handles, and two live handles bring back
    // 16, which gives a vector of two. Tests must stay within 16 handles, since the range is cut
    // by the returned size. An empty database answers EFI_NOT_FOUND rather than success with size
    // 0.
    UINTN size = sizeof(buffer);
    const EFI_STATUS status = core::gMmst.MmLocateHandle(AllHandles, nullptr, nullptr, &size, buffer);
    if (status == EFI_NOT_FOUND) return {};
    EXPECT_EQ(status, EFI_SUCCESS);
    return std::vector<EFI_HANDLE>(buffer, buffer + size / sizeof(EFI_HANDLE));
  }
  // Only the addresses matter; they serve as three distinct interface pointers and the values are
  // never used.
  int a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(ProtocolDatabase, InstallCreatesHandlesAndRefusesASecondInterfaceOfOneGuid) {
  EFI_HANDLE handle = Install(kAlpha, &a_);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Install(kBeta, &b_, handle), handle);

  EFI_HANDLE same = handle;
  // One handle holds at most one interface per GUID. The refusal must leave &a_ in place and
  // create no further handle, which the next checks confirm.
  EXPECT_EQ(core::gMmst.MmInstallProtocolInterface(&same, &kAlpha, EFI_NATIVE_INTERFACE, &c_), EFI_INVALID_PARAMETER);
  VOID* interface = nullptr;
  ASSERT_EQ(core::gMmst.MmHandleProtocol(handle, &kAlpha, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &a_);
  EXPECT_EQ(AllHandlesNow(), std::vector<EFI_HANDLE>{handle});

  EFI_HANDLE none = nullptr;
  EXPECT_EQ(core::gMmst.MmInstallProtocolInterface(nullptr, &kAlpha, EFI_NATIVE_INTERFACE, &a_), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core::gMmst.MmInstallProtocolInterface(&none, nullptr, EFI_NATIVE_INTERFACE, &a_), EFI_INVALID_PARAMETER);
  // A native interface is the one type accepted; any refused install must also leave the caller's
  // handle null.
  EXPECT_EQ(core::gMmst.MmInstallProtocolInterface(&none, &kAlpha, static_cast<EFI_INTERFACE_TYPE>(1), &a_),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(none, nullptr);
}

TEST_F(ProtocolDatabase, PointersThatAreNotLiveHandlesAreRefusedWithoutBeingRead) {
  EFI_HANDLE handle = Install(kAlpha, &a_);
  // Memory that looks like a handle record but is not one of the database's.
  core::HANDLE_RECORD forged = {core::HANDLE_SIGNATURE, {}, {}, 0, 0};
  // Preset to a valid address so that the null seen afterwards comes from the refused call.
  VOID* interface = &a_;
  EXPECT_EQ(core::gMmst.MmHandleProtocol(&forged, &kAlpha, &interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(interface, nullptr);
  EFI_HANDLE forgedHandle = &forged;
  EXPECT_EQ(core::gMmst.MmInstallProtocolInterface(&forgedHandle, &kBeta, EFI_NATIVE_INTERFACE, &b_),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(core::gMmst.MmUninstallProtocolInterface(&forged, &kAlpha, &a_), EFI_INVALID_PARAMETER);

  // This was the handle's only interface, so the handle goes with it and the same value is then
  // refused as an invalid parameter, not as a missing protocol.
  ASSERT_EQ(core::gMmst.MmUninstallProtocolInterface(handle, &kAlpha, &a_), EFI_SUCCESS);
  EXPECT_EQ(core::gMmst.MmHandleProtocol(handle, &kAlpha, &interface), EFI_INVALID_PARAMETER) << "stale handle";
}

TEST_F(ProtocolDatabase, HandleProtocolOfAMissingGuidIsUnsupported) {
  EFI_HANDLE handle = Install(kAlpha, &a_);
  VOID* interface = &b_;
  // The handle is live but lacks the GUID, which has its own status, apart from the one for a bad
  // handle or a null output pointer.
  EXPECT_EQ(core::gMmst.MmHandleProtocol(handle, &kBeta, &interface), EFI_UNSUPPORTED);
  EXPECT_EQ(interface, nullptr);
  EXPECT_EQ(core::gMmst.MmHandleProtocol(handle, &kAlpha, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolDatabase, NotificationsRunOnceForLaterInstallsOnly) {
  // Installed before the registration exists, so neither the notification nor a locate through the
  // registration may ever report it.
  EFI_HANDLE early = Install(kAlpha, &a_);
  void* registration = Register(kAlpha);
  EXPECT_TRUE(gCalls.empty()) << "existing interfaces are not announced";
  EXPECT_EQ(Locate(kAlpha, registration, EFI_NOT_FOUND), nullptr) << "nor found through the registration";
  EXPECT_EQ(Register(kAlpha), registration) << "one registration per function";
  EXPECT_NE(Register(kAlpha, OtherNotify), registration);

  EFI_HANDLE late = Install(kAlpha, &b_);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].interface, &b_);
  EXPECT_EQ(gCalls[0].handle, late);
  EXPECT_TRUE(*gCalls[0].protocol == kAlpha);
  EXPECT_NE(late, early);
  // Yields &b_ although &a_ is the older interface: a registration sees only what was installed
  // after it was made.
  EXPECT_EQ(Locate(kAlpha, registration), &b_) << "the first interface new to the registration";
  Install(kBeta, &c_);
  EXPECT_EQ(gCalls.size(), 1u) << "other GUIDs do not notify";

  // A null function turns the call into a cancellation, with the registration passed in through
  // the last parameter. Cancelling twice finds nothing the second time. OtherNotify remains
  // registered for the later install.
  VOID* cancel = registration;
  ASSERT_EQ(core::gMmst.MmRegisterProtocolNotify(&kAlpha, nullptr, &cancel), EFI_SUCCESS);
  EXPECT_EQ(core::gMmst.MmRegisterProtocolNotify(&kAlpha, nullptr, &cancel), EFI_NOT_FOUND);
  Install(kAlpha, &c_);
  EXPECT_EQ(gCalls.size(), 1u);
  const EFI_GUID unknown = {0xEE, 0, 0, {}};
  EXPECT_EQ(core::gMmst.MmRegisterProtocolNotify(&unknown, nullptr, &cancel), EFI_NOT_FOUND);
}

TEST_F(ProtocolDatabase, LocateProtocolFindsTheFirstInstallOrWalksARegistration) {
  void* registration = Register(kAlpha);
  Install(kAlpha, &a_);
  Install(kAlpha, &b_);
  EXPECT_EQ(Locate(kAlpha, nullptr), &a_);
  EXPECT_EQ(Locate(kAlpha, nullptr), &a_) << "a plain locate does not consume";
  EXPECT_EQ(Locate(kAlpha, registration), &a_);
  // Each successful locate moves the registration on by one install: &a_, then &b_, then
  // EFI_NOT_FOUND. Locates without a registration leave that position alone.
  EXPECT_EQ(Locate(kAlpha, registration), &b_);
  EXPECT_EQ(Locate(kAlpha, registration, EFI_NOT_FOUND), nullptr);
  EXPECT_EQ(Locate(kBeta, nullptr, EFI_NOT_FOUND), nullptr);
  // An address that is no registration is an invalid parameter, distinct from a valid registration
  // with nothing left to report.
  int notARegistration = 0;
  EXPECT_EQ(Locate(kAlpha, &notARegistration, EFI_INVALID_PARAMETER), nullptr);
}

TEST_F(ProtocolDatabase, UninstallingAConsumedInterfaceKeepsTheRegistrationInPlace) {
  void* registration = Register(kAlpha);
  Install(kAlpha, &a_);
  EFI_HANDLE second = Install(kAlpha, &b_);
  ASSERT_EQ(Locate(kAlpha, registration), &a_);
  ASSERT_EQ(Locate(kAlpha, registration), &b_);
  // The registration has just reported &b_, so its position rests on the interface being removed.
  // It must neither fall back to reporting &a_ again nor lose its place: the next install, &c_, is
  // the one result still due.
  ASSERT_EQ(core::gMmst.MmUninstallProtocolInterface(second, &kAlpha, &b_), EFI_SUCCESS);
  Install(kAlpha, &c_);
  EXPECT_EQ(Locate(kAlpha, registration), &c_);
  EXPECT_EQ(Locate(kAlpha, registration, EFI_NOT_FOUND), nullptr);
}

TEST_F(ProtocolDatabase, UninstallRemovesOnlyTheMatchingInterfaceAndEmptyHandles) {
  EFI_HANDLE handle = Install(kAlpha, &a_);
  Install(kBeta, &b_, handle);
  EFI_HANDLE other = Install(kAlpha, &c_);
  // &c_ is installed under kAlpha, but on the other handle; handle, GUID and interface must all
  // match for a removal.
  EXPECT_EQ(core::gMmst.MmUninstallProtocolInterface(handle, &kAlpha, &c_), EFI_NOT_FOUND) << "wrong interface";
  const EFI_GUID unknown = {0xEE, 0, 0, {}};
  EXPECT_EQ(core::gMmst.MmUninstallProtocolInterface(handle, &unknown, &a_), EFI_NOT_FOUND);
  ASSERT_EQ(core::gMmst.MmUninstallProtocolInterface(handle, &kAlpha, &a_), EFI_SUCCESS);
  // The handle survives because kBeta is still on it. The extra parentheses keep the comma inside
  // the braces from splitting the macro's arguments.
  EXPECT_EQ((AllHandlesNow()), (std::vector<EFI_HANDLE>{handle, other}));
  ASSERT_EQ(core::gMmst.MmUninstallProtocolInterface(handle, &kBeta, &b_), EFI_SUCCESS);
  EXPECT_EQ(AllHandlesNow(), std::vector<EFI_HANDLE>{other});
  EXPECT_EQ(Locate(kAlpha, nullptr), &c_);
}

TEST_F(ProtocolDatabase, LocateHandleReportsTheSizeAndStoresTheHandlesThatFit) {
  EFI_HANDLE first = Install(kAlpha, &a_);
  EFI_HANDLE second = Install(kAlpha, &b_);
  Install(kBeta, &c_);

  // Zero with a null buffer is the way to ask for the size: two handles of 8 bytes give 16.
  UINTN size = 0;
  EXPECT_EQ(core::gMmst.MmLocateHandle(ByProtocol, &kAlpha, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u);

  EFI_HANDLE buffer[2] = {nullptr, nullptr};
  // Room for one of two handles: the first is stored, the second slot stays untouched, and the
  // size still reports the full 16 bytes.
  size = 8;
  EXPECT_EQ(core::gMmst.MmLocateHandle(ByProtocol, &kAlpha, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(buffer[0], first);
  EXPECT_EQ(buffer[1], nullptr);

  size = sizeof(buffer);
  ASSERT_EQ(core::gMmst.MmLocateHandle(ByProtocol, &kAlpha, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], first);
  EXPECT_EQ(buffer[1], second);
  EXPECT_EQ(AllHandlesNow().size(), 3u);

  const EFI_GUID unknown = {0xEE, 0, 0, {}};
  const struct {
    EFI_LOCATE_SEARCH_TYPE type;
    const EFI_GUID* protocol;
    void* key;
    UINTN size;
    EFI_HANDLE* buffer;
    EFI_STATUS expected;
  } refused[] = {
      {ByProtocol, &unknown, nullptr, 16, buffer, EFI_NOT_FOUND},
      {ByProtocol, nullptr, nullptr, 16, buffer, EFI_INVALID_PARAMETER},
      {ByRegisterNotify, &kAlpha, nullptr, 16, buffer, EFI_INVALID_PARAMETER},
      {ByRegisterNotify, &kAlpha, &size, 16, buffer, EFI_INVALID_PARAMETER},  // not a registration
      {static_cast<EFI_LOCATE_SEARCH_TYPE>(3), &kAlpha, nullptr, 16, buffer, EFI_INVALID_PARAMETER},
      {AllHandles, nullptr, nullptr, 16, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : refused) {
    // The service writes the size back, so each case passes a copy and leaves the constant table
    // alone.
    UINTN caseSize = c.size;
    EXPECT_EQ(core::gMmst.MmLocateHandle(c.type, c.protocol, c.key, &caseSize, c.buffer), c.expected) << c.type;
  }
  // Stands outside the table because the loop always passes the address of a size.
  EXPECT_EQ(core::gMmst.MmLocateHandle(AllHandles, nullptr, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolDatabase, LocateHandleByRegistrationYieldsOneNewHandlePerCall) {
  void* registration = Register(kAlpha);
  EFI_HANDLE first = Install(kAlpha, &a_);
  EFI_HANDLE second = Install(kAlpha, &b_);
  EFI_HANDLE buffer[2] = {};

  // Asking for the size reports 8 bytes although two handles are waiting, and it consumes nothing:
  // the loop below still begins with the first handle.
  UINTN size = 0;
  EXPECT_EQ(core::gMmst.MmLocateHandle(ByRegisterNotify, nullptr, registration, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  for (EFI_HANDLE expected : {first, second}) {
    size = sizeof(buffer);
    ASSERT_EQ(core::gMmst.MmLocateHandle(ByRegisterNotify, nullptr, registration, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(buffer[0], expected);
  }
  size = sizeof(buffer);
  EXPECT_EQ(core::gMmst.MmLocateHandle(ByRegisterNotify, nullptr, registration, &size, buffer), EFI_NOT_FOUND);
}

TEST_F(ProtocolDatabase, AResetStartsFromAnEmptyDatabase) {
  Register(kAlpha);
  Install(kAlpha, &a_);
  core::ResetProtocolDatabase();
  // The first install was announced, so the record is emptied here; a call seen later could then
  // come only from a registration that survived the reset.
  gCalls.clear();
  EXPECT_TRUE(AllHandlesNow().empty());
  EXPECT_EQ(Locate(kAlpha, nullptr, EFI_NOT_FOUND), nullptr);
  Install(kAlpha, &a_);
  EXPECT_TRUE(gCalls.empty()) << "registrations of the previous start are gone";
}

}  // namespace

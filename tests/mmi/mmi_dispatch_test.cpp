/*
 * Tests the handler registry: how statuses are combined, how lists per GUID are created and freed,
 * and what happens when a handler changes the registry during a walk. Most tests use the scripted
 * handler of MmiFixture, which logs its calls and returns the answer stored for its handle. The
 * walk tests use Reentrant instead, whose handlers unregister others while MmiManage is still
 * running. The memory tests put FailingPool between the core and the real pool to refuse or count
 * allocations, and give the real functions back at the end.
 */
#include <vector>

#include "common/guid.h"
#include "mmi_test_support.h"

namespace {

using mmitest::MmiFixture;

// The two types differ in the first field only, which is enough to need separate entries.
const EFI_GUID kTypeA = {0xA0A0A0A0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const EFI_GUID kTypeB = {0xB0B0B0B0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// One row of the table: the answers in registration order, the status MmiManage has to return for
// them, and how many handlers run before the walk ends. typed chooses between the kTypeA list and
// the root list.
struct DispatchCase {
  const char* name;
  bool typed;
  std::vector<EFI_STATUS> answers;
  EFI_STATUS expected;
  size_t handlersRun;
};

class MmiDispatch : public MmiFixture, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(MmiDispatch, CombinesHandlerStatusesByListKind) {
  const DispatchCase& c = GetParam();
  std::vector<EFI_HANDLE> handles;
  for (EFI_STATUS answer : c.answers) handles.push_back(Register(c.typed ? &kTypeA : nullptr, answer));
  // The arguments are compared by address, so the handlers must receive the caller's own pointers
  // and not copies.
  int context = 0;
  UINT8 buffer[4] = {};
  UINTN size = sizeof(buffer);

  EXPECT_EQ(core::gMmst.MmiManage(c.typed ? &kTypeA : nullptr, &context, buffer, &size), c.expected);

  // The count has to be asserted before the loop, because calls_ is used to index handles and more
  // calls than registrations would read past its end.
  ASSERT_EQ(calls_.size(), c.handlersRun);
  for (size_t i = 0; i < calls_.size(); ++i) {
    EXPECT_EQ(calls_[i].dispatchHandle, handles[i]) << "handlers run in registration order";
    EXPECT_EQ(calls_[i].context, &context);
    EXPECT_EQ(calls_[i].commBuffer, buffer);
    EXPECT_EQ(calls_[i].commBufferSize, &size);
  }
}

// A root list runs to its end, while a typed list stops at EFI_SUCCESS or EFI_INTERRUPT_PENDING. A
// quiesced source counts as success but does not stop either walk, and without a success the last
// status is returned. In TypedQuiescedThenInterruptPending the first answer is remembered as
// success, the second ends the walk and replaces it, and the third handler never runs: 2 calls for
// 3 registrations.
INSTANTIATE_TEST_SUITE_P(
    Cases, MmiDispatch,
    ::testing::Values(
        DispatchCase{"RootEmpty", false, {}, EFI_NOT_FOUND, 0},
        DispatchCase{"RootPendingThenUnsupported", false, {EFI_WARN_INTERRUPT_SOURCE_PENDING, EFI_UNSUPPORTED},
                     EFI_UNSUPPORTED, 2},
        DispatchCase{"RootSuccessThenUnsupported", false, {EFI_SUCCESS, EFI_UNSUPPORTED}, EFI_SUCCESS, 2},
        DispatchCase{"RootQuiescedThenError", false, {EFI_WARN_INTERRUPT_SOURCE_QUIESCED, EFI_ACCESS_DENIED},
                     EFI_SUCCESS, 2},
        DispatchCase{"RootInterruptPendingGoesOn", false, {EFI_INTERRUPT_PENDING, EFI_DEVICE_ERROR}, EFI_DEVICE_ERROR,
                     2},
        DispatchCase{"TypedSuccessStops", true, {EFI_SUCCESS, EFI_SUCCESS}, EFI_SUCCESS, 1},
        DispatchCase{"TypedInterruptPendingStops", true, {EFI_INTERRUPT_PENDING, EFI_SUCCESS}, EFI_INTERRUPT_PENDING,
                     1},
        DispatchCase{"TypedErrorGoesOn", true, {EFI_UNSUPPORTED, EFI_SUCCESS}, EFI_SUCCESS, 2},
        DispatchCase{"TypedQuiescedThenError", true, {EFI_WARN_INTERRUPT_SOURCE_QUIESCED, EFI_UNSUPPORTED},
                     EFI_SUCCESS, 2},
        DispatchCase{"TypedQuiescedThenInterruptPending", true,
                     {EFI_WARN_INTERRUPT_SOURCE_QUIESCED, EFI_INTERRUPT_PENDING, EFI_SUCCESS}, EFI_INTERRUPT_PENDING,
                     2},
        DispatchCase{"TypedLastStatusWins", true, {EFI_WARN_INTERRUPT_SOURCE_PENDING, EFI_NOT_READY}, EFI_NOT_READY,
                     2}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

// The lists are called in another order than they were filled, so the log b, a, root can only come
// from choosing the list by GUID. A null type means the root list and does not fall back to the
// typed ones.
TEST_F(MmiFixture, TypedListsAreKeptApartAndAUnknownTypeCallsNothing) {
  EFI_HANDLE a = Register(&kTypeA, EFI_SUCCESS);
  EFI_HANDLE root = Register(nullptr, EFI_SUCCESS);
  EFI_HANDLE b = Register(&kTypeB, EFI_SUCCESS);
  const EFI_GUID unknown = {0xC0C0C0C0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

  EXPECT_EQ(core::MmiManage(&unknown, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(core::MmiManage(&kTypeB, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(core::MmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(core::MmiManage(nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CalledHandles(), (std::vector<EFI_HANDLE>{b, a, root}));
}

// Both the handler and the place for the handle are required. A refused call must leave nothing
// behind, which the EFI_NOT_FOUND below shows, since even an entry without handlers could answer
// differently.
TEST_F(MmiFixture, RegistrationRefusesMissingArgumentsAndKeepsEachRegistrationSeparate) {
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(core::MmiHandlerRegister(nullptr, &kTypeA, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core::MmiHandlerRegister(Scripted, &kTypeA, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core::MmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_NOT_FOUND) << "no entry was created";

  EFI_HANDLE first = Register(&kTypeA, EFI_UNSUPPORTED);
  EFI_HANDLE second = Register(&kTypeA, EFI_UNSUPPORTED);
  ASSERT_NE(first, second);
  // The handle is the address of the record itself, which lets the test look inside. Both records
  // point to one shared entry, although the same function was registered twice.
  auto* record = static_cast<core::MMI_HANDLER_RECORD*>(first);
  EXPECT_EQ(record->Signature, core::MMI_HANDLER_SIGNATURE);
  EXPECT_EQ(record->Handler, &Scripted);
  ASSERT_NE(record->Entry, nullptr);
  EXPECT_EQ(record->Entry->Signature, core::MMI_ENTRY_SIGNATURE);
  EXPECT_TRUE(common::GuidEquals(record->Entry->HandlerType, kTypeA));
  EXPECT_EQ(static_cast<core::MMI_HANDLER_RECORD*>(second)->Entry, record->Entry) << "one entry per GUID";

  EXPECT_EQ(core::MmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(CalledHandles(), (std::vector<EFI_HANDLE>{first, second}));
}

// Removing one of two handlers keeps the entry, and the other one still answers. Only the second
// removal turns the type into an unknown one, so the call count stays at 1.
TEST_F(MmiFixture, UnregisteringTheLastHandlerOfATypeRemovesTheEntry) {
  EFI_HANDLE first = Register(&kTypeA, EFI_UNSUPPORTED);
  EFI_HANDLE second = Register(&kTypeA, EFI_SUCCESS);

  EXPECT_EQ(core::MmiHandlerUnRegister(first), EFI_SUCCESS);
  EXPECT_EQ(core::MmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CalledHandles(), (std::vector<EFI_HANDLE>{second}));

  EXPECT_EQ(core::MmiHandlerUnRegister(second), EFI_SUCCESS);
  EXPECT_EQ(core::MmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(MmiFixture, UnregisteringRefusesWhatIsNotALiveRegistration) {
  EFI_HANDLE handle = Register(nullptr, EFI_SUCCESS);
  core::MMI_HANDLER_RECORD foreign = {0x78787878, {nullptr, nullptr}, Scripted, nullptr};  // "xxxx"
  // This record has the right signature but was never linked, so a signature check alone would
  // accept it; the registry has to look for the address in its lists.
  core::MMI_HANDLER_RECORD lookalike = {core::MMI_HANDLER_SIGNATURE, {nullptr, nullptr}, Scripted, nullptr};

  EXPECT_EQ(core::MmiHandlerUnRegister(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core::MmiHandlerUnRegister(&foreign), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core::MmiHandlerUnRegister(&lookalike), EFI_INVALID_PARAMETER) << "not in any list";
  EXPECT_EQ(core::MmiHandlerUnRegister(handle), EFI_SUCCESS);
  // The record has been freed by now, so the refusal must not depend on reading it.
  EXPECT_EQ(core::MmiHandlerUnRegister(handle), EFI_INVALID_PARAMETER) << "already gone";
  EXPECT_EQ(core::MmiManage(nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
}

// Handlers that change the registry while MmiManage walks their list.
struct Reentrant {
  // Static because handlers are plain functions without a place for test data; MmiWalk clears all
  // three members before each test.
  static inline std::vector<EFI_HANDLE> victims;  // unregistered by the handler, in order
  static inline std::vector<EFI_HANDLE> ran;
  static inline EFI_STATUS answer = EFI_SUCCESS;
  // Logs itself before it unregisters anyone, because its own record may be among the victims. The
  // answer is returned after that record is gone, so the walk still has to take the status into
  // account.
  static EFI_STATUS EFIAPI Unregisters(EFI_HANDLE self, const VOID*, VOID*, UINTN*) {
    ran.push_back(self);
    for (EFI_HANDLE victim : victims) EXPECT_EQ(core::MmiHandlerUnRegister(victim), EFI_SUCCESS);
    // Without this a later walk would try to unregister the same handles again and fail the
    // expectation above.
    victims.clear();
    return answer;
  }
  static EFI_STATUS EFIAPI Plain(EFI_HANDLE self, const VOID*, VOID*, UINTN*) {
    ran.push_back(self);
    return EFI_UNSUPPORTED;
  }
};

class MmiWalk : public MmiFixture {
 protected:
  void SetUp() override {
    MmiFixture::SetUp();
    Reentrant::victims.clear();
    Reentrant::ran.clear();
    Reentrant::answer = EFI_SUCCESS;
  }
  // Registers without storing an answer, unlike MmiFixture::Register, since the Reentrant handlers
  // don't look one up.
  static EFI_HANDLE Add(const EFI_GUID* type, EFI_MM_HANDLER_ENTRY_POINT handler) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(core::MmiHandlerRegister(handler, type, &handle), EFI_SUCCESS);
    return handle;
  }
};

// The sanitizer build poisons every pool block that is freed, so any read of the freed record or
// entry fails there.
TEST_F(MmiWalk, AHandlerThatUnregistersItselfLetsTheWalkGoOn) {
  EFI_HANDLE self = Add(nullptr, Reentrant::Unregisters);
  EFI_HANDLE next = Add(nullptr, Reentrant::Plain);
  Reentrant::victims = {self};

  // The first walk yields success from the handler that removed itself, although Plain answers
  // EFI_UNSUPPORTED after it. In the second walk only Plain is left, so its status is the result.
  EXPECT_EQ(core::MmiManage(nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Reentrant::ran, (std::vector<EFI_HANDLE>{self, next}));
  Reentrant::ran.clear();
  EXPECT_EQ(core::MmiManage(nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Reentrant::ran, (std::vector<EFI_HANDLE>{next}));
}

// The handler takes the last record of its type with it, so the entry is freed while MmiManage is
// still working on it. The status must survive that, and the second call finds no entry and runs
// nothing.
TEST_F(MmiWalk, TheOnlyHandlerOfATypeUnregisteringItselfFreesTheEntryAndKeepsItsStatus) {
  EFI_HANDLE self = Add(&kTypeA, Reentrant::Unregisters);
  Reentrant::victims = {self};
  Reentrant::answer = EFI_DEVICE_ERROR;

  EXPECT_EQ(core::MmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(core::MmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Reentrant::ran.size(), 1u);
}

// The next record is freed while the first handler runs, so a successor remembered before the call
// would be stale. The walk has to arrive at third directly.
TEST_F(MmiWalk, AHandlerThatUnregistersTheNextOneSkipsIt) {
  EFI_HANDLE first = Add(&kTypeA, Reentrant::Unregisters);
  EFI_HANDLE second = Add(&kTypeA, Reentrant::Plain);
  EFI_HANDLE third = Add(&kTypeA, Reentrant::Plain);
  Reentrant::victims = {second};
  Reentrant::answer = EFI_UNSUPPORTED;

  EXPECT_EQ(core::MmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Reentrant::ran, (std::vector<EFI_HANDLE>{first, third}));
}

TEST_F(MmiWalk, AHandlerThatEmptiesItsWholeListEndsTheWalk) {
  EFI_HANDLE first = Add(&kTypeA, Reentrant::Unregisters);
  EFI_HANDLE second = Add(&kTypeA, Reentrant::Plain);
  // The running handler removes its successor first and itself last, so the list is empty and its
  // entry freed when control returns to the walk. The status of the one handler that ran is still
  // the result.
  Reentrant::victims = {second, first};
  Reentrant::answer = EFI_UNSUPPORTED;

  EXPECT_EQ(core::MmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Reentrant::ran, (std::vector<EFI_HANDLE>{first}));
  EXPECT_EQ(core::MmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
}

// Allocation through the services table, failing from the N-th call on.
struct FailingPool {
  // The real functions have to be saved here before the table is changed, because both
  // replacements pass their calls on to them.
  static inline EFI_ALLOCATE_POOL real = nullptr;
  static inline EFI_FREE_POOL realFree = nullptr;
  static inline int callsBeforeFailure = 0;
  static inline int allocations = 0;
  static inline int frees = 0;
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    // The counter is compared before it is lowered. With 1, the first call sees 1 and passes, the
    // second sees 0 and fails, and later ones see negative values and fail as well. Refused calls
    // are not counted in allocations.
    if (callsBeforeFailure-- <= 0) return EFI_OUT_OF_RESOURCES;
    ++allocations;
    return real(type, size, buffer);
  }
  static EFI_STATUS EFIAPI Free(VOID* buffer) {
    ++frees;
    return realFree(buffer);
  }
};

TEST_F(MmiFixture, RegistrationWithoutMemoryLeavesNoEntryAndNoRecord) {
  FailingPool::real = core::gMmst.MmAllocatePool;
  FailingPool::realFree = core::gMmst.MmFreePool;
  core::gMmst.MmAllocatePool = FailingPool::Allocate;
  core::gMmst.MmFreePool = FailingPool::Free;
  // A marker that is no real handle, so that a failed registration which still writes its output
  // is noticed.
  EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(1);

  // With 0 the very first allocation fails, so there is nothing to give back and no free may
  // happen.
  FailingPool::callsBeforeFailure = 0;
  FailingPool::frees = 0;
  EXPECT_EQ(core::MmiHandlerRegister(Scripted, &kTypeA, &handle), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(FailingPool::frees, 0);

  FailingPool::callsBeforeFailure = 1;  // the handler record, but no entry
  EXPECT_EQ(core::MmiHandlerRegister(Scripted, &kTypeA, &handle), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(FailingPool::frees, 1) << "the handler record is given back";
  EXPECT_EQ(handle, reinterpret_cast<EFI_HANDLE>(1)) << "no handle is handed out";
  EXPECT_EQ(core::MmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_NOT_FOUND);

  // The fixture's tear-down and later tests use the same table, so the real functions go back
  // before the test ends.
  core::gMmst.MmAllocatePool = FailingPool::real;
  core::gMmst.MmFreePool = FailingPool::realFree;
}

TEST_F(MmiFixture, UnregisteringEveryHandlerGivesBackEveryRecord) {
  FailingPool::real = core::gMmst.MmAllocatePool;
  FailingPool::realFree = core::gMmst.MmFreePool;
  core::gMmst.MmAllocatePool = FailingPool::Allocate;
  core::gMmst.MmFreePool = FailingPool::Free;
  // Far more than the six allocations needed, so nothing is refused and the struct only counts.
  FailingPool::callsBeforeFailure = 1000;
  FailingPool::allocations = 0;
  FailingPool::frees = 0;

  // Two types, one of them with two handlers, and a root handler: four handler records and
  // two entries.
  const EFI_HANDLE handles[] = {Register(&kTypeA, EFI_SUCCESS), Register(&kTypeA, EFI_SUCCESS),
                                Register(&kTypeB, EFI_SUCCESS), Register(nullptr, EFI_SUCCESS)};
  EXPECT_EQ(FailingPool::allocations, 6);
  // The handles go in registration order: kTypeA keeps its entry after the first removal and loses
  // it with the second. The root handler has no entry of its own, so its removal frees just the
  // record.
  for (EFI_HANDLE handle : handles) EXPECT_EQ(core::MmiHandlerUnRegister(handle), EFI_SUCCESS);
  EXPECT_EQ(FailingPool::frees, FailingPool::allocations) << "a type's entry goes with its last handler";
  EXPECT_EQ(core::MmiManage(&kTypeA, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(core::MmiManage(&kTypeB, nullptr, nullptr, nullptr), EFI_NOT_FOUND);

  core::gMmst.MmAllocatePool = FailingPool::real;
  core::gMmst.MmFreePool = FailingPool::realFree;
}

}  // namespace

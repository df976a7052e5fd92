// Enumeration remembers its last answer and what it learnt about the stores, and lookups use the
// name table it keeps; the searches that remember nothing are the reference. Here both answer
// every step of long random workloads on
// the running service (creates, updates, appends, deletes in both stores, reclaims, the switch to
// runtime, the ready-to-boot reclaim), including enumerations that a write interrupts and positions that are no answer of
// the previous call, and they must never differ.
#include "var_service_fixture.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "variable/var_lookup.h"
#include "variable/var_service.h"

namespace vartest {
namespace {

constexpr EFI_GUID kOtherVendor = {0x0DDBA11, 0x5EED, 0x4A4A, {9, 8, 7, 6, 5, 4, 3, 2}};

struct Position {
  std::u16string Name;  // empty: from the start
  EFI_GUID Guid = {};
};

class EnumerationCrossCheck : public VarServiceTest {
 protected:
  // One step with both algorithms; the fast one's answer becomes *Next. False once the end is
  // reached (or the position is refused), after both agreed on it.
  bool Step(const Position& From, Position* Next) {
    const var::VAR_SERVICE_STATE& state = *var::CurrentVarState();
    var::VAR_STORE_SPAN stores[var::MAX_SEARCHED_STORES];
    UINTN count = var::SearchOrder(state, stores);
    std::u16string name = From.Name;  // c_str() gives the terminator
    UINT8* fast = nullptr;
    UINT8* searched = nullptr;
    EFI_STATUS fastStatus = var::EnumerateNext(state, name.c_str(), &From.Guid, stores, count, &fast);
    EFI_STATUS searchStatus = var::EnumerateNextBySearch(state, name.c_str(), &From.Guid, stores, count, &searched);
    ++steps_;
    EXPECT_EQ(fastStatus, searchStatus) << Where(From);
    EXPECT_EQ(fast, searched) << Where(From);
    if (fastStatus != EFI_SUCCESS || fastStatus != searchStatus || fast != searched) return false;
    bool auth = state.AuthFormat;
    const UINT8* stored = var::RecordName(fast, auth);
    Next->Name.assign(reinterpret_cast<const char16_t*>(stored), var::RecordNameSize(fast, auth) / 2 - 1);
    std::memcpy(&Next->Guid, var::RecordGuid(fast, auth), sizeof(EFI_GUID));
    return true;
  }

  // A whole enumeration from the start; the names it gave.
  std::vector<std::u16string> Enumerate() {
    std::vector<std::u16string> names;
    Position at;
    Position next;
    for (int guard = 0; guard < 1000 && Step(at, &next); ++guard) {
      names.push_back(next.Name);
      at = next;
    }
    return names;
  }

  // A lookup by the name table and by the walk must give the same position.
  void CheckLookup(const Position& Of) {
    const var::VAR_SERVICE_STATE& state = *var::CurrentVarState();
    std::u16string name = Of.Name;
    var::VAR_POSITION fast = {}, searched = {};
    EFI_STATUS fastStatus = var::LocateVariable(state, name.c_str(), &Of.Guid, &fast, var::RuntimeRule::Apply);
    EFI_STATUS searchStatus = var::LocateVariableBySearch(state, name.c_str(), &Of.Guid, &searched, var::RuntimeRule::Apply);
    ++lookups_;
    EXPECT_EQ(fastStatus, searchStatus) << "lookup " << Where(Of);
    EXPECT_EQ(fast.Record, searched.Record) << "lookup " << Where(Of);
    EXPECT_EQ(fast.Older, searched.Older) << "lookup " << Where(Of);
    if (fastStatus == EFI_SUCCESS) {
      EXPECT_EQ(fast.Start, searched.Start) << "lookup " << Where(Of);
      EXPECT_EQ(fast.End, searched.End) << "lookup " << Where(Of);
      EXPECT_EQ(fast.InVolatile, searched.InVolatile) << "lookup " << Where(Of);
    }
  }

  std::string Where(const Position& From) const {
    return "step " + std::to_string(steps_) + " from \"" + std::string(From.Name.begin(), From.Name.end()) + "\"";
  }

  long steps_ = 0;
  long lookups_ = 0;
};

std::string NameOf(int i) { return "Var" + std::to_string(i); }

TEST_F(EnumerationCrossCheck, BothAlgorithmsAgreeOnEveryStepOfLongRandomWorkloads) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Reboot();
    std::mt19937 random(seed);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    constexpr int kNames = 40;
    // A paused enumeration that writes interrupt; it continues from where it stood.
    Position paused;
    bool runtime = false;
    for (int step = 0; step < 3000; ++step) {
      const int i = pick(kNames);
      const bool nv = i % 3 != 0;
      // Some variables are boot-service only: at runtime they and their positions hide.
      const uint32_t attributes = (nv ? NV_BS_RT : BS_RT) & ~(i % 5 == 0 ? EFI_VARIABLE_RUNTIME_ACCESS : 0u);
      const EFI_GUID guid = i % 7 == 0 ? kOtherVendor : kVendor;
      switch (pick(6)) {
        case 0:
        case 1:
          // Values big enough that the NV store fills and reclaims now and then.
          (void)Set(NameOf(i), attributes, Bytes(1 + pick(runtime ? 16 : 400), static_cast<uint8_t>(step)), guid);
          break;
        case 2:
          (void)Set(NameOf(i), attributes | APPEND, Bytes(1 + pick(32), 0xA5), guid);
          break;
        case 3:
          (void)Set(NameOf(i), attributes, {}, guid);
          break;
        case 4: {
          // The paused enumeration goes on for a few steps; at the end it starts again.
          Position next;
          for (int k = pick(4); k >= 0; --k) {
            if (!Step(paused, &next)) {
              paused = {};
              break;
            }
            paused = next;
          }
          break;
        }
        case 5: {
          // A position that is no answer of the previous call: a variable that may or may not
          // exist, perhaps under the other GUID.
          Position from{platform::ToName(NameOf(pick(kNames))), pick(2) == 0 ? kVendor : kOtherVendor};
          Position next;
          (void)Step(from, &next);
          break;
        }
      }
      if (step % 10 == 0) Enumerate();
      // Lookups of a variable that may exist, under either GUID, and of the one just written.
      CheckLookup({platform::ToName(NameOf(pick(kNames))), pick(2) == 0 ? kVendor : kOtherVendor});
      CheckLookup({platform::ToName(NameOf(i)), guid});
      if (step == 2300) {
        // The ready-to-boot reclaim compacts a crowded NV store under the paused enumeration.
        ASSERT_EQ(Client().ReadyToBoot(), EFI_SUCCESS);
        Position next;
        if (Step(paused, &next)) paused = next;
      }
      if (!runtime && step == 2400) {
        ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);
        runtime = true;
      }
      if (HasFailure()) return;
    }
    // The last enumeration lists what the normal world's own enumeration lists.
    std::vector<std::u16string> names = Enumerate();
    std::vector<platform::VarName> listed;
    ASSERT_EQ(platform::ListVariables(Client(), &listed), EFI_SUCCESS);
    ASSERT_EQ(names.size(), listed.size());
    for (size_t k = 0; k < names.size(); ++k) EXPECT_EQ(names[k], listed[k].Name);
  }
  EXPECT_GT(steps_, 30000) << "the workloads exercise enumeration enough";
  EXPECT_GT(lookups_, 15000);
}

}  // namespace
}  // namespace vartest

namespace vartest {
namespace {

// An update whose last step, retiring the old record, is refused leaves it marked as being
// replaced beside its live successor. Enumeration learnt before the write that every name was
// unique; it must learn again, and list the variable once.
TEST_F(EnumerationCrossCheck, ARefusedRetirementLeavesEachNameListedOnce) {
  ASSERT_EQ(Set("A", NV_BS_RT, Text("a1")), EFI_SUCCESS);
  ASSERT_EQ(Set("B", NV_BS_RT, Text("b1")), EFI_SUCCESS);
  const ftwtest::Storage before = store_;
  const long start = Volume().Requests();
  ASSERT_EQ(Set("A", NV_BS_RT, Text("a2")), EFI_SUCCESS);
  const long requests = Volume().Requests() - start;
  store_ = before;
  Reboot();
  ASSERT_GE(Enumerate().size(), 2u) << "a first enumeration over the store as it is";
  Volume().RefuseRequests(requests - 1, 1);
  Set("A", NV_BS_RT, Text("a2"));
  std::vector<StoredRecord> records = NvRecords();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].State, 0x3E) << "the old record is left being replaced";
  EXPECT_EQ(Get("A"), Text("a2"));
  const std::vector<std::u16string> names = Enumerate();
  EXPECT_EQ(std::count(names.begin(), names.end(), u"A"), 1) << "listed once";
  EXPECT_EQ(std::count(names.begin(), names.end(), u"B"), 1);
  const std::vector<platform::VarName> listed = TestVariables();
  EXPECT_EQ(listed.size(), 2u) << "the client's enumeration too";
}

}  // namespace
}  // namespace vartest

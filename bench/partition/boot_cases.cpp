/*
 * Prepares the store images for measuring partition start-up, from blank to full. StoreWith
 * populates a running partition, optionally tops it up with FillStore, and returns the contents
 * left after it stops.
 */
#include "boot_cases.h"

#include <stdexcept>

#include "scenarios.h"

namespace bench {

namespace {

// Header, a five-unit name with its terminator, 4 data bytes, aligned.
constexpr uint64_t kSmallRecord = 76;

// filled is written only when fill is set, and must not be null then.
Bytes StoreWith(int variables, bool fill, int* filled) {
  ScenarioState state;
  if (!StartPopulated(state, Road::EndToEnd, variables)) throw std::runtime_error("cannot populate a boot store");
  if (fill) {
    *filled = FillStore(*state.Api);
    if (*filled < 0) throw std::runtime_error("cannot fill a boot store");
  }
  return state.StoppedContents();
}

}  // namespace

// Adds small variables until the reported space is below one record, and returns how many it added
// or -1 on failure. The space is queried again before each write.
int FillStore(VarApi& api) {
  for (int added = 0;; ++added) {
    platform::VarQueryInfo info;
    if (api.Query(NV_BS_RT, &info) != EFI_SUCCESS) return -1;
    if (info.RemainingVariableStorageSize < kSmallRecord) return added;
    if (api.Set(NumberedName("F", added), kBenchVendor, NV_BS_RT, Bytes(4, 0xF0)) != EFI_SUCCESS) return -1;
  }
}

std::vector<BootCase> MakeBootCases() {
  std::vector<BootCase> cases;
  cases.push_back({"blank", "first start over a blank RPMB store (formats it)", 0, {}});
  cases.push_back({"empty", "start over an empty store", 0, StoreWith(0, false, nullptr)});
  for (int n : {10, 50, 100, 200}) {
    cases.push_back({"vars_" + std::to_string(n), "start over " + std::to_string(n) + " variables", n,
                     StoreWith(n, false, nullptr)});
  }
  int filled = 0;
  // If 30 more variables fit after the first 200, the case reports 230.
  Bytes full = StoreWith(200, true, &filled);
  cases.push_back({"full", "start over a full store (" + std::to_string(200 + filled) + " variables)", 200 + filled,
                   std::move(full)});
  return cases;
}

}  // namespace bench

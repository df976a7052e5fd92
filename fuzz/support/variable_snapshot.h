// Every variable a running VarService reports, read through its own lookup: the enumeration
// must end, and every name it reports must be found by GetVariable with the attributes and data
// it holds. Runtime visibility is set aside while reading, so boot-service-only variables count.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "variable/get_variable.h"
#include "variable/var_service.h"

namespace fuzzsupport {

struct StoredVariable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<uint8_t> Data;

  bool operator==(const StoredVariable& other) const {
    return Name == other.Name && std::memcmp(&Guid, &other.Guid, sizeof(Guid)) == 0 &&
           Attributes == other.Attributes && Data == other.Data;
  }
};

inline std::vector<StoredVariable> Snapshot(var::VAR_SERVICE_STATE& state) {
  const BOOLEAN atRuntime = state.AtRuntime;
  state.AtRuntime = FALSE;
  std::vector<StoredVariable> all;
  std::vector<CHAR16> name(2048, 0);
  EFI_GUID guid = {};
  // Each step reports a later record of one of the two stores, and a record takes 32 bytes at least.
  const UINTN limit = (NV_STORE_REGION_SIZE + VOLATILE_STORE_SIZE) / 32 + 2;
  for (UINTN steps = 0;; ++steps) {
    if (steps > limit) std::abort();
    UINTN nameSize = name.size() * sizeof(CHAR16);
    if (var::GetNextVariableName(state, &nameSize, name.data(), &guid) != EFI_SUCCESS) break;
    StoredVariable v;
    v.Name.assign(reinterpret_cast<const char16_t*>(name.data()));
    v.Guid = guid;
    std::vector<uint8_t> data(0x10000);
    UINTN dataSize = data.size();
    if (var::GetVariable(state, name.data(), &guid, &v.Attributes, &dataSize, data.data()) != EFI_SUCCESS) std::abort();
    v.Data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(dataSize));
    all.push_back(std::move(v));
  }
  state.AtRuntime = atRuntime;
  return all;
}

}  // namespace fuzzsupport

// Fuzzes the store walk and every lookup over an NV copy taken from the input: the first 16 KiB
// are the region (FV header and store), the store sits at the header's HeaderLength whatever it
// says, and the volatile store holds one variable. Checks, beyond the sanitizers, that the
// enumeration ends, that every name it reports is found by GetVariable, and that the accounting
// never reports more room than the store has.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/le.h"
#include "guids.h"
#include "variable/get_variable.h"
#include "variable/storage_info.h"
#include "variable/var_lookup.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr EFI_GUID kVendor = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

void FormatVolatileStore(UINT8* store, bool auth) {
  EFI_GUID signature = auth ? AUTH_VAR_STORE_FORMAT_GUID : VAR_STORE_FORMAT_GUID;
  std::memcpy(store, &signature, 16);
  common::WriteLe32(store + 16, VOLATILE_STORE_SIZE);
  store[20] = VAR_STORE_FORMATTED;
  store[21] = VAR_STORE_HEALTHY;
  std::memset(store + 22, 0, 6);
  UINT8* record = var::StoreFirstRecord(store);
  UINTN header = var::RecordHeaderSize(auth);
  std::memset(record, 0, header);
  common::WriteLe16(record, VAR_RECORD_MAGIC);
  record[2] = STATE_LIVE;
  common::WriteLe32(record + 4, 0x6);
  common::WriteLe32(record + (auth ? 36 : 8), 4);
  common::WriteLe32(record + (auth ? 40 : 12), 1);
  std::memcpy(record + (auth ? 44 : 16), &kVendor, 16);
  const UINT8 nameAndData[] = {'V', 0, 0, 0, 0x42};
  std::memcpy(record + header, nameAndData, sizeof(nameAndData));
}

void Exercise(var::VAR_SERVICE_STATE& state) {
  // Enumeration: every reported record is a fresh, later one, so it ends within the records the
  // two stores can hold.
  CHAR16 name[4096 / sizeof(CHAR16)] = {0};
  EFI_GUID guid = {};
  UINTN limit = (NV_STORE_REGION_SIZE + VOLATILE_STORE_SIZE) / 32 + 2;
  UINTN steps = 0;
  for (;; ++steps) {
    Check(steps <= limit);
    UINTN size = sizeof(name);
    EFI_STATUS status = var::GetNextVariableName(state, &size, name, &guid);
    if (status != EFI_SUCCESS) {
      Check(status == EFI_NOT_FOUND || status == EFI_BUFFER_TOO_SMALL);
      break;
    }
    Check(size >= 4 && size % 2 == 0 && name[size / 2 - 1] == 0);
    UINT8 data[16];
    UINTN dataSize = sizeof(data);
    UINT32 attributes = 0;
    status = var::GetVariable(state, name, &guid, &attributes, &dataSize, data);
    Check(status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL);
  }

  for (UINT32 attributes : {0x7u, 0x6u, 0x27u, 0xFu}) {
    UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
    if (var::QueryVariableInfo(state, attributes, &maxStorage, &remaining, &maxVariable) == EFI_SUCCESS) {
      Check(remaining <= maxStorage);
      Check(maxVariable <= MAX_HARDWARE_ERROR_VARIABLE_SIZE);
    }
  }
  EFI_GUID vendor = kVendor;
  CHAR16 planned[] = u"V";
  var::VAR_SPACE_ENTRY entry = {&vendor, planned, 8};
  var::VAR_SPACE_ENTRY* entries[] = {&entry, nullptr};
  (void)var::HasSpaceFor(state, 0x7, entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly sized blocks, so that a read past either store trips the address sanitizer.
  UINT8* nvCopy = static_cast<UINT8*>(std::malloc(NV_STORE_REGION_SIZE));
  UINT8* volatileBlock = static_cast<UINT8*>(std::malloc(VOLATILE_STORE_SIZE));
  std::memset(nvCopy, 0xFF, NV_STORE_REGION_SIZE);
  std::memcpy(nvCopy, data, size < NV_STORE_REGION_SIZE ? size : NV_STORE_REGION_SIZE);
  std::memset(volatileBlock, 0xFF, VOLATILE_STORE_SIZE);

  var::VAR_SERVICE_STATE state = {};
  state.NvCopy = nvCopy;
  state.NvCopyStore = nvCopy + common::ReadLe16(nvCopy + 0x30);
  state.NvBase = state.NvCopyStore;
  state.VolatileStore = volatileBlock;
  var::VAR_STORE_SPAN nv = var::NvCopySpan(state);
  state.AuthFormat = nv.Store != nullptr && common::ReadLe32(nv.Store) == AUTH_VAR_STORE_FORMAT_GUID.Data1;
  state.AuthSupport = state.AuthFormat;
  FormatVolatileStore(volatileBlock, state.AuthFormat);
  state.CommonSpace = NV_STORE_REGION_SIZE - 0x48 - var::STORE_HEADER_SIZE;
  state.MaxVariableSize = MAX_VARIABLE_SIZE;
  state.MaxAuthVariableSize = MAX_AUTH_VARIABLE_SIZE;
  state.MaxVolatileVariableSize = MAX_VOLATILE_VARIABLE_SIZE;

  Exercise(state);
  state.AtRuntime = TRUE;
  Exercise(state);

  std::free(volatileBlock);
  std::free(nvCopy);
  return 0;
}

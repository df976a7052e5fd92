// libFuzzer target for authenticated writes: random EFI_VARIABLE_AUTHENTICATION_2 requests and
// signature lists handed to the layer exactly as SetVariable hands them over, against a store that
// already holds a random value for the target variable. The layer is started afresh for every
// input over an in-memory store whose every value, and the request itself, is an exact-size heap
// copy, so any read outside them is an AddressSanitizer error; every pool block comes from the C
// heap, so a block the layer forgets is a leak report.
//
// Input: byte 0 flags (bit 0 presence, bit 1 PK enrolled before the start, bit 2 custom mode,
// bit 3 runtime), byte 1 the target variable, bytes 2-5 the attributes, bytes 6-7 the length of
// the stored value that follows, then the request.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "authvar/crypto_pool.h"
#include "authvar/user_presence.h"
#include "guids.h"
#include "mm_system_table.h"
#include "mm_variable_protocol.h"
#include "varcheck/var_check.h"
#include "variable/auth_bridge.h"

namespace {

// The pool: every live block is known, so that the records the layer keeps for the partition's
// life can be told apart from blocks a request forgot, and released before the next input.
std::set<void*> gLiveBlocks;

EFI_STATUS EFIAPI HeapAllocate(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  gLiveBlocks.insert(*Buffer);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HeapFree(VOID* Buffer) {
  if (gLiveBlocks.erase(Buffer) == 0) abort();  // not a block of this pool
  std::free(Buffer);
  return EFI_SUCCESS;
}

void ReleasePool() {
  for (void* block : gLiveBlocks) std::free(block);
  gLiveBlocks.clear();
}

// Values live in exact-size heap blocks so that reads past them are caught.
struct StoredVariable {
  UINT32 attributes = 0;
  uint8_t* data = nullptr;
  size_t size = 0;
  EFI_TIME time{};
};
using Key = std::pair<std::u16string, std::string>;
std::map<Key, StoredVariable> gStore;
std::vector<uint8_t> gScratch(10240);
bool gRuntime = false;
bool gPresent = false;

Key KeyOf(const CHAR16* name, const EFI_GUID* guid) {
  return {std::u16string(name), std::string(reinterpret_cast<const char*>(guid), sizeof(EFI_GUID))};
}

void Put(const Key& key, UINT32 attributes, const uint8_t* data, size_t size, const EFI_TIME* time) {
  StoredVariable& v = gStore[key];
  std::free(v.data);
  v.attributes = attributes;
  v.data = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size > 0) std::memcpy(v.data, data, size);
  v.size = size;
  if (time != nullptr) v.time = *time;
}

void Clear() {
  for (auto& entry : gStore) std::free(entry.second.data);
  gStore.clear();
}

EFI_STATUS EFIAPI Find(CHAR16* name, EFI_GUID* guid, AUTH_VAR_INFO* info) {
  auto found = gStore.find(KeyOf(name, guid));
  if (found == gStore.end()) {
    *info = {};
    return EFI_NOT_FOUND;
  }
  info->Attributes = found->second.attributes;
  info->DataSize = found->second.size;
  info->Data = found->second.data;
  info->TimeStamp = &found->second.time;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Update(AUTH_VAR_INFO* info) {
  if (info->DataSize > 0x2800) return EFI_INVALID_PARAMETER;  // the store's record limit
  std::vector<uint8_t> data(static_cast<const uint8_t*>(info->Data),
                            static_cast<const uint8_t*>(info->Data) + (info->Data ? info->DataSize : 0));
  std::fill(gScratch.begin(), gScratch.end(), 0xFF);  // every write reuses the scratch area
  Key key = KeyOf(info->Name, info->VendorGuid);
  auto found = gStore.find(key);
  if ((info->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
    if (found == gStore.end() && data.empty()) return EFI_SUCCESS;
    std::vector<uint8_t> merged;
    if (found != gStore.end()) merged.assign(found->second.data, found->second.data + found->second.size);
    merged.insert(merged.end(), data.begin(), data.end());
    Put(key, info->Attributes & ~EFI_VARIABLE_APPEND_WRITE, merged.data(), merged.size(), nullptr);
  } else if (data.empty()) {
    if (found == gStore.end()) return EFI_NOT_FOUND;
    std::free(found->second.data);
    gStore.erase(found);
  } else {
    Put(key, info->Attributes, data.data(), data.size(), info->TimeStamp);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetScratch(UINTN* size, VOID** buffer) {
  if (*size > gScratch.size()) {
    *size = gScratch.size();
    return EFI_UNSUPPORTED;
  }
  *buffer = gScratch.data();
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI IsRuntime() { return gRuntime ? TRUE : FALSE; }
BOOLEAN Presence() { return gPresent ? TRUE : FALSE; }

struct Target {
  const char16_t* name;
  const EFI_GUID* guid;
};
const Target kTargets[] = {
    {u"PK", &EFI_GLOBAL_VARIABLE},
    {u"KEK", &EFI_GLOBAL_VARIABLE},
    {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"Private", &EFI_GLOBAL_VARIABLE},
    {u"SecureBootEnable", &SECURE_BOOT_ENABLE_GUID},
    {u"CustomMode", &CUSTOM_MODE_GUID},
    {u"certdb", &CERT_DB_GUID},
};

EFI_MM_SYSTEM_TABLE gMmst;
AUTH_STORE_SERVICES gServices;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  gMmst.Hdr.Revision = MM_SYSTEM_TABLE_REVISION;
  gMmst.MmAllocatePool = HeapAllocate;
  gMmst.MmFreePool = HeapFree;
  gServices = {AUTH_STORE_SERVICES_VERSION, sizeof(AUTH_STORE_SERVICES), 10180, Find, nullptr, Update, GetScratch,
               nullptr, IsRuntime};
  uint8_t flags = data[0];
  const Target& target = kTargets[data[1] % (sizeof(kTargets) / sizeof(kTargets[0]))];
  UINT32 attributes;
  std::memcpy(&attributes, data + 2, 4);
  size_t storedSize = data[6] | (data[7] << 8);
  data += 8;
  size -= 8;
  if (storedSize > size) storedSize = size;

  Clear();
  gPresent = (flags & 1) != 0;
  gRuntime = false;
  var::SetUserPresenceQuery(Presence);
  if (EFI_ERROR(var::InitializeVariableChecks(&gMmst))) return 0;
  // A PK of any content puts the start-up in user mode.
  if ((flags & 2) != 0) Put(KeyOf(u"PK", &EFI_GLOBAL_VARIABLE), 0x27, data, storedSize, nullptr);
  if (var::StartAuthVariables(&gMmst, &gServices, true) != EFI_SUCCESS) abort();
  if ((flags & 4) != 0) {
    uint8_t one = 1;
    Put(KeyOf(u"CustomMode", &CUSTOM_MODE_GUID), 0x03, &one, 1, nullptr);
  }
  gRuntime = (flags & 8) != 0;
  if (storedSize > 0) {
    EFI_TIME stamp{};
    stamp.Year = 2030;
    Put(KeyOf(reinterpret_cast<const CHAR16*>(target.name), target.guid), attributes & 0x3F, data, storedSize,
        &stamp);
  }
  data += storedSize;
  size -= storedSize;

  // SetVariable's own rules come first: reserved bits, both authentication kinds, the descriptor's
  // length bounds, and an attribute change of an existing variable.
  bool refused = attributes >= 0x80 || (attributes & 0x30) == 0x30;
  if ((attributes & 0x20) != 0) {
    uint32_t dwLength = 0;
    if (size >= 40) std::memcpy(&dwLength, data + 16, 4);
    refused = refused || size < 40 || dwLength < 24 || dwLength > size - 16;
  }
  refused = refused || ((attributes & 0x10) != 0 && size != 560);
  std::u16string name(target.name);
  EFI_GUID guid = *target.guid;
  AUTH_VAR_INFO existing{};
  refused = refused || (!EFI_ERROR(Find(name.data(), &guid, &existing)) && attributes != 0 &&
                        (attributes & ~EFI_VARIABLE_APPEND_WRITE) != existing.Attributes);
  if (refused) {
    Clear();
    var::ResetCryptoLayer(nullptr);
    ReleasePool();
    return 0;
  }
  uint8_t* request = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size > 0) std::memcpy(request, data, size);
  std::set<void*> kept = gLiveBlocks;
  (void)var::ProcessAuthenticatedWrite(name.data(), &guid, size > 0 ? request : nullptr, size, attributes);
  std::free(request);
  // A request releases every block it took.
  if (gLiveBlocks != kept) abort();
  Clear();
  var::ResetCryptoLayer(nullptr);
  ReleasePool();
  return 0;
}

// The normal world's side of the variable MM protocol: encodes the fourteen requests as the
// runtime variable driver of the UEFI firmware would, sends them through a transport, and
// decodes the answers. Tests, spvar and the benchmarks speak to the partition through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "efi_guid.h"
#include "efi_status.h"

namespace platform {

// Function codes of the variable MM protocol.
enum class VarFunction : uint64_t {
  GetVariable = 1,
  GetNextVariableName = 2,
  SetVariable = 3,
  QueryVariableInfo = 4,
  ReadyToBoot = 5,
  ExitBootServices = 6,
  GetStatistics = 7,
  LockVariable = 8,
  SetProperty = 9,
  GetProperty = 10,
  GetPayloadSize = 11,
  InitRuntimeCache = 12,
  SyncRuntimeCache = 13,
  GetRuntimeCacheInfo = 14,
};

// Sends one communication message under Guid whose body is Body, and replaces Body with the body
// that came back. Returns false when the message could not be delivered at all.
using CommunicateFn = std::function<bool(const EFI_GUID& Guid, std::vector<uint8_t>& Body)>;

// ReturnStatus that the client puts into every request: a handler that gives no answer leaves
// it there, so the client can tell "no answer" from every real status.
inline constexpr EFI_STATUS kNoAnswer = 0xFFFFFFFFFFFFFFFFULL;

struct VarProperty {
  uint16_t Revision = 1;
  uint16_t Property = 0;
  uint32_t Attributes = 0;
  uint64_t MinSize = 0;
  uint64_t MaxSize = 0;
};

struct VarQueryInfo {
  uint64_t MaximumVariableStorageSize = 0;
  uint64_t RemainingVariableStorageSize = 0;
  uint64_t MaximumVariableSize = 0;
};

struct VarCacheInfo {
  uint64_t HobStoreSize = 0;
  uint64_t NvStoreSize = 0;
  uint64_t VolatileStoreSize = 0;
  uint8_t AuthFormat = 0;
};

struct VarCacheContext {
  uint64_t ReadLock = 0;
  uint64_t PendingUpdate = 0;
  uint64_t HobFlushComplete = 0;
  uint64_t HobCache = 0;
  uint64_t NvCache = 0;
  uint64_t VolatileCache = 0;
};

// UTF-16 names as they travel: with a terminating null unit.
std::u16string ToName(std::string_view utf8);
std::string FromName(const std::u16string& name);

class VarClient {
 public:
  explicit VarClient(CommunicateFn communicate) : communicate_(std::move(communicate)) {}

  // GetVariable with a data buffer of BufferSize bytes. On EFI_BUFFER_TOO_SMALL, *DataSize holds
  // the size needed; on success Data holds the value.
  EFI_STATUS GetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes,
                         std::vector<uint8_t>* Data, uint64_t BufferSize, uint64_t* DataSize = nullptr);
  // GetVariable that retries once with the size the service asks for.
  EFI_STATUS GetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes,
                         std::vector<uint8_t>* Data);
  EFI_STATUS SetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                         const std::vector<uint8_t>& Data);
  // Name/Guid in: the previous variable (empty name for the first); out: the next one. The name
  // buffer offered is NameBufferSize bytes (default: a full payload's worth).
  EFI_STATUS GetNextVariableName(std::u16string* Name, EFI_GUID* Guid, uint64_t NameBufferSize = 0,
                                 uint64_t* NameSize = nullptr);
  EFI_STATUS QueryVariableInfo(uint32_t Attributes, VarQueryInfo* Info);
  EFI_STATUS ReadyToBoot();
  EFI_STATUS ExitBootServices();
  EFI_STATUS GetStatistics();
  EFI_STATUS LockVariable(const std::u16string& Name, const EFI_GUID& Guid);
  EFI_STATUS SetProperty(const std::u16string& Name, const EFI_GUID& Guid, const VarProperty& Property);
  EFI_STATUS GetProperty(const std::u16string& Name, const EFI_GUID& Guid, VarProperty* Property);
  EFI_STATUS GetPayloadSize(uint64_t* PayloadSize);
  EFI_STATUS InitRuntimeCache(const VarCacheContext& Context);
  EFI_STATUS SyncRuntimeCache();
  EFI_STATUS GetRuntimeCacheInfo(VarCacheInfo* Info);

  // Sends Function with a raw payload and returns the ReturnStatus (kNoAnswer when the handler
  // did not answer, or the message could not be delivered); Payload is replaced by what came back.
  EFI_STATUS Raw(uint64_t Function, std::vector<uint8_t>* Payload);

 private:
  EFI_STATUS Send(VarFunction Function, std::vector<uint8_t>* Payload) {
    return Raw(static_cast<uint64_t>(Function), Payload);
  }
  CommunicateFn communicate_;
};

// Every variable, in the order GetNextVariableName gives them.
struct VarName {
  std::u16string Name;
  EFI_GUID Guid;
};
EFI_STATUS ListVariables(VarClient& Client, std::vector<VarName>* Names);

}  // namespace platform

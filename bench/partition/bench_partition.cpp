#include "bench_partition.h"

#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "communicate.h"
#include "core/request_loop.h"
#include "cpu/partition_cpu.h"
#include "ftw/safe_write.h"
#include "guids.h"
#include "mm_communicate.h"
#include "rpmbflash/rpmb_flash.h"
#include "svc.h"
#include "variable/var_service.h"

namespace bench {

namespace {

constexpr uint64_t kHeaderBytes = offsetof(EFI_MM_COMMUNICATE_HEADER, Data);
// The direct road's buffer: big enough for every value the benchmarks read back.
constexpr uint64_t kDataBuffer = 4096;

class ClientApi : public VarApi {
 public:
  explicit ClientApi(platform::CommunicateFn transport) : client_(std::move(transport)) {}
  // As the client reads a variable for everyone: a 256-byte buffer first (the benchmarks' values
  // fit, so it is one request), the size the partition asks for when it does not.
  EFI_STATUS Get(const std::u16string& name, const EFI_GUID& guid, Bytes* data) override {
    uint32_t attributes = 0;
    return client_.GetVariable(name, guid, &attributes, data);
  }
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, const Bytes& data) override {
    return client_.SetVariable(name, guid, attributes, data);
  }
  EFI_STATUS Next(std::u16string* name, EFI_GUID* guid) override { return client_.GetNextVariableName(name, guid); }
  EFI_STATUS Query(uint32_t attributes, platform::VarQueryInfo* info) override {
    return client_.QueryVariableInfo(attributes, info);
  }

 private:
  platform::VarClient client_;
};

// The operations as another MM driver calls them, through the installed protocol.
class DirectApi : public VarApi {
 public:
  DirectApi(EFI_MM_SYSTEM_TABLE* mmst, EntryMeter& meter) : meter_(meter) {
    VOID* interface = nullptr;
    // When the protocol is not found, protocol_ stays null and the operations answer EFI_NOT_READY
    // instead of calling through it.
    if (mmst->MmLocateProtocol(&MM_VARIABLE_PROTOCOL_GUID, nullptr, &interface) == EFI_SUCCESS) {
      protocol_ = static_cast<MM_VARIABLE_PROTOCOL*>(interface);
    }
  }
  EFI_STATUS Get(const std::u16string& name, const EFI_GUID& guid, Bytes* data) override {
    if (protocol_ == nullptr || !PutName(name)) return EFI_NOT_READY;
    // The protocol takes a pointer to non-const, so it gets a copy of the caller's GUID.
    EFI_GUID g = guid;
    uint32_t attributes = 0;
    UINTN size = sizeof(data_);
    meter_.Enter();
    EFI_STATUS status = protocol_->GetVariable(name_, &g, &attributes, &size, data_);
    meter_.Leave();
    // Copied after Leave, so the harness's own allocation is not measured. A failed read leaves
    // data empty, whatever size the call reported.
    data->assign(data_, data_ + (status == EFI_SUCCESS ? size : 0));
    return status;
  }
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, const Bytes& data) override {
    if (protocol_ == nullptr || !PutName(name)) return EFI_NOT_READY;
    EFI_GUID g = guid;
    meter_.Enter();
    EFI_STATUS status = protocol_->SetVariable(name_, &g, attributes, data.size(), const_cast<uint8_t*>(data.data()));
    meter_.Leave();
    return status;
  }
  EFI_STATUS Next(std::u16string* name, EFI_GUID* guid) override {
    if (protocol_ == nullptr || !PutName(*name)) return EFI_NOT_READY;
    // The size is in bytes and covers the whole buffer, 1024 for 512 units. name_ carries the
    // previous name in and the next one out, which is why PutName runs first.
    UINTN size = sizeof(name_);
    meter_.Enter();
    EFI_STATUS status = protocol_->GetNextVariableName(&size, name_, guid);
    meter_.Leave();
    if (status == EFI_SUCCESS) *name = std::u16string(name_);
    return status;
  }
  EFI_STATUS Query(uint32_t attributes, platform::VarQueryInfo* info) override {
    if (protocol_ == nullptr) return EFI_NOT_READY;
    meter_.Enter();
    EFI_STATUS status = protocol_->QueryVariableInfo(attributes, &info->MaximumVariableStorageSize,
                                                     &info->RemainingVariableStorageSize, &info->MaximumVariableSize);
    meter_.Leave();
    return status;
  }

 private:
  bool PutName(const std::u16string& name) {
    // One unit is kept for the terminator, so the longest name has 511 units. The copy includes
    // it: a name of 4 units takes 2 * 5 = 10 bytes.
    if (name.size() >= sizeof(name_) / sizeof(name_[0])) return false;
    std::memcpy(name_, name.c_str(), 2 * (name.size() + 1));
    return true;
  }

  MM_VARIABLE_PROTOCOL* protocol_ = nullptr;
  EntryMeter& meter_;
  // Kept between calls, so the harness neither allocates nor clears buffers per request.
  CHAR16 name_[512] = {};
  uint8_t data_[kDataBuffer] = {};
};

// The message in the non-secure buffer handed to PartitionCpu's event entry, as the request loop
// hands it over once the partition manager has delivered the request.
platform::CommunicateFn EventEntryTransport(platform::TestPartition& partition, EntryMeter& meter) {
  // The partition and the meter are captured by reference, so both must outlive the returned
  // function.
  return [&partition, &meter](const EFI_GUID& guid, Bytes& body) {
    const uint64_t window = partition.BootInfo().NsBufferSize;
    MM_EVENT_ENTRY entry = *core::EventEntrySlot();
    // The entry is read from its slot at each request and is null until a driver has registered
    // one. Testing window against the header first keeps the subtraction from wrapping; with a
    // window of 4096 and a header of 24, a body may have 4072 bytes.
    if (entry == nullptr || window < kHeaderBytes || window - kHeaderBytes < body.size()) return false;
    uint8_t* header = partition.NsBuffer();
    const uint64_t length = body.size();
    std::memcpy(header, &guid, sizeof(guid));
    // MessageLength counts the body alone, without the header.
    std::memcpy(header + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), &length, sizeof(length));
    std::memcpy(header + kHeaderBytes, body.data(), body.size());
    meter.Enter();
    const EFI_STATUS status = entry(MM_COMMUNICATE_ID, 0, reinterpret_cast<uint64_t>(header));
    meter.Leave();
    if (status != EFI_SUCCESS) return false;
    uint64_t returned = 0;
    std::memcpy(&returned, header + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), sizeof(returned));
    // The reply's length comes from the shared buffer, so it is bounded before it is used to copy
    // out of that buffer.
    if (returned > window - kHeaderBytes) return false;
    body.assign(header + kHeaderBytes, header + kHeaderBytes + returned);
    return true;
  };
}

// Taken from the steady clock, so a change of the system time cannot distort an interval.
uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Collection is on between the two clock reads, so the instructions counted are the entry's
// alone and not those of the clock.
void EntryMeter::Enter() {
  if (Suspended) return;
  startNs_ = NowNs();
  if (CountInstructions) CALLGRIND_TOGGLE_COLLECT;
}

void EntryMeter::Leave() {
  if (Suspended) return;
  if (CountInstructions) CALLGRIND_TOGGLE_COLLECT;
  Seconds += static_cast<double>(NowNs() - startNs_) * 1e-9;
  ++Calls;
}

std::unique_ptr<VarApi> MakeClientApi(platform::CommunicateFn transport) {
  return std::make_unique<ClientApi>(std::move(transport));
}

const Bytes& BuiltVolume() {
  // Read from disk at the first call and kept for the life of the process, so a volume built later
  // is not noticed.
  static const Bytes volume = platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "x86_64");
  return volume;
}

RealPartition::RealPartition(const Bytes& contents) {
  // Without a volume booted_ stays null. Start then returns false, and Storage must not be called.
  if (BuiltVolume().empty()) return;
  booted_ = std::make_unique<platform::BootedPartition>(BuiltVolume());
  if (!contents.empty()) booted_->store().SetContents(0, contents);
}

RealPartition::~RealPartition() = default;

bool RealPartition::Start() {
  // Boot yields an optional: no value and a nonzero response both count as failure.
  if (!booted_ || booted_->Boot() != std::optional<int64_t>(0)) return false;
  api_ = MakeClientApi(booted_->Transport());
  return true;
}

platform::RpmbService& RealPartition::Storage() { return booted_->store(); }

platform::CommunicateFn RealPartition::Transport() { return booted_->Transport(); }

bool RunBootPhases(const platform::CommunicateFn& transport) {
  auto signal = [&transport](const EFI_GUID& guid) {
    // The phase messages carry no body that anyone reads; one byte keeps the message non-empty.
    Bytes body(1, 0);
    return transport(guid, body);
  };
  platform::VarClient client(transport);
  return signal(EFI_END_OF_DXE_EVENT_GROUP_GUID) && signal(EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID) &&
         signal(EFI_EVENT_GROUP_READY_TO_BOOT) && client.ReadyToBoot() == EFI_SUCCESS &&
         signal(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES) && client.ExitBootServices() == EFI_SUCCESS;
}

const char* RoadName(Road road) {
  switch (road) {
    case Road::Emulator:
      return "real partition.fv in the emulator";
    case Road::EndToEnd:
      return "end to end";
    case Road::InsidePartition:
      return "inside the partition";
    case Road::Direct:
      return "direct call";
  }
  return "?";
}

BenchPartition::BenchPartition() : storage_(std::make_unique<platform::RpmbService>()) { Init(); }

BenchPartition::BenchPartition(const Bytes& contents) : storage_(std::make_unique<platform::RpmbService>()) {
  storage_->SetContents(0, contents);
  Init();
}

// Needs storage_ to exist already, because the endpoint handler keeps a plain pointer to it. The
// endpoint is registered before the partition is made, so the storage service is in place when the
// drivers start.
void BenchPartition::Init() {
  manager_ = std::make_unique<platform::PartitionManager>();
  platform::RpmbService* storage = storage_.get();
  std::vector<StorageRequest>* log = log_.get();
  manager_->RegisterEndpoint(RPMB_SERVICE_ENDPOINT_ID, [storage, log](SVC_ARGS& args) {
    // Logged before it is handled, so a request that the service rejects appears too. The offset
    // is in argument 6 and the length in argument 5, the reverse of their order in StorageRequest.
    log->push_back({args.Arg[3] == RPMB_SERVICE_WRITE, args.Arg[6], args.Arg[5]});
    storage->Handle(args);
  });
  platform::TestPartitionLayout layout;
  layout.HeapSize = 2 * 1024 * 1024;  // the cryptographic library allocates from the MM pool too
  partition_ = std::make_unique<platform::TestPartition>(*manager_, layout);
}

BenchPartition::~BenchPartition() { Stop(); }

bool BenchPartition::Start() {
  const std::vector<MM_IMAGE_ENTRY_POINT> drivers = {rpmb::RpmbFlashEntryPoint, ftw::SafeWriteEntryPoint,
                                                      var::VarServiceEntryPoint, cpu::PartitionCpuEntry};
  if (partition_->Start(drivers) != EFI_SUCCESS) return false;
  // The partition can start although a driver failed, so each driver's own result is checked as
  // well.
  for (EFI_STATUS status : partition_->DriverResults()) {
    if (status != EFI_SUCCESS) return false;
  }
  if (partition_->FirstResponse() != 0) return false;
  endToEnd_ = std::make_unique<ClientApi>(platform::CommunicateThrough(*partition_));
  inside_ = std::make_unique<ClientApi>(EventEntryTransport(*partition_, *meter_));
  direct_ = std::make_unique<DirectApi>(partition_->Mmst(), *meter_);
  return true;
}

bool BenchPartition::StartCoreOnly() { return partition_->Start({}) == EFI_SUCCESS && partition_->FirstResponse() == 0; }

// Stops the partition before dropping the API objects that refer to it. The storage and its log
// are kept, so both can still be read afterwards.
void BenchPartition::Stop() {
  if (partition_) partition_->Stop();
  endToEnd_.reset();
  inside_.reset();
  direct_.reset();
}

platform::CommunicateFn BenchPartition::Transport() { return platform::CommunicateThrough(*partition_); }

VarApi& BenchPartition::Api(Road road) {
  switch (road) {
    case Road::InsidePartition:
      return *inside_;
    case Road::Direct:
      return *direct_;
    case Road::EndToEnd:
    // This class has no emulator, so that road gets the end-to-end API.
    case Road::Emulator:
      break;
  }
  return *endToEnd_;
}

int CountVariables(VarApi& api, int* requests) {
  std::u16string name;
  EFI_GUID guid = {};
  int count = 0;
  // The last request, answered with EFI_NOT_FOUND, counts too: a store that lists three variables
  // takes four requests. Next updates name and guid in place, which moves the walk on.
  for (int sent = 1;; ++sent) {
    EFI_STATUS status = api.Next(&name, &guid);
    if (requests != nullptr) *requests = sent;
    if (status == EFI_NOT_FOUND) return count;
    if (status != EFI_SUCCESS) return -1;
    // The authenticated-variable layer's own variables are not the benchmark's.
    if (std::memcmp(&guid, &kBenchVendor, sizeof(guid)) == 0) ++count;
  }
}

std::u16string NumberedName(const char* prefix, int n) {
  std::string text = prefix;
  char digits[8];
  // Pads to at least three digits, so "F" and 7 give "F007" and names up to 999 keep the same
  // length.
  std::snprintf(digits, sizeof(digits), "%03d", n);
  text += digits;
  return platform::ToName(text);
}

}  // namespace bench

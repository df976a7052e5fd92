#include "var_service_fixture.h"

#include <algorithm>
#include <cstring>

#include "common/guid.h"

#include "common/le.h"
#include "cpu/partition_cpu.h"
#include "ftw/safe_write.h"
#include "variable/var_service.h"
#include "tests/support/optee_backend.h"

namespace vartest {

namespace {

// A driver entry point has no parameter for test data, so VolumeDriver finds its volume here. Boot
// must set it before the partition starts.
ftwtest::MemoryVolume* gVolume = nullptr;

EFI_STATUS EFIAPI VolumeDriver(EFI_HANDLE, EFI_MM_SYSTEM_TABLE* mmst) {
  return mmst->MmInstallProtocolInterface(&gVolume->Handle, &MM_FVB_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                          &gVolume->Fvb);
}

// Keeps the low byte of each UTF-16 unit and stops at the terminator or at the end of the given
// bytes, whichever comes first. Only names with characters up to 0xFF come through unchanged.
std::string Narrow(const uint8_t* name, size_t bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    if (name[i] == 0 && name[i + 1] == 0) break;
    out.push_back(static_cast<char>(name[i]));
  }
  return out;
}

}  // namespace

void FormatVolume(ftwtest::Storage& store, bool authFormat) {
  uint8_t* v = store.data();
  std::memset(v, 0xFF, ftwtest::kRegion);
  // Zeroing the header also supplies the fields not written below, among them the all-zero
  // block-map entry at 0x40 that ends the map just before 0x48.
  std::memset(v, 0, kVolumeHeaderLength);
  std::memcpy(v + 0x10, &NV_DATA_FV_GUID, 16);
  common::WriteLe64(v + 0x20, ftwtest::kVolumeBytes);
  common::WriteLe32(v + 0x28, 0x4856465F);
  common::WriteLe32(v + 0x2C, 0x0004FEFF);
  common::WriteLe16(v + 0x30, kVolumeHeaderLength);
  v[0x37] = 2;
  common::WriteLe32(v + 0x38, ftwtest::kBlocks);
  common::WriteLe32(v + 0x3C, ftwtest::kBlock);
  uint8_t* s = v + kVolumeHeaderLength;
  std::memcpy(s, authFormat ? &AUTH_VAR_STORE_FORMAT_GUID : &VAR_STORE_FORMAT_GUID, 16);
  // The size counts from the store header, not from the start of the volume, so the volume header
  // is taken off.
  common::WriteLe32(s + 16, ftwtest::kRegion - kVolumeHeaderLength);
  s[20] = 0x5A;
  s[21] = 0xFE;
  std::memset(s + 22, 0, 6);
}

Bytes Text(const std::string& s, bool withNull) {
  Bytes b(s.begin(), s.end());
  if (withNull) b.push_back(0);
  return b;
}

namespace {

// The built volumes, read once for the whole run.
const std::vector<uint8_t>& BuiltVolume() {
  static const std::vector<uint8_t> volume = platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "x86_64");
  return volume;
}
const std::vector<uint8_t>& ProductVolume() {
  static const std::vector<uint8_t> volume = platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "aarch64-product");
  return volume;
}
const std::vector<uint8_t>& FieldVolume() {
  static const std::vector<uint8_t> volume = platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "x86_64-field");
  return volume;
}
const std::vector<uint8_t>& FieldProductVolume() {
  static const std::vector<uint8_t> volume =
      platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "aarch64-product-field");
  return volume;
}

// What a torn RPMB write leaves: as much as the start mark, state and attributes of a record
// header, short of any whole header and of most names with their data.
constexpr size_t kTornRpmbBytes = 8;

}  // namespace

void VarServiceTest::SetUp() {
  if (Kind() == Backend::Booted || Kind() == Backend::BootedField) {
    const std::vector<uint8_t>& volume = Kind() == Backend::Booted ? BuiltVolume() : FieldVolume();
    ASSERT_FALSE(volume.empty()) << "partition.fv is not built";
    booted_ = std::make_unique<platform::BootedPartition>(volume);
  } else if (Kind() == Backend::QemuCortexA57 || Kind() == Backend::QemuMax || Kind() == Backend::QemuField) {
    const std::vector<uint8_t>& volume = Kind() == Backend::QemuField ? FieldProductVolume() : ProductVolume();
    ASSERT_FALSE(volume.empty()) << "the product partition.fv is not built";
    platform::BootedPartitionOptions options;
    options.Qemu = platform::QemuMachineOptions{};
    options.Qemu->Cpu = Kind() == Backend::QemuMax ? "max" : "cortex-a57";
    options.Qemu->Manager = platform::BuiltTestManager(PARTITION_BINARY_DIR_PATH);
    ASSERT_FALSE(options.Qemu->Manager.empty()) << "the test manager is not built";
    booted_ = std::make_unique<platform::BootedPartition>(volume, options);
#ifdef PARTITION_OPTEE_BACKEND
  } else if (Kind() == Backend::Optee) {
    std::string error;
    platform::BootedPartitionOptions options = testbackends::OpteeOptions(&error);
    ASSERT_TRUE(error.empty()) << error;
    booted_ = std::make_unique<platform::BootedPartition>(ProductVolume(), options);
#endif
  } else {
    FormatVolume(store_);
  }
  Boot();
}

void VarServiceTest::TearDown() {
  Shutdown();
  // Released only here: Shutdown merely powers the machine off, so that a later Boot finds the
  // same object and its store.
  booted_.reset();
}

void VarServiceTest::Boot(bool withFtw) {
  if (booted_) {
    ASSERT_TRUE(withFtw) << "the booted partition always has SafeWrite";
    ASSERT_EQ(booted_->Boot(), std::optional<int64_t>(0)) << booted_->StopReport();
    return;
  }
  volume_ = std::make_unique<ftwtest::MemoryVolume>(&store_);
  if (armVolume_) armVolume_(*volume_);
  gVolume = volume_.get();
  partition_ = std::make_unique<platform::TestPartition>(manager_);
  std::vector<MM_IMAGE_ENTRY_POINT> drivers = {VolumeDriver};
  if (withFtw) drivers.push_back(ftw::SafeWriteEntryPoint);
  drivers.push_back(var::VarServiceEntryPoint);
  drivers.push_back(cpu::PartitionCpuEntry);
  ASSERT_EQ(partition_->Start(drivers), EFI_SUCCESS);
  ASSERT_EQ(partition_->FirstResponse(), 0);
  client_ = std::make_unique<platform::VarClient>(platform::CommunicateThrough(*partition_));
}

void VarServiceTest::Shutdown() {
  if (booted_) {
    booted_->PowerOff();
    return;
  }
  // The client talks through *partition_, so it goes first. volume_ is kept until the next Boot,
  // so its request count and power state can still be read after a shutdown.
  client_.reset();
  if (partition_) partition_->Stop();
  partition_.reset();
  gVolume = nullptr;
}

Bytes VarServiceTest::Get(const std::string& name, const EFI_GUID& guid, EFI_STATUS* status, uint32_t* attributes) {
  Bytes data;
  uint32_t attr = 0;
  EFI_STATUS s = Client().GetVariable(ToName(name), guid, &attr, &data);
  if (status != nullptr) *status = s;
  if (attributes != nullptr) *attributes = attr;
  // Whatever came back with a failure is dropped, so callers that ignore the status see an empty
  // value. The attributes are passed on as received.
  if (s != EFI_SUCCESS) data.clear();
  return data;
}

void VarServiceTest::SignalEndOfDxe() {
  platform::CommunicateReply reply = platform::Communicate(Channel(), EFI_END_OF_DXE_EVENT_GROUP_GUID, Bytes(8, 0));
  ASSERT_TRUE(reply.Succeeded());
}

bool IsAuthLayerVariable(const EFI_GUID& guid) {
  for (const EFI_GUID* own : {&CERT_DB_GUID, &CUSTOM_MODE_GUID, &VENDOR_KEYS_NV_GUID, &SECURE_BOOT_ENABLE_GUID}) {
    if (guid == *own) return true;
  }
  return false;
}

namespace {
bool IsAuthLayerRecord(const uint8_t* vendorGuid) {
  EFI_GUID guid;
  // The GUID lies inside raw record bytes with no alignment promise, so it is copied out before it
  // is compared.
  std::memcpy(&guid, vendorGuid, sizeof(guid));
  return IsAuthLayerVariable(guid);
}
}  // namespace

std::vector<platform::VarName> VarServiceTest::TestVariables() {
  std::vector<platform::VarName> names;
  EXPECT_EQ(platform::ListVariables(Client(), &names), EFI_SUCCESS);
  std::vector<platform::VarName> own;
  for (const platform::VarName& n : names) {
    bool layer = IsAuthLayerVariable(n.Guid) ||
                 (n.Guid == EFI_GLOBAL_VARIABLE && (n.Name == u"SetupMode" || n.Name == u"SecureBoot" ||
                                                    n.Name == u"SignatureSupport" || n.Name == u"VendorKeys"));
    if (!layer) own.push_back(n);
  }
  return own;
}

// Under OP-TEE the host's storage service is not the partition's store: a case that reaches for
// the store must say SKIP_ON_OPTEE.
#define NOT_ON_OPTEE() \
  if (booted_ && booted_->optee() != nullptr) ADD_FAILURE() << "the store's bytes and requests are OP-TEE's"

Bytes VarServiceTest::StoreBytes() const {
  NOT_ON_OPTEE();
  if (booted_) return booted_->store().Contents();
  return Bytes(store_.begin(), store_.end());
}

void VarServiceTest::WriteStore(size_t offset, const Bytes& bytes) {
  NOT_ON_OPTEE();
  if (booted_) {
    booted_->store().SetContents(offset, bytes);
    return;
  }
  ASSERT_LE(offset + bytes.size(), store_.size());
  std::copy(bytes.begin(), bytes.end(), store_.begin() + offset);
}

// RpmbFlash sends every block write and every erased range as one write request.
long VarServiceTest::StorageRequests() const {
  NOT_ON_OPTEE();
  if (booted_) return static_cast<long>(booted_->store().Counters().WriteRequests);
  return volume_->Requests();
}

void VarServiceTest::CutPowerAt(long request, ftwtest::CutKind kind) {
  NOT_ON_OPTEE();
  if (booted_) {
    booted_->store().CutPowerAfterWrites(static_cast<uint64_t>(request) + 1,
                                         kind == ftwtest::CutKind::Torn ? platform::CutWrite::Torn : platform::CutWrite::Lost,
                                         kTornRpmbBytes);
    return;
  }
  volume_->CutPowerAt(request, kind);
}

bool VarServiceTest::PowerLost() const { return booted_ ? booted_->store().PowerIsCut() : volume_->PowerLost(); }

platform::MmChannel VarServiceTest::Channel() {
  return booted_ ? booted_->Channel() : platform::ChannelOf(*partition_);
}

uint8_t* VarServiceTest::NsBuffer() { return booted_ ? booted_->NsBuffer() : partition_->NsBuffer(); }

uint64_t VarServiceTest::NsAddress(size_t offset) {
  // In process the partition shares the test's address space, so the plain pointer is already the
  // address it knows.
  return (booted_ ? booted_->NsBufferPartitionAddress() : reinterpret_cast<uint64_t>(partition_->NsBuffer())) + offset;
}

uint64_t VarServiceTest::NsBufferSize() {
  return booted_ ? booted_->NsBufferSize() : partition_->BootInfo().NsBufferSize;
}

// Walks the records from the end of the 28-byte store header until the start mark is missing or no
// whole header fits. The offsets are those of the 60-byte authenticated header, so a store
// formatted with the plain layout can't be read this way.
std::vector<VarServiceTest::StoredRecord> VarServiceTest::NvRecords(bool withAuthLayer) const {
  std::vector<StoredRecord> records;
  // The copy has to stay alive for the whole walk, because store and r point into it.
  const Bytes medium = StoreBytes();
  const uint8_t* store = medium.data() + kVolumeHeaderLength;
  size_t at = 28;
  const size_t end = ftwtest::kRegion - kVolumeHeaderLength;
  while (at + kAuthHeader <= end && common::ReadLe16(store + at) == 0x55AA) {
    const uint8_t* r = store + at;
    uint32_t nameSize = common::ReadLe32(r + 36);
    uint32_t dataSize = common::ReadLe32(r + 40);
    // With the state byte still erased, the size fields are not relied on: the record is listed
    // without name or data, and the walk steps over its header alone.
    if (r[2] == 0xFF) {
      nameSize = 0;
      dataSize = 0;
    }
    StoredRecord rec{r[2], Narrow(r + kAuthHeader, nameSize),
                     Bytes(r + kAuthHeader + nameSize, r + kAuthHeader + nameSize + dataSize)};
    // A record with an erased state is kept without looking at its GUID.
    if (withAuthLayer || r[2] == 0xFF || !IsAuthLayerRecord(r + 44)) records.push_back(rec);
    // Records start on 4-byte boundaries. With a 6-byte name and 1 byte of data, the record at 28
    // ends at 95 and the next one starts at 96.
    at = (at + kAuthHeader + nameSize + dataSize + 3) & ~size_t{3};
  }
  return records;
}

}  // namespace vartest

// libFuzzer target: the partition's storage drivers booting over an arbitrary RPMB store (48 KiB;
// boot_field: the same over a store of the field geometry, with the drivers built for it).
// RpmbFlash loads and tests the volume, SafeWrite finds its work space and recovers whatever the
// journal claims was in flight, VarService opens whatever store it finds. Beyond the sanitizers
// it checks what the normal world relies on: the mirror always equals the medium; when SafeWrite
// comes up, a fresh block replacement lands exactly and the next boot over that medium starts
// again and changes nothing; and when VarService comes up, its enumeration ends, every name it
// reports is found, and a second boot finds every non-volatile variable exactly as the first.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/support/booted_volume.h"
#include "fuzz/support/variable_snapshot.h"
#include "rpmbflash/rpmb_store.h"

namespace {

constexpr EFI_GUID kOwner = {0xB007F022, 0x5A5A, 0xA5A5, {1, 3, 5, 7, 9, 11, 13, 15}};

void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads one byte, which loads the mirror when nothing has yet, then compares it with the medium.
void CheckMirrorIsMedium(fuzzsupport::BootedVolume& volume) {
  auto* fvb = volume.Fvb();
  if (fvb == nullptr || volume.Service().PowerIsCut()) return;
  UINT8 byte = 0;
  UINTN n = 1;
  if (EFI_ERROR(fvb->Read(fvb, 0, 0, &n, &byte))) return;
  const std::vector<uint8_t> medium = volume.Medium();
  const auto* mirror = reinterpret_cast<const uint8_t*>(volume.MirrorBase());
  Check(mirror != nullptr && volume.InHeap(mirror, medium.size()));
  Check(std::memcmp(mirror, medium.data(), medium.size()) == 0);
}

std::vector<fuzzsupport::StoredVariable> NonVolatile() {
  std::vector<fuzzsupport::StoredVariable> kept;
  var::VAR_SERVICE_STATE* state = var::CurrentVarState();
  if (state == nullptr) return kept;
  for (auto& v : fuzzsupport::Snapshot(*state)) {
    if (v.Attributes & EFI_VARIABLE_NON_VOLATILE) kept.push_back(std::move(v));
  }
  return kept;
}

// The whole partition's storage side, twice over the same medium.
void BootWithVariables(fuzzsupport::BootedVolume& volume, const uint8_t* data, size_t size) {
  volume.WithVarService(true);
  const fuzzsupport::StartResult first = volume.Boot(data, size);
  volume.WithVarService(false);
  CheckMirrorIsMedium(volume);
  if (first.Var != EFI_SUCCESS) return;
  const std::vector<fuzzsupport::StoredVariable> before = NonVolatile();
  volume.WithVarService(true);
  const fuzzsupport::StartResult second = volume.Restart();
  volume.WithVarService(false);
  Check(second.Var == EFI_SUCCESS);
  const std::vector<fuzzsupport::StoredVariable> after = NonVolatile();
  Check(before == after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The field geometry's mirror, store copy and write buffers take about a megabyte more.
  static auto* volume = new fuzzsupport::BootedVolume(false, fuzzsupport::kVolumeBytes > 0xC000 ? 1024 : 512);
  BootWithVariables(*volume, data, size);

  // The storage drivers alone, then a write through the fault-tolerant write.
  const fuzzsupport::StartResult first = volume->Boot(data, size);
  Check(first.Rpmb == EFI_SUCCESS);  // the entry sends nothing to the medium
  CheckMirrorIsMedium(*volume);
  if (first.SafeWrite != EFI_SUCCESS || volume->Ftw() == nullptr) return 0;

  // A one-record group that replaces bytes of the variable store's second block.
  MM_FTW_PROTOCOL* ftw = volume->Ftw();
  if (EFI_ERROR(ftw->Allocate(ftw, &kOwner, 0, 1))) return 0;
  UINT8 bytes[64];
  for (UINTN i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<UINT8>(0x3C ^ i);
  const EFI_STATUS written = ftw->Write(ftw, 1, 0x100, sizeof(bytes), nullptr, volume->FvbHandle(), bytes);
  Check(written == EFI_SUCCESS);
  const std::vector<uint8_t> after = volume->Medium();
  Check(std::memcmp(after.data() + fuzzsupport::kBlockBytes + 0x100, bytes, sizeof(bytes)) == 0);
  CheckMirrorIsMedium(*volume);

  // Nothing is in flight any more: the next boot starts and, unless the store no longer passes
  // RpmbFlash's validity test (the replayed journal may have completed a write over the volume
  // header, and an invalid store is formatted afresh), leaves the medium as it is.
  const fuzzsupport::StartResult second = volume->Restart();
  Check(second.Rpmb == EFI_SUCCESS && second.SafeWrite == EFI_SUCCESS);
  CheckMirrorIsMedium(*volume);
  if (rpmb::IsValidStore(after.data())) Check(volume->Medium() == after);
  return 0;
}

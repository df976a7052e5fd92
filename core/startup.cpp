#include "startup.h"

#include "services_table.h"

#include "common/le.h"
#include "core_mmi_handlers.h"
#include "dispatcher.h"
#include "ffs.h"
#include "fv_header.h"
#include "fv_walk.h"
#include "hob_list.h"
#include "image_format.h"
#include "memory_attributes.h"
#include "mm_entry.h"
#include "request_loop.h"
#include "svc.h"

namespace core {

namespace {

constexpr UINT32 kPage = 0x1000;

// The response codes of a start-up that stopped; the no-memory code is the request loop's.
constexpr INT32 kNotFound = -7;

// Step 1: the manager must speak FF-A 1.x.
EFI_STATUS CheckFfaVersion() {
  SVC_ARGS args = {};
  args.Arg[0] = FFA_VERSION;
  args.Arg[1] = FFA_VERSION_1_0;
  common::CallPartitionManager(&args);
  const UINT32 version = static_cast<UINT32>(args.Arg[0]);
  if (static_cast<INT32>(version) == -1 || (version >> 16) != FFA_MAJOR_VERSION_1) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// Step 2. The region list of the HOB list needs the six regions the core describes.
bool BootInfoUsable(const PARTITION_BOOT_INFO* info) {
  return info != nullptr && info->Version == PARTITION_BOOT_INFO_VERSION && info->CpuInfo != nullptr &&
         info->RegionCount >= PARTITION_REGION_COUNT;
}

// How far the volume at ImageBase reaches: its own FvLength, which every walk of it is bounded by,
// once the header and the whole length are found inside partition memory; 0 when they are not.
// ImageSize is not used: a manager may pass another size there (such as that of a compressed
// copy), which would hide the volume's later files.
UINT64 VolumeLength(const PARTITION_BOOT_INFO* info) {
  const UINT64 base = info->ImageBase;
  if (base < info->MemoryBase || base >= info->MemoryLimit) return 0;
  const UINT64 room = info->MemoryLimit - base;
  if (room < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return 0;
  const UINT64 length =
      common::ReadLe64(reinterpret_cast<const UINT8*>(base) + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  if (length < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || length > room) return 0;
  return length;
}

// Step 3: the core's image section, in the first security-core file of the volume.
EFI_STATUS FindCoreImage(const PARTITION_BOOT_INFO* info, IMAGE_MEMORY_SOURCE* source) {
  const UINT8* volume = reinterpret_cast<const UINT8*>(info->ImageBase);
  const UINT8* file = nullptr;
  EFI_STATUS status = FindNextFvFile(EFI_FV_FILETYPE_SECURITY_CORE, volume, VolumeLength(info), &file);
  if (EFI_ERROR(status)) return status;
  const UINT8* data = nullptr;
  UINT32 size = 0;
  status = FindFileSection(EFI_SECTION_PE32, file, &data, &size);
  if (EFI_ERROR(status)) status = FindFileSection(EFI_SECTION_TE, file, &data, &size);
  if (EFI_ERROR(status)) return status;
  *source = {data, size - static_cast<UINT32>(sizeof(EFI_COMMON_SECTION_HEADER))};
  return EFI_SUCCESS;
}

// Step 4. The image runs where it lies, so all of it must lie inside its section.
EFI_STATUS ReadCoreImageInfo(IMAGE_CONTEXT* context) {
  EFI_STATUS status = GetImageInfo(context);
  if (EFI_ERROR(status)) return status;
  if (context->SectionAlignment < kPage) {
    if (!context->TeImage) return EFI_UNSUPPORTED;
    context->SectionAlignment = kPage;
  }
  const IMAGE_MEMORY_SOURCE* source = static_cast<const IMAGE_MEMORY_SOURCE*>(context->Handle);
  if (context->ImageSize > source->Size) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// Step 5: before the relocation writes into it, every non-code section becomes execute-never
// and every writable one read-write.
EFI_STATUS ProtectCoreImageForRelocation(const IMAGE_CONTEXT* context, UINT64 imageAddress) {
  UINT8 hdr[EFI_IMAGE_HEADER_READ_SIZE];
  UINTN read = sizeof(hdr);
  EFI_STATUS status = context->ReadImageBytes(context->Handle, context->HeaderOffset, &read, hdr);
  if (EFI_ERROR(status)) return status;
  if (read != sizeof(hdr)) return EFI_SUCCESS;
  UINT64 table, count, base = imageAddress;
  if (context->TeImage) {
    table = sizeof(EFI_TE_IMAGE_HEADER);
    count = hdr[offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections)];
    base -= TeAdjustment(context);
  } else {
    table = context->HeaderOffset + kOptionalHeader +
            common::ReadLe16(hdr + kFileHeader + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader));
    count = common::ReadLe16(hdr + kFileHeader + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections));
  }
  const UINT64 imageEnd = imageAddress + context->ImageSize;
  for (UINT64 i = 0; i < count; ++i) {
    UINT8 sh[sizeof(EFI_IMAGE_SECTION_HEADER)];
    read = sizeof(sh);
    status = context->ReadImageBytes(context->Handle, table + i * sizeof(sh), &read, sh);
    if (EFI_ERROR(status)) return status;
    if (read != sizeof(sh)) return EFI_SUCCESS;
    UINT64 start = base + common::ReadLe32(sh + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress));
    UINT64 length = common::ReadLe32(sh + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize));
    UINT32 characteristics = common::ReadLe32(sh + offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics));
    // A section header that points outside the image never changes the rights of other memory,
    // and one that does not start on a page is left alone: its first page is shared with what
    // lies before it, which may be the code running this.
    if (start < imageAddress || start > imageEnd || length > imageEnd - start || start % kPage != 0) continue;
    if (characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) continue;
    // A writable section is made read-write before it is made execute-never: the same end state,
    // without a moment in which its pages are read-only, because they may hold the stack the core
    // runs on (the boot stack, for a manager that gives none and maps the volume read-only).
    if (characteristics & EFI_IMAGE_SCN_MEM_WRITE) (void)SetMemoryReadWrite(start, length);
    (void)SetMemoryNoExecute(start, length);
  }
  return EFI_SUCCESS;
}

// Steps 3 to 6. A failure of steps 3 to 5 is returned and stops the start-up; the outcome of the
// relocation (step 6) only becomes the start-up status in *StartupStatus.
EFI_STATUS PrepareCoreImage(const PARTITION_BOOT_INFO* info, EFI_STATUS* startupStatus) {
  *startupStatus = EFI_SUCCESS;
  IMAGE_MEMORY_SOURCE source;
  EFI_STATUS status = FindCoreImage(info, &source);
  if (EFI_ERROR(status)) return status;
  IMAGE_CONTEXT context;
  InitImageContext(&context, &source);
  status = ReadCoreImageInfo(&context);
  if (EFI_ERROR(status)) return status;
  const UINT64 lies = reinterpret_cast<UINT64>(source.Bytes);
  status = ProtectCoreImageForRelocation(&context, lies);
  if (EFI_ERROR(status)) return status;
  if (lies == context.ImageAddress) {
    // Not relocated, but its code still ends read-only and executable like every image's.
    ApplyImageProtection(&context);
    return EFI_SUCCESS;
  }
  // 6. Relocated in place; the header page becomes writable for the new base.
  context.ImageAddress = lies;
  (void)SetMemoryNoExecute(lies, kPage);
  (void)SetMemoryReadWrite(lies, kPage);
  *startupStatus = RelocateImage(&context);
  return EFI_SUCCESS;
}

// Step 10: the first firmware-volume record of the core's list.
const EFI_HOB_FIRMWARE_VOLUME* FirstVolumeRecord() {
  const UINT8* hob = reinterpret_cast<const UINT8*>(HobListStart());
  while (hob != nullptr) {
    UINT16 type = common::ReadLe16(hob);
    UINT16 length = common::ReadLe16(hob + 2);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length == 0) return nullptr;
    if (type == EFI_HOB_TYPE_FV) return reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(hob);
    hob += length;
  }
  return nullptr;
}

// Steps 7 to 14; a failure stops the start-up with its status. A volume whose drivers did not all
// start ends the start-up with EFI_NOT_FOUND after step 14.
EFI_STATUS StartServices(const PARTITION_BOOT_INFO* info) {
  // The services table's slots are filled here, once the image has been relocated: an image that
  // runs where the manager loaded it has no other moment at which they would be set.
  ResetServicesTable();
  EFI_STATUS status = BuildHobList(info);
  if (EFI_ERROR(status)) return status;
  status = HandFreeHeapToAllocator();
  if (EFI_ERROR(status)) return status;
  CreateSectionExtractionHob();
  const EFI_HOB_FIRMWARE_VOLUME* volume = FirstVolumeRecord();
  status = PublishHobList();
  if (EFI_ERROR(status)) return status;
  status = RegisterMmEntryNotification();
  if (EFI_ERROR(status)) return status;
  EFI_STATUS discovered = EFI_NOT_FOUND;
  if (volume != nullptr) {
    // Drivers registered before a discovery failure are still dispatched.
    // The record names the volume at ImageBase; its extent is the volume's own, as in step 3.
    discovered = ProcessFirmwareVolume(reinterpret_cast<UINT8*>(volume->BaseAddress), VolumeLength(info));
    (void)DispatchDrivers();
  }
  // The handlers are registered whatever the dispatch gave, so the drivers that did start keep
  // their phase messages; but a partition that lacks a driver of its volume did not start.
  RegisterCoreMmiHandlers();
  if (EFI_ERROR(discovered)) return discovered;
  return AllDriversStarted() ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

INT32 FirstResponseOfStartup(EFI_STATUS Status) {
  if (Status == EFI_UNSUPPORTED) return MM_RESPONSE_NOT_SUPPORTED;
  if (Status == EFI_INVALID_PARAMETER) return MM_RESPONSE_INVALID_PARAMETER;
  if (Status == EFI_NOT_FOUND) return kNotFound;
  // A start-up that ran out of memory stopped before its services existed; it must not
  // report success.
  if (Status == EFI_OUT_OF_RESOURCES) return MM_RESPONSE_NO_MEMORY;
  return MM_RESPONSE_SUCCESS;
}

void CoreStartup(const PARTITION_BOOT_INFO* BootInfo) {
  // 1.
  EFI_STATUS status = CheckFfaVersion();
  if (EFI_ERROR(status)) {
    RunRequestLoop(FirstResponseOfStartup(status));
    return;
  }
  // 2.
  if (!BootInfoUsable(BootInfo)) {
    RunRequestLoop(MM_RESPONSE_NOT_SUPPORTED);
    return;
  }
  // 3-6. A failed relocation is only reported; the start-up goes on.
  EFI_STATUS failed = PrepareCoreImage(BootInfo, &status);
  if (EFI_ERROR(failed)) {
    RunRequestLoop(FirstResponseOfStartup(failed));
    return;
  }
  // 7-14.
  EFI_STATUS servicesStatus = StartServices(BootInfo);
  if (EFI_ERROR(servicesStatus)) status = servicesStatus;
  // 15.
  RunRequestLoop(FirstResponseOfStartup(status));
}

}  // namespace core

// libFuzzer target: the PE/COFF and TE loader over arbitrary bytes, as a firmware-volume section
// would hand them to it. The section is an exactly sized heap block and the image memory an
// exactly sized page-aligned block, so any read past the section or write past the image is a
// sanitizer report. Beyond that: a loaded image's entry point lies inside it, and every
// memory-attribute request of the protection step names pages of the image only.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/svc_host.h"
#include "core/core_reset.h"
#include "core/image_context.h"
#include "svc.h"

namespace {

constexpr UINT64 kPage = 0x1000;
constexpr UINT64 kLargestImage = 16 * 1024 * 1024;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct ImagePages {
  UINT64 Base;
  UINT64 End;
};

// The partition manager, as far as the protection step sees it: every request is granted, and
// every page it names must be one of the image's.
void AnswerAttributeRequest(SVC_ARGS* args, void* context) {
  const auto* pages = static_cast<const ImagePages*>(context);
  const UINT64 service = args->Arg[3];
  const UINT64 base = args->Arg[4];
  Check(args->Arg[0] == FFA_MSG_SEND_DIRECT_REQ);
  Check(base >= pages->Base && base < pages->End);
  if (service == SP_MEMORY_ATTRIBUTES_SET) {
    const UINT64 count = args->Arg[5];
    Check(base % kPage == 0);
    Check(count <= (pages->End - base) / kPage);
  } else {
    Check(service == SP_MEMORY_ATTRIBUTES_GET);
  }
  *args = SVC_ARGS{};
  args->Arg[0] = FFA_MSG_SEND_DIRECT_RESP;
  args->Arg[3] = service == SP_MEMORY_ATTRIBUTES_GET ? (SP_MEMORY_ACCESS_RW | SP_MEMORY_EXECUTE_NEVER) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::ResetCoreRecords();
  UINT8* section = static_cast<UINT8*>(std::malloc(size ? size : 1));
  std::memcpy(section, data, size);
  core::IMAGE_MEMORY_SOURCE source = {section, size};
  core::IMAGE_CONTEXT context;
  core::InitImageContext(&context, &source);

  if (!EFI_ERROR(core::GetImageInfo(&context)) && context.ImageSize != 0 && context.ImageSize <= kLargestImage) {
    const UINT64 alignment = context.SectionAlignment > kPage ? context.SectionAlignment : kPage;
    const UINT64 rounded = (context.ImageSize + alignment - 1) & ~(alignment - 1);
    UINT8* memory = nullptr;
    if ((alignment & (alignment - 1)) == 0 && alignment <= 0x10000) {
      memory = static_cast<UINT8*>(std::aligned_alloc(alignment, rounded));
    }
    if (memory != nullptr) {
      std::memset(memory, 0xCC, rounded);
      context.ImageAddress = reinterpret_cast<UINT64>(memory);
      if (!EFI_ERROR(core::LoadImage(&context))) {
        Check(context.EntryPoint >= context.ImageAddress &&
              context.EntryPoint < context.ImageAddress + context.ImageSize);
        if (!EFI_ERROR(core::RelocateImage(&context))) {
          ImagePages pages = {context.ImageAddress, context.ImageAddress + rounded};
          common::SetSvcHandler(AnswerAttributeRequest, &pages);
          core::ApplyImageProtection(&context);
          common::SetSvcHandler(nullptr, nullptr);
        }
      }
      std::free(memory);
    }
  }
  std::free(section);
  return 0;
}

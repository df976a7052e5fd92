// Fuzzes the image loader over any bytes: the image information, then a load and relocation at
// a page-aligned address that differs from the linked one. Beyond the sanitizers (which catch
// any read outside the input or write outside the load buffer) it checks that a loaded image's
// entry point lies inside it. The memory-attribute requests of the protection pass go to a
// manager that refuses them all.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/image_context.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr UINT64 kMaxImage = 16 * 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::IMAGE_MEMORY_SOURCE source{data, size};
  core::IMAGE_CONTEXT context;
  core::InitImageContext(&context, &source);
  if (EFI_ERROR(core::GetImageInfo(&context))) return 0;
  if (context.ImageSize == 0 || context.ImageSize > kMaxImage) return 0;
  UINT64 alignment = context.SectionAlignment;
  if (alignment < 0x1000) alignment = 0x1000;
  if (alignment > 0x10000 || (alignment & (alignment - 1)) != 0) return 0;
  UINT64 bytes = (context.ImageSize + alignment - 1) & ~(alignment - 1);
  void* buffer = std::aligned_alloc(alignment, bytes);
  if (buffer == nullptr) return 0;
  std::memset(buffer, 0xA5, bytes);
  const UINT64 linked = context.ImageAddress;
  context.ImageAddress = reinterpret_cast<UINT64>(buffer);
  if (context.ImageAddress == linked) context.ImageAddress = 0;  // never the linked base by chance
  if (context.ImageAddress != 0 && !EFI_ERROR(core::LoadImage(&context))) {
    Check(context.EntryPoint >= context.ImageAddress && context.EntryPoint < context.ImageAddress + context.ImageSize);
    (void)core::RelocateImage(&context);
  }
  std::free(buffer);
  return 0;
}

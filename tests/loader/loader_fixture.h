// Loads images into page-aligned test memory with the emulated partition manager answering the
// loader's memory-attribute requests, so protection results can be read back per page.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core_reset.h"
#include "core/image_context.h"
#include "partition_manager.h"

namespace loadertest {

class LoaderFixture : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetCoreRecords(); }
  void TearDown() override {
    for (void* p : buffers_) std::free(p);
  }

  // Sets up Context over Bytes and reads the image information.
  EFI_STATUS Info(const std::vector<UINT8>& bytes) {
    file_ = bytes;
    source_ = {file_.data(), file_.size()};
    core::InitImageContext(&context_, &source_);
    return core::GetImageInfo(&context_);
  }
  // Page-aligned memory of Size bytes filled with Fill, owned by the fixture.
  UINT8* Memory(UINTN size, UINT8 fill = 0xCC) {
    UINTN rounded = (size + 0xFFF) & ~static_cast<UINTN>(0xFFF);
    auto* p = static_cast<UINT8*>(std::aligned_alloc(0x1000, rounded));
    std::memset(p, fill, rounded);
    buffers_.push_back(p);
    return p;
  }
  // Info, then load at fresh memory (or at Address) and relocate.
  EFI_STATUS LoadAndRelocate(const std::vector<UINT8>& bytes, UINT64 address = 0) {
    EFI_STATUS status = Info(bytes);
    if (EFI_ERROR(status)) return status;
    context_.ImageAddress = address != 0 ? address : reinterpret_cast<UINT64>(Memory(context_.ImageSize));
    status = core::LoadImage(&context_);
    if (EFI_ERROR(status)) return status;
    return core::RelocateImage(&context_);
  }
  UINT8* At(UINT64 rva) const { return reinterpret_cast<UINT8*>(context_.ImageAddress + rva); }

  platform::PartitionManager manager_;
  std::vector<UINT8> file_;
  core::IMAGE_MEMORY_SOURCE source_{};
  core::IMAGE_CONTEXT context_{};
  std::vector<void*> buffers_;
};

}  // namespace loadertest

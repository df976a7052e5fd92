// A scripted MMI handler: each registration answers with the status the test gave it and logs
// the call, so tests can see which handlers ran, in what order, with which arguments.
#pragma once

#include <map>
#include <vector>

#include "core/mmi.h"
#include "tests/core/core_fixture.h"

namespace mmitest {

struct HandlerCall {
  EFI_HANDLE dispatchHandle;
  const VOID* context;
  VOID* commBuffer;
  UINTN* commBufferSize;
};

class MmiFixture : public coretest::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    answers_.clear();
    calls_.clear();
    sActive = this;
  }
  void TearDown() override {
    sActive = nullptr;
    CoreFixture::TearDown();
  }

  EFI_HANDLE Register(const EFI_GUID* type, EFI_STATUS answer) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(core::gMmst.MmiHandlerRegister(Scripted, type, &handle), EFI_SUCCESS);
    answers_[handle] = answer;
    return handle;
  }

  static EFI_STATUS EFIAPI Scripted(EFI_HANDLE dispatchHandle, const VOID* context, VOID* commBuffer,
                                    UINTN* commBufferSize) {
    sActive->calls_.push_back({dispatchHandle, context, commBuffer, commBufferSize});
    return sActive->answers_.at(dispatchHandle);
  }

  std::vector<EFI_HANDLE> CalledHandles() const {
    std::vector<EFI_HANDLE> handles;
    for (const HandlerCall& call : calls_) handles.push_back(call.dispatchHandle);
    return handles;
  }

  std::map<EFI_HANDLE, EFI_STATUS> answers_;
  std::vector<HandlerCall> calls_;
  static inline MmiFixture* sActive = nullptr;
};

}  // namespace mmitest

/*
 * Serves a call synchronously by handing the caller's own record to the installed handler.
 */
#include "svc_host.h"

namespace common {

namespace {
constinit SvcHandler gHandler = nullptr;
constinit void* gContext = nullptr;
constexpr UINT64 kFfaError = 0x84000060;
}  // namespace

void SetSvcHandler(SvcHandler Handler, void* Context) {
  gHandler = Handler;
  gContext = Context;
}

void CallPartitionManager(SVC_ARGS* Args) {
  if (gHandler == nullptr) {
    // Arg[1] and Arg[3] onwards keep the request's values.
    Args->Arg[0] = kFfaError;
    Args->Arg[2] = static_cast<UINT64>(-1);
    return;
  }
  gHandler(Args, gContext);
}

}  // namespace common

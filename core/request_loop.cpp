#include "request_loop.h"

#include "efi_status.h"

namespace core {

namespace {

struct REQUEST_LOOP {
  MM_EVENT_ENTRY EventEntry;  // the event-entry slot, null until PartitionCpu has started
  REQUEST_LOOP_EXIT_HOOK ExitHook;
};
constinit REQUEST_LOOP gLoop = {};

}  // namespace

MM_EVENT_ENTRY* EventEntrySlot() { return &gLoop.EventEntry; }

INT32 ResponseStatusOf(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS:
      return MM_RESPONSE_SUCCESS;
    case EFI_OUT_OF_RESOURCES:
      return MM_RESPONSE_NO_MEMORY;
    case EFI_ACCESS_DENIED:
      return MM_RESPONSE_DENIED;
    case EFI_INVALID_PARAMETER:
      return MM_RESPONSE_INVALID_PARAMETER;
    default:
      return MM_RESPONSE_NOT_SUPPORTED;
  }
}

void SetRequestLoopExitHook(REQUEST_LOOP_EXIT_HOOK Hook) { gLoop.ExitHook = Hook; }

void ResetRequestLoop() { gLoop = REQUEST_LOOP{}; }

void RunRequestLoop(INT32 FirstResponseStatus) {
  // x5-x7 keep whatever the last request left in them; only the first round sends zeros there.
  SVC_ARGS args = {};
  INT32 response = FirstResponseStatus;
  for (;;) {
    args.Arg[0] = FFA_MSG_SEND_DIRECT_RESP;
    args.Arg[1] = 0;
    args.Arg[2] = 0;
    args.Arg[3] = SP_EVENT_COMPLETE;
    args.Arg[4] = static_cast<UINT64>(static_cast<INT64>(response));
    common::CallPartitionManager(&args);
    if (gLoop.ExitHook != nullptr && gLoop.ExitHook(&args)) return;

    // Until PartitionCpu has filled the slot there is nobody to serve the request.
    const MM_EVENT_ENTRY entry = gLoop.EventEntry;
    const EFI_STATUS status = entry != nullptr ? entry(args.Arg[0], args.Arg[6], args.Arg[3]) : EFI_UNSUPPORTED;
    response = ResponseStatusOf(status);
  }
}

}  // namespace core

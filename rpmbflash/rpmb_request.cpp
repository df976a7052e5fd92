#include "rpmb_request.h"

#include "common/mem.h"
#include "rpmb_storage_request.h"
#include "svc.h"

namespace rpmb {

namespace {

EFI_STATUS ReplyToStatus(INT64 reply) {
  switch (reply) {
    case RPMB_REPLY_SUCCESS:
      return EFI_SUCCESS;
    case RPMB_REPLY_NOT_SUPPORTED:
      return EFI_UNSUPPORTED;
    case RPMB_REPLY_INVALID_PARAMETER:
      return EFI_INVALID_PARAMETER;
    case RPMB_REPLY_NO_MEMORY:
      return EFI_OUT_OF_RESOURCES;
    default:
      return EFI_ACCESS_DENIED;
  }
}

}  // namespace

EFI_STATUS RpmbRequest(UINT64 ServiceId, void* Buffer, UINTN Length, UINTN Offset) {
  SVC_ARGS args;
  common::ZeroMem(&args, sizeof(args));
  args.Arg[0] = FFA_MSG_SEND_DIRECT_REQ;
  args.Arg[1] = RPMB_SERVICE_ENDPOINT_ID;  // receiver in bits 15:0, sender 0 in bits 31:16
  args.Arg[3] = ServiceId;
  args.Arg[4] = reinterpret_cast<UINT64>(Buffer);
  args.Arg[5] = Length;
  args.Arg[6] = Offset;
  common::CallPartitionManager(&args);
  // Only a direct response carries the service's status. Anything else is the manager's error
  // return, whose x3 may still hold the request (or zero): the service never saw the request, and
  // reading x3 there could report a lost write as done.
  if (args.Arg[0] != FFA_MSG_SEND_DIRECT_RESP) return EFI_DEVICE_ERROR;
  return ReplyToStatus(static_cast<INT64>(args.Arg[3]));
}

}  // namespace rpmb

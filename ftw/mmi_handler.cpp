// FtwMmiHandler: the normal world's door to the six operations, closed at the end of DXE. The
// message is a secure copy, but every length and offset in it is the sender's and is checked
// before use.
#include "common/guid.h"
#include "common/le.h"
#include "common/span.h"
#include "common/barriers.h"
#include "ftw_context.h"
#include "safe_write.h"
#include "volume_search.h"
#include "write_engine.h"

namespace ftw {

namespace {

constexpr UINTN COMM_HEADER_SIZE = sizeof(FTW_COMM_HEADER);

// Minimum data length of each command, indexed by command code.
constexpr UINTN MINIMUM_DATA[] = {0,
                                  FTW_QUERY_MAX_BLOCK_SIZE_DATA,
                                  FTW_ALLOCATE_DATA,
                                  FTW_WRITE_DATA,
                                  FTW_RESTART_DATA,
                                  FTW_ABORT_DATA,
                                  FTW_QUERY_DATA};

// Data bytes of a command that ends with fixed bytes followed by two variable parts; false when
// the total does not fit in 64 bits or exceeds the message.
bool FitsInData(UINTN fixed, UINTN first, UINTN second, UINTN dataLength) {
  UINTN total;
  return !common::AddOverflows(fixed, first, &total) && !common::AddOverflows(total, second, &total) &&
         total <= dataLength;
}

EFI_STATUS HandleWrite(FTW_CONTEXT* context, UINT8* data, UINTN dataLength) {
  const EFI_LBA lba = common::ReadLe64(data + FTW_WRITE_LBA);
  const UINTN offset = common::ReadLe64(data + FTW_WRITE_OFFSET);
  const UINTN privateSize = common::ReadLe64(data + FTW_WRITE_PRIVATE_SIZE);
  const UINT64 base = common::ReadLe64(data + FTW_WRITE_VOLUME_BASE);
  const UINT32 attributes = common::ReadLe32(data + FTW_WRITE_VOLUME_ATTRIBUTES);
  const UINTN length = common::ReadLe64(data + FTW_WRITE_LENGTH);
  if (!FitsInData(FTW_WRITE_DATA, length, privateSize, dataLength)) return EFI_ACCESS_DENIED;
  EFI_HANDLE device = nullptr;
  EFI_STATUS status = FindVolumeByBaseAndAttributes(base, attributes, &device);
  if (EFI_ERROR(status)) return status;
  common::SpeculationBarrier();
  // The private data is bounded by what the message carries: a group that expects more is
  // refused rather than read past the message.
  const UINT8* privateData = privateSize != 0 ? data + FTW_WRITE_DATA + length : nullptr;
  return WriteBounded(context, lba, offset, length, privateData, privateSize, device, data + FTW_WRITE_DATA);
}

EFI_STATUS HandleRestart(FTW_CONTEXT* context, UINT8* data) {
  EFI_HANDLE device = nullptr;
  EFI_STATUS status = FindVolumeByBaseAndAttributes(common::ReadLe64(data + FTW_RESTART_VOLUME_BASE),
                                                    common::ReadLe32(data + FTW_RESTART_VOLUME_ATTRIBUTES), &device);
  if (EFI_ERROR(status)) return status;
  return Restart(&context->Protocol, device);
}

EFI_STATUS HandleQueryLastWrite(FTW_CONTEXT* context, UINT8* data, UINTN dataLength) {
  UINTN privateSize = common::ReadLe64(data + FTW_QUERY_PRIVATE_SIZE);
  if (!FitsInData(FTW_QUERY_DATA, privateSize, 0, dataLength)) return EFI_ACCESS_DENIED;
  // Outputs the operation leaves alone keep what the sender put there.
  EFI_GUID owner = common::ReadGuid(data + FTW_QUERY_OWNER);
  EFI_LBA lba = common::ReadLe64(data + FTW_QUERY_LBA);
  UINTN offset = common::ReadLe64(data + FTW_QUERY_OFFSET);
  UINTN length = common::ReadLe64(data + FTW_QUERY_LENGTH);
  BOOLEAN complete = data[FTW_QUERY_COMPLETE];
  EFI_STATUS status = QueryLastWrite(&context->Protocol, &owner, &lba, &offset, &length, &privateSize,
                                     data + FTW_QUERY_DATA, &complete);
  common::CopyGuid(data + FTW_QUERY_OWNER, &owner);
  common::WriteLe64(data + FTW_QUERY_LBA, lba);
  common::WriteLe64(data + FTW_QUERY_OFFSET, offset);
  common::WriteLe64(data + FTW_QUERY_LENGTH, length);
  common::WriteLe64(data + FTW_QUERY_PRIVATE_SIZE, privateSize);
  data[FTW_QUERY_COMPLETE] = complete;
  return status;
}

}  // namespace

EFI_STATUS EFIAPI FtwMmiHandler(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN* CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr || *CommBufferSize < COMM_HEADER_SIZE) return EFI_SUCCESS;
  UINT8* message = static_cast<UINT8*>(CommBuffer);
  UINT8* returnStatus = message + offsetof(FTW_COMM_HEADER, ReturnStatus);
  FTW_CONTEXT* context = gModule.Context;
  if (gModule.EndOfDxeSeen != 0 || context == nullptr) {
    common::WriteLe64(returnStatus, EFI_ACCESS_DENIED);
    return EFI_SUCCESS;
  }
  const UINT64 command = common::ReadLe64(message + offsetof(FTW_COMM_HEADER, Command));
  if (command < FTW_CMD_QUERY_MAX_BLOCK_SIZE || command > FTW_CMD_QUERY_LAST_WRITE) {
    common::WriteLe64(returnStatus, EFI_UNSUPPORTED);
    return EFI_SUCCESS;
  }
  const UINTN dataLength = *CommBufferSize - COMM_HEADER_SIZE;
  if (dataLength < MINIMUM_DATA[command]) return EFI_SUCCESS;
  UINT8* data = message + COMM_HEADER_SIZE;

  EFI_STATUS status = EFI_UNSUPPORTED;
  switch (command) {
    case FTW_CMD_QUERY_MAX_BLOCK_SIZE: {
      UINTN blockSize = 0;
      status = QueryMaxBlockSize(&context->Protocol, &blockSize);
      common::WriteLe64(data, blockSize);
      break;
    }
    case FTW_CMD_ALLOCATE: {
      const EFI_GUID owner = common::ReadGuid(data + FTW_ALLOCATE_OWNER);
      status = Allocate(&context->Protocol, &owner, common::ReadLe64(data + FTW_ALLOCATE_PRIVATE_SIZE),
                        common::ReadLe64(data + FTW_ALLOCATE_RECORD_COUNT));
      break;
    }
    case FTW_CMD_WRITE:
      status = HandleWrite(context, data, dataLength);
      break;
    case FTW_CMD_RESTART:
      status = HandleRestart(context, data);
      break;
    case FTW_CMD_ABORT:
      status = Abort(&context->Protocol);
      break;
    case FTW_CMD_QUERY_LAST_WRITE:
      status = HandleQueryLastWrite(context, data, dataLength);
      break;
  }
  common::WriteLe64(returnStatus, status);
  return EFI_SUCCESS;
}

}  // namespace ftw

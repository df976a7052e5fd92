#include "common/guid.h"
#include "common/mem.h"
#include "allocation.h"
#include "dispatcher_state.h"
#include "ffs.h"
#include "protocol_db.h"

namespace core {

namespace {

constexpr UINTN kGuidSize = sizeof(EFI_GUID);

// The evaluation stack: one byte per boolean, growing by 4 KiB with the old contents copied.
struct EVALUATION {
  UINTN Depth;
};

bool Push(EVALUATION* e, UINT8 value) {
  DISPATCHER_STATE& d = Dispatcher();
  if (e->Depth == d.DepexStackCapacity) {
    UINTN capacity = d.DepexStackCapacity + DEPEX_STACK_GROWTH;
    UINT8* grown = static_cast<UINT8*>(AllocatePool(capacity));
    if (grown == nullptr) return false;
    if (d.DepexStack != nullptr) {
      common::CopyMem(grown, d.DepexStack, e->Depth);
      FreePool(d.DepexStack);
    }
    d.DepexStack = grown;
    d.DepexStackCapacity = capacity;
  }
  d.DepexStack[e->Depth++] = value;
  return true;
}

bool Pop(EVALUATION* e, UINT8* value) {
  if (e->Depth == 0) return false;
  *value = Dispatcher().DepexStack[--e->Depth];
  return true;
}

}  // namespace

void ScheduleDriver(DRIVER_RECORD* Driver) {
  DISPATCHER_STATE& d = Dispatcher();
  // The driver stops being Dependent before its BEFORE drivers are scheduled, so that a volume
  // whose names form a cycle (two files of one name) cannot recurse without end: every call
  // takes one driver out of the Dependent set.
  Driver->Dependent = FALSE;
  // 1. The drivers that must run right before it.
  for (common::LIST_ENTRY* l = d.DriverList.ForwardLink; l != &d.DriverList; l = l->ForwardLink) {
    DRIVER_RECORD* other = DriverOf(l);
    if (other != Driver && other->Before && other->Dependent && common::GuidEquals(other->BeforeAfter, Driver->FileName)) {
      ScheduleDriver(other);
    }
  }
  // 2.
  Driver->Scheduled = TRUE;
  common::InsertTailList(&d.ScheduledQueue, &Driver->ScheduledLink);
  // 3. The drivers that must run right after it.
  for (common::LIST_ENTRY* l = d.DriverList.ForwardLink; l != &d.DriverList; l = l->ForwardLink) {
    DRIVER_RECORD* other = DriverOf(l);
    if (other != Driver && other->After && other->Dependent && common::GuidEquals(other->BeforeAfter, Driver->FileName)) {
      ScheduleDriver(other);
    }
  }
}

bool EvaluateDepex(DRIVER_RECORD* Driver) {
  if (!Driver->Dependent || Driver->Before || Driver->After || Driver->Depex == nullptr) return false;
  UINT8* expression = Driver->Depex;
  const UINTN length = Driver->DepexSize - sizeof(EFI_COMMON_SECTION_HEADER);
  EVALUATION e{0};
  UINTN position = 0;
  while (position < length) {
    UINT8 opcode = expression[position];
    UINT8 a, b;
    switch (opcode) {
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
      case EFI_DEP_PUSH: {
        if (length - position - 1 < kGuidSize) return false;
        EFI_GUID protocol = common::ReadGuid(expression + position + 1);
        VOID* interface = nullptr;
        bool found = !EFI_ERROR(MmLocateProtocol(&protocol, nullptr, &interface));
        // A found protocol stays found: later passes skip the lookup.
        if (found) expression[position] = EFI_DEP_PUSH_FOUND;
        if (!Push(&e, found ? TRUE : FALSE)) return false;
        position += 1 + kGuidSize;
        continue;
      }
      case EFI_DEP_PUSH_FOUND:
        if (length - position - 1 < kGuidSize) return false;
        if (!Push(&e, TRUE)) return false;
        position += 1 + kGuidSize;
        continue;
      case EFI_DEP_AND:
        if (!Pop(&e, &a) || !Pop(&e, &b) || !Push(&e, (a && b) ? TRUE : FALSE)) return false;
        break;
      case EFI_DEP_OR:
        if (!Pop(&e, &a) || !Pop(&e, &b) || !Push(&e, (a || b) ? TRUE : FALSE)) return false;
        break;
      case EFI_DEP_NOT:
        if (!Pop(&e, &a) || !Push(&e, a ? FALSE : TRUE)) return false;
        break;
      case EFI_DEP_TRUE:
        if (!Push(&e, TRUE)) return false;
        break;
      case EFI_DEP_FALSE:
        if (!Push(&e, FALSE)) return false;
        break;
      case EFI_DEP_END:
        if (!Pop(&e, &a) || !a) return false;
        ScheduleDriver(Driver);
        return true;
      default:  // SOR and every unknown opcode
        return false;
    }
    ++position;
  }
  // Ran off the end without END.
  return false;
}

}  // namespace core

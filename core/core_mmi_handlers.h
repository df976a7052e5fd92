// The core's own MMI handlers: the four phase messages of the normal world, each turned into the
// installation of a phase protocol that drivers watch with protocol notifications.
#pragma once

#include "mm_system_table.h"

namespace core {

struct CORE_MMI_HANDLER_ROW {
  EFI_MM_HANDLER_ENTRY_POINT Handler;
  const EFI_GUID* HandlerType;  // null ends the table
  EFI_HANDLE DispatchHandle;    // filled by registration
  BOOLEAN UnRegister;           // the ready-to-lock handler removes these rows' registrations
};

// Registers every row, in order; a failed registration is ignored.
void RegisterCoreMmiHandlers();

// Forgets the registrations and the once-flags (a new start of the partition).
void ResetCoreMmiHandlers();

}  // namespace core

// The request loop: each supervisor call reports the outcome of the previous request and waits
// for the next one, which goes to the event entry that PartitionCpu put in the event-entry slot.
#pragma once

#include "mm_event_entry.h"
#include "svc.h"

namespace core {

// Response codes of the partition manager's MM interface.
inline constexpr INT32 MM_RESPONSE_SUCCESS = 0;
inline constexpr INT32 MM_RESPONSE_NOT_SUPPORTED = -1;
inline constexpr INT32 MM_RESPONSE_INVALID_PARAMETER = -2;
inline constexpr INT32 MM_RESPONSE_DENIED = -3;
inline constexpr INT32 MM_RESPONSE_NO_MEMORY = -5;

// The 8-byte event-entry cell in the core's data; its address goes into the HOB list.
MM_EVENT_ENTRY* EventEntrySlot();

// The response code that completes a request whose event entry returned Status.
INT32 ResponseStatusOf(EFI_STATUS Status);

// Host builds only: a hook that sees what each wait for the next request returned and may end
// the loop there (true). The image never sets one, so there the loop never returns.
using REQUEST_LOOP_EXIT_HOOK = bool (*)(const SVC_ARGS* Returned);
void SetRequestLoopExitHook(REQUEST_LOOP_EXIT_HOOK Hook);

// Serves requests for good, starting by completing start-up with FirstResponseStatus.
void RunRequestLoop(INT32 FirstResponseStatus);

// Empties the event-entry slot and removes the exit hook (a new start of the partition).
void ResetRequestLoop();

}  // namespace core

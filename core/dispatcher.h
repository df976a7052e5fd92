// The driver dispatcher: discovers the MM drivers of a firmware volume, orders them by their
// dependency expressions and BEFORE/AFTER rules, and loads and starts each one.
#pragma once

#include "common/list.h"
#include "efi_guid.h"
#include "efi_status.h"

namespace core {

inline constexpr UINT32 DRIVER_RECORD_SIGNATURE = 0x76726473;  // "sdrv"
inline constexpr UINT32 KNOWN_FV_SIGNATURE = 0x776F6E6B;       // "know"

// One discovered driver. Entries are never removed from the driver list; a driver goes from
// Dependent (discovered) to Scheduled (in the queue) to Initialized (load and start attempted).
struct DRIVER_RECORD {
  UINT32 Signature;
  common::LIST_ENTRY Link;           // in the driver list, discovery order
  common::LIST_ENTRY ScheduledLink;  // in the scheduled queue while Scheduled
  const UINT8* FirmwareVolume;
  EFI_GUID FileName;
  const UINT8* Pe32Data;  // just past the section header; null without a PE32 section
  UINT32 Pe32Size;        // the section's Size, header included
  UINT8* Depex;           // a pool copy of the expression (rewritten as pushes are found); null when empty
  UINT32 DepexSize;       // the section's Size, header included
  BOOLEAN Before;
  BOOLEAN After;
  EFI_GUID BeforeAfter;
  BOOLEAN Dependent;
  BOOLEAN Scheduled;
  BOOLEAN Initialized;
  UINT64 EntryPoint;
  UINT64 ImagePageBase;
  UINT64 ImagePageCount;
  BOOLEAN Started;  // its entry point ran and returned success
};

struct KNOWN_FV {
  UINT32 Signature;
  common::LIST_ENTRY Link;
  const UINT8* Volume;
};

// Discovers the drivers of the volume at Volume, which occupies VolumeSize bytes of memory.
// A volume already processed is not processed again.
EFI_STATUS ProcessFirmwareVolume(UINT8* Volume, UINT64 VolumeSize);

// Appends Driver to the scheduled queue, right after the BEFORE drivers that name it and right
// before the AFTER drivers that name it.
void ScheduleDriver(DRIVER_RECORD* Driver);
// Evaluates the driver's expression and schedules it when the expression is true; true when it did.
bool EvaluateDepex(DRIVER_RECORD* Driver);

// Loads and starts drivers pass after pass until none is ready. Runs once: EFI_NOT_FOUND when
// discovery found no driver, EFI_ALREADY_STARTED when called again.
EFI_STATUS DispatchDrivers();

// Whether every discovered driver was started and its entry point succeeded: false when one was
// never ready, failed to load or failed in its entry, and when there is no driver at all.
bool AllDriversStarted();

// The driver list, for the start-up and for checks.
common::LIST_ENTRY* DriverList();
inline DRIVER_RECORD* DriverOf(common::LIST_ENTRY* link) {
  return reinterpret_cast<DRIVER_RECORD*>(reinterpret_cast<UINT8*>(link) - offsetof(DRIVER_RECORD, Link));
}

// The scheduled queue (drivers linked through ScheduledLink), for checks.
common::LIST_ENTRY* ScheduledQueue();

// Forgets every record of the dispatcher (a new start of the partition).
void ResetDispatcher();

}  // namespace core

// The dispatcher's records, shared by discovery, expression evaluation and the dispatch loop.
#pragma once

#include "dispatcher.h"

namespace core {

struct DISPATCHER_STATE {
  common::LIST_ENTRY DriverList;      // every discovered driver, in discovery order
  common::LIST_ENTRY ScheduledQueue;  // drivers ready to load, first in first out
  common::LIST_ENTRY KnownVolumes;    // volumes already processed
  UINT8* DepexStack;                  // one byte per value; grows by DEPEX_STACK_GROWTH
  UINTN DepexStackCapacity;
  BOOLEAN Initialized;                // the lists are set up
  BOOLEAN Dispatched;                 // the dispatch loop ran
};

inline constexpr UINTN DEPEX_STACK_GROWTH = 4096;

DISPATCHER_STATE& Dispatcher();

}  // namespace core

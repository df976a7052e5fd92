#include "core_reset.h"

#include "allocation.h"
#include "core_mmi_handlers.h"
#include "dispatcher.h"
#include "hob_list.h"
#include "memory_attributes.h"
#include "mmi.h"
#include "page_allocator.h"
#include "pool_allocator.h"
#include "protocol_db.h"
#include "request_loop.h"
#include "services_table.h"

namespace core {

void ResetCoreRecords() {
  RouteCoreAllocations(nullptr);
  ResetPageAllocator();
  ResetPoolAllocator();
  ResetProtocolDatabase();
  ResetMmiRegistry();
  ResetCoreMmiHandlers();
  ResetServicesTable();
  ResetHobList();
  ResetRequestLoop();
  ResetDispatcher();
  ResetMemoryAttributeCalls();
}

}  // namespace core

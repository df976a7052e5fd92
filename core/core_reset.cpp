#include "core_reset.h"

#include "allocation.h"
#include "page_allocator.h"
#include "pool_allocator.h"
#include "protocol_db.h"
#include "services_table.h"

namespace core {

void ResetCoreRecords() {
  RouteCoreAllocations(nullptr);
  ResetPageAllocator();
  ResetPoolAllocator();
  ResetProtocolDatabase();
  ResetServicesTable();
}

}  // namespace core

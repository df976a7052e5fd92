/*
 * Checks the services table core::gMmst in two parts: what a reset writes into it, and how its
 * configuration table array grows, shrinks and keeps its order. Installing with a table pointer
 * adds or replaces an entry, while a null pointer removes one. Entries stay packed in install
 * order and NumberOfTableEntries tells how many are live, while the array itself may have more
 * room. Growth moves the array, so the tests compare its address before and after to see when that
 * happened.
 */
#include <cstring>

#include "common/guid.h"
#include "core/mmi.h"
#include "core/page_allocator.h"
#include "core/pool_allocator.h"
#include "core/protocol_db.h"
#include "core_fixture.h"
#include "guids.h"

namespace {

using coretest::CoreFixture;

// Varies only in the first field, so different numbers give different GUIDs.
EFI_GUID NumberedGuid(UINT32 n) { return EFI_GUID{0x1000 + n, 0x22, 0x33, {4, 5, 6, 7, 8, 9, 10, 11}}; }

class ServicesTable : public CoreFixture {};

TEST_F(ServicesTable, ResetFillsHeaderAndEverySlot) {
  // Three slots are spoiled first, so that their later values can come only from the reset.
  core::gMmst.NumberOfTableEntries = 7;
  core::gMmst.CurrentlyExecutingCpu = 3;
  core::gMmst.MmFreePool = nullptr;
  core::ResetServicesTable();
  const EFI_MM_SYSTEM_TABLE& t = core::gMmst;
  // Compared as bytes: four letters followed by four zeros fill the 64-bit signature.
  EXPECT_EQ(std::memcmp(&t.Hdr.Signature, "SMST\0\0\0\0", 8), 0);
  EXPECT_EQ(t.Hdr.Revision, 0x0001003Cu);
  EXPECT_EQ(t.Hdr.HeaderSize, 0x18u);
  EXPECT_EQ(t.Hdr.CRC32, 0u);
  EXPECT_EQ(t.MmFirmwareVendor, nullptr);
  EXPECT_EQ(t.MmAllocatePool, &core::MmAllocatePool);
  EXPECT_EQ(t.MmFreePool, &core::MmFreePool);
  EXPECT_EQ(t.MmAllocatePages, &core::MmAllocatePages);
  EXPECT_EQ(t.MmFreePages, &core::MmFreePages);
  EXPECT_EQ(t.MmStartupThisAp, nullptr);
  EXPECT_EQ(t.CurrentlyExecutingCpu, 0u);
  EXPECT_EQ(t.NumberOfTableEntries, 0u);
  EXPECT_EQ(t.MmConfigurationTable, nullptr);
  EXPECT_EQ(t.MmInstallConfigurationTable, &core::MmInstallConfigurationTable);
  EXPECT_EQ(t.MmInstallProtocolInterface, &core::MmInstallProtocolInterface);
  EXPECT_EQ(t.MmUninstallProtocolInterface, &core::MmUninstallProtocolInterface);
  EXPECT_EQ(t.MmHandleProtocol, &core::MmHandleProtocol);
  EXPECT_EQ(t.MmRegisterProtocolNotify, &core::MmRegisterProtocolNotify);
  EXPECT_EQ(t.MmLocateHandle, &core::MmLocateHandle);
  EXPECT_EQ(t.MmLocateProtocol, &core::MmLocateProtocol);
  EXPECT_EQ(t.MmiManage, &core::MmiManage);
  EXPECT_EQ(t.MmiHandlerRegister, &core::MmiHandlerRegister);
  EXPECT_EQ(t.MmiHandlerUnRegister, &core::MmiHandlerUnRegister);
  UINT8 data[8] = {};
  // The I/O accessors are filled with functions that refuse, so a driver calling one gets a status
  // instead of jumping through a null pointer.
  for (EFI_MM_CPU_IO accessor : {t.MmIo.Mem.Read, t.MmIo.Mem.Write, t.MmIo.Io.Read, t.MmIo.Io.Write}) {
    ASSERT_NE(accessor, nullptr);
    EXPECT_EQ(accessor(&t.MmIo, 0, 0x1000, 1, data), EFI_NOT_AVAILABLE_YET);
  }
}

class ConfigurationTable : public CoreFixture {
 protected:
  // The GUID is a local that is gone on return, yet tests compare VendorGuid later, so the table
  // has to hold its own copy.
  static EFI_STATUS Install(UINT32 n, void* table) {
    const EFI_GUID guid = NumberedGuid(n);
    return core::gMmst.MmInstallConfigurationTable(&core::gMmst, &guid, table, 0);
  }
  // Made-up addresses that are only compared, never dereferenced. The base keeps number 0 from
  // becoming null, which would mean removal.
  static void* TableOf(UINT32 n) { return reinterpret_cast<void*>(0x10000 + n * 8); }
};

TEST_F(ConfigurationTable, ReplacesAnExistingEntryInPlace) {
  ASSERT_EQ(Install(1, TableOf(1)), EFI_SUCCESS);
  ASSERT_EQ(Install(2, TableOf(2)), EFI_SUCCESS);
  // GUID 1 is already present, so the count stays 2 and slot 0 takes the new pointer without
  // moving GUID 2.
  ASSERT_EQ(Install(1, TableOf(9)), EFI_SUCCESS);
  ASSERT_EQ(core::gMmst.NumberOfTableEntries, 2u);
  EXPECT_EQ(core::gMmst.MmConfigurationTable[0].VendorTable, TableOf(9));
  EXPECT_TRUE(core::gMmst.MmConfigurationTable[1].VendorGuid == NumberedGuid(2));
}

TEST_F(ConfigurationTable, RemovingMovesLaterEntriesDownAndKeepsTheArray) {
  for (UINT32 n = 1; n <= 3; ++n) ASSERT_EQ(Install(n, TableOf(n)), EFI_SUCCESS);
  EFI_CONFIGURATION_TABLE* array = core::gMmst.MmConfigurationTable;
  // Removing the middle of three moves GUID 3 from index 2 to index 1 within the same array.
  // Repeating the removal finds no such entry.
  ASSERT_EQ(Install(2, nullptr), EFI_SUCCESS);
  ASSERT_EQ(core::gMmst.NumberOfTableEntries, 2u);
  EXPECT_TRUE(array[1].VendorGuid == NumberedGuid(3));
  EXPECT_EQ(array[1].VendorTable, TableOf(3));
  EXPECT_EQ(Install(2, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(Install(1, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Install(3, nullptr), EFI_SUCCESS);
  EXPECT_EQ(core::gMmst.NumberOfTableEntries, 0u);
  // Even with no entries left the array is kept, so the pointer does not become null.
  EXPECT_EQ(core::gMmst.MmConfigurationTable, array);
  EXPECT_EQ(core::gMmst.MmInstallConfigurationTable(&core::gMmst, nullptr, TableOf(1), 0), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigurationTable, GrowsBySixteenEntriesAndKeepsOrder) {
  for (UINT32 n = 0; n < 16; ++n) ASSERT_EQ(Install(n, TableOf(n)), EFI_SUCCESS);
  EFI_CONFIGURATION_TABLE* first = core::gMmst.MmConfigurationTable;
  // The seventeenth entry no longer fits and moves the array; a pointer read from the table before
  // an install may therefore be stale after it.
  ASSERT_EQ(Install(16, TableOf(16)), EFI_SUCCESS);
  EFI_CONFIGURATION_TABLE* grown = core::gMmst.MmConfigurationTable;
  EXPECT_NE(grown, first);
  for (UINT32 n = 17; n < 32; ++n) ASSERT_EQ(Install(n, TableOf(n)), EFI_SUCCESS);
  EXPECT_EQ(core::gMmst.MmConfigurationTable, grown) << "room for 32 entries after the first growth";
  ASSERT_EQ(core::gMmst.NumberOfTableEntries, 32u);
  for (UINT32 n = 0; n < 32; ++n) {
    EXPECT_TRUE(grown[n].VendorGuid == NumberedGuid(n)) << n;
    EXPECT_EQ(grown[n].VendorTable, TableOf(n));
  }
  // Entry 33 exceeds the 32 places and moves the array a second time.
  ASSERT_EQ(Install(32, TableOf(32)), EFI_SUCCESS);
  EXPECT_NE(core::gMmst.MmConfigurationTable, grown);
}

TEST_F(ConfigurationTable, FailedGrowthLeavesTheTableAsItWas) {
  for (UINT32 n = 0; n < 16; ++n) ASSERT_EQ(Install(n, TableOf(n)), EFI_SUCCESS);
  EFI_CONFIGURATION_TABLE* array = core::gMmst.MmConfigurationTable;
  core::RouteCoreAllocations(nullptr);  // every core allocation now fails
  EXPECT_EQ(Install(16, TableOf(16)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core::gMmst.NumberOfTableEntries, 16u);
  EXPECT_EQ(core::gMmst.MmConfigurationTable, array);
  // Allocation has to be routed back before the retry, which then grows the array and carries the
  // old sixteen entries over.
  core::RouteCoreAllocations(&core::gMmst);
  ASSERT_EQ(Install(16, TableOf(16)), EFI_SUCCESS);
  EXPECT_EQ(core::gMmst.MmConfigurationTable[15].VendorTable, TableOf(15));
  EXPECT_NE(core::gMmst.MmConfigurationTable, array) << "the failed growth left no room behind, so this one grew";
}

TEST_F(ConfigurationTable, RemovingFromAFullTableMovesOnlyLiveEntries) {
  // Sixteen entries fill the array: an entry beyond the last is pool slack, which the sanitizer
  // build poisons.
  for (UINT32 n = 0; n < 16; ++n) ASSERT_EQ(Install(n, TableOf(n)), EFI_SUCCESS);
  ASSERT_EQ(Install(0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(core::gMmst.NumberOfTableEntries, 15u);
  // GUID n must now be at index n - 1. Fifteen entries move; moving sixteen would read past the
  // end of the array.
  for (UINT32 n = 1; n < 16; ++n) {
    EXPECT_TRUE(core::gMmst.MmConfigurationTable[n - 1].VendorGuid == NumberedGuid(n)) << n;
    EXPECT_EQ(core::gMmst.MmConfigurationTable[n - 1].VendorTable, TableOf(n));
  }
}

}  // namespace

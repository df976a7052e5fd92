#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/guid.h"
#include "common/hob_search.h"
#include "common/le.h"
#include "common/span.h"
#include "common/svc_host.h"
#include "efi_status.h"
#include "guids.h"

namespace {

TEST(LittleEndian, ReadsAndWritesAtAnyAlignment) {
  alignas(8) UINT8 bytes[16] = {};
  // Offset 3 in an 8-aligned array is misaligned for every width tried. The value fills bytes 3 to
  // 10, lowest byte first.
  common::WriteLe64(bytes + 3, 0x1122334455667788ULL);
  EXPECT_EQ(bytes[3], 0x88);
  EXPECT_EQ(bytes[10], 0x11);
  EXPECT_EQ(common::ReadLe64(bytes + 3), 0x1122334455667788ULL);
  EXPECT_EQ(common::ReadLe32(bytes + 3), 0x55667788U);
  EXPECT_EQ(common::ReadLe16(bytes + 4), 0x6677);
}

TEST(Guid, ComparesBothHalvesUnaligned) {
  UINT8 buffer[40] = {};
  // Occupies bytes 1 to 16, so both 8-byte halves lie off their natural alignment.
  std::memcpy(buffer + 1, &EFI_GLOBAL_VARIABLE, 16);
  EXPECT_TRUE(common::GuidEquals(buffer + 1, &EFI_GLOBAL_VARIABLE));
  buffer[16] ^= 1;  // last byte of the second half
  EXPECT_FALSE(common::GuidEquals(buffer + 1, &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(EFI_GLOBAL_VARIABLE == EFI_IMAGE_SECURITY_DATABASE_GUID);
  // Registry form 8BE4DF61-93CA-11D2-AA0D-00E098032B8C is stored little-endian.
  const UINT8* raw = reinterpret_cast<const UINT8*>(&EFI_GLOBAL_VARIABLE);
  EXPECT_EQ(raw[0], 0x61);
  EXPECT_EQ(raw[4], 0xCA);
  EXPECT_EQ(raw[8], 0xAA);
}

TEST(ByteSpan, RefusesRangesThatLeaveTheView) {
  UINT8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  common::ByteSpan span(data, sizeof(data));
  UINT32 v = 0;
  // Bytes 4 to 7 end exactly at the view's end; starting at 5 would need a ninth byte.
  EXPECT_TRUE(span.Read32(4, &v));
  EXPECT_EQ(v, 0x08070605U);
  EXPECT_FALSE(span.Read32(5, &v));
  // In 64 bits the sum of offset and length wraps to 1, which a plain end check would accept.
  EXPECT_FALSE(span.Contains(~0ULL, 2));  // no wrap-around
  EXPECT_TRUE(span.Contains(8, 0));
  // Starts as true, so the test proves that Sub itself reports the failure.
  bool ok = true;
  (void)span.Sub(7, 2, &ok);
  EXPECT_FALSE(ok);
}

std::vector<UINT8> MakeHobList(const std::vector<std::pair<EFI_GUID, UINTN>>& records) {
  std::vector<UINT8> list;
  for (const auto& [guid, dataSize] : records) {
    // 24 bytes of header and GUID plus the data, rounded up to 8: for 5 data bytes, 29 becomes 32.
    // The search steps by this length, so it has to keep the next record aligned.
    UINTN length = (24 + dataSize + 7) & ~UINTN{7};
    std::vector<UINT8> rec(length, 0xA5);
    common::WriteLe16(rec.data(), EFI_HOB_TYPE_GUID_EXTENSION);
    common::WriteLe16(rec.data() + 2, static_cast<UINT16>(length));
    common::WriteLe32(rec.data() + 4, 0);
    std::memcpy(rec.data() + 8, &guid, 16);
    list.insert(list.end(), rec.begin(), rec.end());
  }
  UINT8 end[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  list.insert(list.end(), end, end + 8);
  return list;
}

TEST(FindGuidHob, FindsFirstMatchAndStopsAtTheEndRecord) {
  // The two records with the same GUID differ in data size, so a result of 32 shows that the first
  // one was returned.
  auto list = MakeHobList({{CPU_INFO_HOB_GUID, 5}, {NS_BUFFER_HOB_GUID, 32}, {NS_BUFFER_HOB_GUID, 8}});
  EFI_HOB_GUID_TYPE* hob = common::FindGuidHob(NS_BUFFER_HOB_GUID, list.data());
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(reinterpret_cast<UINT8*>(hob) - list.data(), 32);  // 24 + 5 rounded up to 32
  EXPECT_EQ(common::GuidHobDataSize(hob), 32U);
  EXPECT_EQ(common::FindGuidHob(MMRAM_RANGES_HOB_GUID, list.data()), nullptr);
  EXPECT_EQ(common::FindGuidHob(MMRAM_RANGES_HOB_GUID, nullptr), nullptr);
}

TEST(StatusName, NamesKnownValues) {
  EXPECT_STREQ(common::StatusName(EFI_NOT_FOUND), "EFI_NOT_FOUND");
  EXPECT_STREQ(common::StatusName(EFI_NOT_AVAILABLE_YET), "EFI_NOT_AVAILABLE_YET");
  // This value and the next share the low code 2 and differ in their top bits, so a name has to be
  // chosen by the full value.
  EXPECT_EQ(EFI_NOT_AVAILABLE_YET, 0xA000000000000002ULL);
  EXPECT_EQ(EFI_INVALID_PARAMETER, 0x8000000000000002ULL);
  EXPECT_STREQ(common::StatusName(0x8000000000001234ULL), "EFI_STATUS_UNKNOWN");
}

TEST(CallPartitionManager, ForwardsToTheInstalledHandler) {
  SVC_ARGS args{};
  // With no handler installed the call still returns an answer: Arg[0], zero before, is filled in.
  common::SetSvcHandler(nullptr, nullptr);
  common::CallPartitionManager(&args);
  EXPECT_EQ(args.Arg[0], 0x84000060ULL);
  int calls = 0;
  common::SetSvcHandler(
      [](SVC_ARGS* a, void* ctx) {
        // A lambda without captures converts to a plain function pointer, so the counter has to
        // travel through ctx.
        ++*static_cast<int*>(ctx);
        a->Arg[0] = FFA_MSG_SEND_DIRECT_RESP;
        a->Arg[3] = a->Arg[4] + 1;
      },
      &calls);
  args = {};
  args.Arg[4] = 41;
  common::CallPartitionManager(&args);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(args.Arg[3], 42U);
  // The handler's context points at the local calls, so it must be uninstalled before that
  // variable goes out of scope.
  common::SetSvcHandler(nullptr, nullptr);
}

}  // namespace

#include "common/mem.h"

namespace {

// A zero-length copy, fill or compare is a no-op even with null pointers (the sanitizer build
// reports a null passed to the C functions, which is why the helpers never call them then).
TEST(MemoryHelpers, ZeroLengthTouchesNothingEvenWithNullPointers) {
  UINT8 bytes[4] = {1, 2, 3, 4};
  void* none = nullptr;
  common::CopyMem(bytes, none, 0);
  common::CopyMem(none, bytes, 0);
  common::SetMem(none, 0, 0xAA);
  common::ZeroMem(none, 0);
  EXPECT_EQ(common::CompareMem(none, bytes, 0), 0);
  EXPECT_EQ(bytes[0], 1);
  common::CopyMem(bytes + 1, bytes, 3);  // overlapping moves stay moves
  // The bytes end as 1, 1, 2, 3. A plain forward byte copy would have spread the first byte and
  // left 1 here.
  EXPECT_EQ(bytes[3], 3);
}

}  // namespace

namespace {

// The copy that calls nothing moves exactly the bytes asked for at every length around its
// block and step sizes, from and to any alignment, and writes nothing before or after them.
TEST(MemoryHelpers, DisjointCopyMovesExactlyTheBytesAskedFor) {
  for (UINTN length : {0u, 1u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u, 200u,
                       343u, 4096u}) {
    for (UINTN offset : {0u, 1u, 7u}) {
      std::vector<UINT8> source(length + 16), target(length + 32, 0xEE);
      for (UINTN i = 0; i < source.size(); ++i) source[i] = static_cast<UINT8>(i * 7 + length);
      common::CopyDisjointMem(target.data() + 8 + offset, source.data() + offset, length);
      for (UINTN i = 0; i < target.size(); ++i) {
        const bool inside = i >= 8 + offset && i < 8 + offset + length;
        ASSERT_EQ(target[i], inside ? source[i - 8] : 0xEE) << "length " << length << " offset " << offset << " at " << i;
      }
    }
  }
}

}  // namespace

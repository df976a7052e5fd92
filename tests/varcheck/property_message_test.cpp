#include <cstring>
#include <string>
#include <vector>

#include "check_fixture.h"
#include "common/le.h"
#include "guids.h"

namespace var::testing {
namespace {

// A VAR_MM_PROPERTY payload: VendorGuid at 0, NameSize at 16, property at 24, name at 48.
std::vector<UINT8> Message(const std::u16string& name, UINT64 nameSize, const VAR_CHECK_PROPERTY& property,
                           size_t extra = 0) {
  std::vector<UINT8> payload(48 + name.size() * 2 + extra, 0);
  std::memcpy(payload.data(), &EFI_GLOBAL_VARIABLE, 16);
  common::WriteLe64(payload.data() + 16, nameSize);
  std::memcpy(payload.data() + 24, &property, 24);
  std::memcpy(payload.data() + 48, name.data(), name.size() * 2);
  return payload;
}

std::u16string Terminated(const char16_t* s) { return std::u16string(s) + u'\0'; }

using PropertyMessage = CheckFramework;

TEST_F(PropertyMessage, NameMustLieInsideThePayloadAndEndThere) {
  VAR_CHECK_PROPERTY p = Property(0x7, 1, 9);
  std::u16string name = Terminated(u"Foo");  // 8 bytes
  struct Case {
    const char* what;
    std::vector<UINT8> payload;
    EFI_STATUS expected;
  } cases[] = {
      {"well formed", Message(name, 8, p), EFI_SUCCESS},
      {"name runs past the payload", Message(name, 10, p), EFI_ACCESS_DENIED},
      {"NameSize + 48 wraps", Message(name, ~0ULL - 40, p), EFI_ACCESS_DENIED},
      // Wrapped, the "last unit" would be the property's zero Property field at 26.
      {"NameSize + 48 wraps onto zero bytes", Message(name, ~0ULL - 19, p), EFI_ACCESS_DENIED},
      {"NameSize 0", Message(name, 0, p), EFI_ACCESS_DENIED},
      {"NameSize 1", Message(name, 1, p), EFI_ACCESS_DENIED},
      {"last unit not the terminator", Message(u"Foo", 6, p, 2), EFI_ACCESS_DENIED},
      {"odd NameSize rounds down to the terminator", Message(name, 9, p, 1), EFI_SUCCESS},
      {"header cut short", std::vector<UINT8>(47, 0), EFI_ACCESS_DENIED},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckPropertyMessage(c.payload.data(), c.payload.size()), c.expected);
  }
}

TEST_F(PropertyMessage, SetThenGetThroughMessages) {
  VAR_CHECK_PROPERTY p = Property(0x7, 3, 9, VAR_PROPERTY_READ_ONLY);
  std::vector<UINT8> set = Message(Terminated(u"Foo"), 8, p);
  ASSERT_EQ(SetPropertyFromMessage(set.data() + 0, set.size()), EFI_SUCCESS);

  // Read back into a message whose property field is garbage and which lies unaligned.
  std::vector<UINT8> buffer(1 + 48 + 8, 0xEE);
  std::vector<UINT8> get = Message(Terminated(u"Foo"), 8, Property(0, 0, 0, 0, 0xEEEE));
  std::memcpy(buffer.data() + 1, get.data(), get.size());
  ASSERT_EQ(GetPropertyIntoMessage(buffer.data() + 1, get.size()), EFI_SUCCESS);
  VAR_CHECK_PROPERTY out;
  std::memcpy(&out, buffer.data() + 1 + 24, sizeof(out));
  EXPECT_EQ(out.Revision, 1);
  EXPECT_EQ(out.Property, VAR_PROPERTY_READ_ONLY);
  EXPECT_EQ(out.Attributes, 0x7u);
  EXPECT_EQ(out.MinSize, 3u);
  EXPECT_EQ(out.MaxSize, 9u);

  // Unknown name: EFI_NOT_FOUND and the property bytes are left alone.
  std::vector<UINT8> missing = Message(Terminated(u"Bar"), 8, Property(0, 0, 0, 0, 0xEEEE));
  EXPECT_EQ(GetPropertyIntoMessage(missing.data(), missing.size()), EFI_NOT_FOUND);
  EXPECT_EQ(common::ReadLe16(missing.data() + 24), 0xEEEE);
}

TEST_F(PropertyMessage, SetRefusesUnterminatedNameWithoutTouchingTheTable) {
  VAR_CHECK_PROPERTY p = Property(0x7, 1, 1);
  std::vector<UINT8> set = Message(u"Foo", 6, p);  // no terminator anywhere in the payload
  EXPECT_EQ(SetPropertyFromMessage(set.data(), set.size()), EFI_ACCESS_DENIED);
  EXPECT_EQ(CurrentCheckState()->EntryCount, 0u);
  // A terminated name with the wrong revision reaches SetProperty and is refused there.
  std::vector<UINT8> bad = Message(Terminated(u"Foo"), 8, Property(0x7, 1, 1, 0, 2));
  EXPECT_EQ(SetPropertyFromMessage(bad.data(), bad.size()), EFI_INVALID_PARAMETER);
  // An empty name (NameSize 2, just the terminator).
  std::vector<UINT8> empty = Message(Terminated(u""), 2, p);
  EXPECT_EQ(SetPropertyFromMessage(empty.data(), empty.size()), EFI_INVALID_PARAMETER);
  LockVariableChecks();
  std::vector<UINT8> late = Message(Terminated(u"Foo"), 8, p);
  EXPECT_EQ(SetPropertyFromMessage(late.data(), late.size()), EFI_ACCESS_DENIED);
  EXPECT_EQ(CurrentCheckState()->EntryCount, 0u);
}

}  // namespace
}  // namespace var::testing

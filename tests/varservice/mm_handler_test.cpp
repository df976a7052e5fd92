// The variable MM protocol's message rules: pre-checks, the access and name checks, the phase
// and property functions and the runtime-cache requests, sent as raw payloads.
#include "tests/support/optee_backend.h"
#include "var_service_fixture.h"

#include <signal.h>
#include <sys/ucontext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "common/le.h"

namespace vartest {
namespace {

using platform::kNoAnswer;
// The largest payload served, 10228 bytes. A body has 16 more bytes in front of it for the
// function number and the ReturnStatus, so the largest body is 10244 bytes.
constexpr uint64_t kCeiling = 10240 + 48 - 60;

// A VAR_MM_ACCESS payload: GUID, DataSize, NameSize, Attributes, Name, then room for data.
Bytes Access(const std::u16string& name, uint64_t dataSize, uint64_t nameSize, size_t room, uint32_t attributes = 0) {
  // The two sizes are written as the caller claims them and are not derived from the real name or
  // room, which lets a test send sizes that do not match the payload. No terminator is added, so a
  // caller that wants one puts it into the name.
  Bytes p(36 + name.size() * 2 + room, 0);
  std::memcpy(p.data(), &kVendor, 16);
  common::WriteLe64(p.data() + 16, dataSize);
  common::WriteLe64(p.data() + 24, nameSize);
  common::WriteLe32(p.data() + 32, attributes);
  std::memcpy(p.data() + 36, name.data(), name.size() * 2);
  return p;
}

class MmHandlerFixture : public VarServiceTest {
 protected:
  // The payload is taken by value, so the reply lands in the local copy and the caller's bytes
  // stay as they were. A test that needs the returned fields calls Client().Raw with its own
  // buffer.
  EFI_STATUS Raw(uint64_t function, Bytes payload) { return Client().Raw(function, &payload); }
  // A whole body, sent as it stands; the ReturnStatus that came back.
  EFI_STATUS Body(const Bytes& body) {
    platform::CommunicateReply reply = platform::Communicate(Channel(), MM_VARIABLE_PROTOCOL_GUID, body);
    EXPECT_TRUE(reply.Succeeded());
    // The ReturnStatus is the second 8-byte field of the body. A reply shorter than 16 bytes
    // cannot hold it and counts as no answer.
    return reply.Message.size() >= 16 ? common::ReadLe64(reply.Message.data() + 8) : kNoAnswer;
  }
  uint8_t* Ns(size_t offset) { return NsBuffer() + offset; }
};
using MmHandler = OnEveryBackend<MmHandlerFixture>;

TEST_P(MmHandler, PreChecksGiveNoAnswerOrUnsupported) {
  Bytes shortBody(15, 0);
  common::WriteLe64(shortBody.data(), 11);
  // The 7 bytes after the function number are only part of a ReturnStatus, so the body stops one
  // byte short of a full header.
  std::memset(shortBody.data() + 8, 0xEE, 7);
  EXPECT_EQ(Body(shortBody), kNoAnswer) << "a 15-byte body is not read";

  Bytes full(16 + kCeiling, 0);
  common::WriteLe64(full.data(), 11);
  // The ReturnStatus field starts out as kNoAnswer, so a handler that leaves the body alone is
  // told apart from one that answers. Body() does not change the vector, so the preset still
  // stands for the longer request below.
  common::WriteLe64(full.data() + 8, kNoAnswer);
  EXPECT_EQ(Body(full), EFI_SUCCESS) << "a payload at the ceiling is served";
  full.push_back(0);
  EXPECT_EQ(Body(full), kNoAnswer) << "one byte over the ceiling is not";

  EXPECT_EQ(Raw(0, Bytes(8)), EFI_UNSUPPORTED);
  EXPECT_EQ(Raw(15, Bytes(8)), EFI_UNSUPPORTED);
  // Function 7 is refused even with an empty payload, so its answer does not depend on a minimum
  // length.
  EXPECT_EQ(Raw(7, {}), EFI_UNSUPPORTED);

  uint64_t ceiling = 0;
  EXPECT_EQ(Client().GetPayloadSize(&ceiling), EFI_SUCCESS);
  EXPECT_EQ(ceiling, kCeiling);
  // Seven bytes are too few for the parameters of these functions. They give no answer at all,
  // unlike the unsupported numbers above, which do get a status.
  for (uint64_t function : {1, 2, 3, 4, 10, 11, 14}) EXPECT_EQ(Raw(function, Bytes(7)), kNoAnswer) << function;
}

TEST_P(MmHandler, AccessChecksOfGetAndSetVariable) {
  ASSERT_EQ(Set("Twenty", NV_BS_RT, Bytes(20, 0x42)), EFI_SUCCESS);
  const std::u16string name = u"Twenty";
  // Six characters and the terminator make 7 units of 2 bytes.
  const uint64_t nameSize = 14;
  // Each case breaks one rule. Data beyond the payload: 36 + 14 + 5 = 55 bytes are claimed but 54
  // sent. First overflow: DataSize is 2^64 - 36, so adding 36 wraps to 0. Second overflow: 2^64 -
  // 41 + 36 does not wrap yet, but adding the 14 name bytes does and gives 9. A sum checked only
  // at its end would let both pass as small.
  struct Case {
    const char* label;
    Bytes payload;
    EFI_STATUS expected;
  } cases[] = {
      {"35-byte payload", Bytes(35, 0), kNoAnswer},
      {"NameSize 0", Access(name + u'\0', 0, 0, 0), EFI_ACCESS_DENIED},
      {"name and data beyond the payload", Access(name + u'\0', 5, nameSize, 4), EFI_ACCESS_DENIED},
      {"DataSize + 36 overflows", Access(name + u'\0', ~0ULL - 35, nameSize, 0), EFI_ACCESS_DENIED},
      {"NameSize + DataSize overflows", Access(name + u'\0', ~0ULL - 40, nameSize, 0), EFI_ACCESS_DENIED},
      {"name without its terminator", Access(name + u'x', 0, nameSize, 0), EFI_ACCESS_DENIED},
      {"NameSize 1", Access(name + u'\0', 0, 1, 0), EFI_ACCESS_DENIED},
      {"odd NameSize ending in the null", Access(name + u'\0', 0, nameSize + 1, 1), EFI_BUFFER_TOO_SMALL},
      // The unit checked ends at the even size below NameSize: the odd byte is not part of it.
      {"odd NameSize, spare byte set", Access(name + u'\0', 0, nameSize + 1, 1), EFI_BUFFER_TOO_SMALL},
  };
  // The spare byte follows the 14 name bytes, at payload offset 50. Only the last case sets it,
  // and the answer must be the same as with a zero there.
  cases[std::size(cases) - 1].payload[36 + nameSize] = 0xAA;
  for (const Case& c : cases) {
    EXPECT_EQ(Raw(1, c.payload), c.expected) << "get: " << c.label;
    // The cases that pass the checks are not sent as a set: with DataSize 0 that would ask for a
    // deletion, and "Twenty" must still be there for the size check below.
    if (c.expected != EFI_BUFFER_TOO_SMALL) {
      EXPECT_EQ(Raw(3, c.payload), c.expected) << "set: " << c.label;
    }
  }

  // Too small a buffer: the size needed and the attributes come back.
  Bytes p = Access(name + u'\0', 10, nameSize, 10);
  // This call uses the test's own buffer because the handler returns DataSize (offset 16) and
  // Attributes (offset 32) in the payload.
  EXPECT_EQ(Client().Raw(1, &p), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(common::ReadLe64(p.data() + 16), 20u);
  EXPECT_EQ(common::ReadLe32(p.data() + 32), NV_BS_RT);
}

TEST_P(MmHandler, GetNextVariableNameChecksTheWholeNameBuffer) {
  ASSERT_EQ(Set("Only", NV_BS_RT, Text("1")), EFI_SUCCESS);
  // Room for the first name there is (the authenticated layer's "SignatureSupport" is the longest).
  Bytes p(24 + 64, 0);
  // The name starts at offset 24, after the GUID and NameSize, so 64 fills the 88-byte payload
  // exactly.
  common::WriteLe64(p.data() + 16, 64);
  EXPECT_EQ(Raw(2, p), EFI_SUCCESS);
  p.assign(p.size(), 0);
  common::WriteLe64(p.data() + 16, 64);
  // The last 2-byte unit of a 64-byte name buffer starts at 62. The check looks at that unit, not
  // at where the string ends.
  p[24 + 62] = 'x';  // the name (empty) ends early, but the buffer's last unit is not null
  EXPECT_EQ(Raw(2, p), EFI_ACCESS_DENIED);
  p[24 + 62] = 0;
  // 24 + 65 = 89 is one byte more than the payload has. The last unit is null again, so only the
  // length can be the reason.
  common::WriteLe64(p.data() + 16, 65);
  EXPECT_EQ(Raw(2, p), EFI_ACCESS_DENIED) << "NameSize beyond the payload";
}

TEST_P(MmHandler, PhaseAndPropertyFunctions) {
  EXPECT_EQ(Client().LockVariable(ToName("Any"), kVendor), EFI_NOT_READY);
  // The last two values are the smallest and largest data size; the writes at the end of the test
  // use 5 bytes, one too many, and then 4.
  platform::VarProperty property{1, 0, NV_BS_RT, 1, 4};
  EXPECT_EQ(Client().SetProperty(ToName("Prop"), kVendor, property), EFI_SUCCESS);
  platform::VarProperty read;
  EXPECT_EQ(Client().GetProperty(ToName("Prop"), kVendor, &read), EFI_SUCCESS);
  EXPECT_EQ(read.MaxSize, 4u);

  // Function 9 with a name that runs off the payload is refused, not read past its end.
  Bytes unterminated(48 + 4, 0);
  common::WriteLe64(unterminated.data() + 16, 4);
  common::WriteLe16(unterminated.data() + 24, 1);
  unterminated[48] = 'A';
  unterminated[50] = 'B';
  EXPECT_EQ(Raw(9, unterminated), EFI_ACCESS_DENIED);

  // After the signal the rules can still be read but no longer changed, and from here on they are
  // applied to writes.
  SignalEndOfDxe();
  EXPECT_EQ(Client().LockVariable(ToName("Any"), kVendor), EFI_ACCESS_DENIED);
  EXPECT_EQ(Client().SetProperty(ToName("Prop"), kVendor, property), EFI_ACCESS_DENIED);
  EXPECT_EQ(Client().GetProperty(ToName("Prop"), kVendor, &read), EFI_SUCCESS);
  EXPECT_EQ(Set("Prop", NV_BS_RT, Bytes(5, 1)), EFI_INVALID_PARAMETER) << "the property now applies";
  EXPECT_EQ(Set("Prop", NV_BS_RT, Bytes(4, 1)), EFI_SUCCESS);
}

TEST_P(MmHandler, ReadyToBootAfterExitBootServicesRunsNothing) {
  // No end-of-DXE signal comes before this, so ready to boot would be the first chance to run
  // those actions. The refusal has to come before them, which the missing flag and the still open
  // properties confirm.
  ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(Client().ReadyToBoot(), EFI_UNSUPPORTED);
  EXPECT_EQ(GetStatus("VarErrorFlag", VAR_ERROR_FLAG_GUID), EFI_NOT_FOUND) << "no end-of-DXE actions ran";
  platform::VarProperty property{1, 0, 0, 0, 1};
  EXPECT_EQ(Client().SetProperty(ToName("Still"), kVendor, property), EFI_SUCCESS) << "not locked";
}

TEST_P(MmHandler, RuntimeCacheInfo) {
  SKIP_ON_OPTEE(Kind(), "sends addresses of the normal world's buffer, which OP-TEE copies into one whose address the normal world never learns");
  platform::VarCacheInfo info;
  ASSERT_EQ(Client().GetRuntimeCacheInfo(&info), EFI_SUCCESS);
  EXPECT_EQ(info.HobStoreSize, 0u);
  EXPECT_EQ(info.NvStoreSize, 0x3FB8u);
  EXPECT_EQ(info.VolatileStoreSize, 0x4000u);
  EXPECT_EQ(info.AuthFormat, 1u);
}

// The peer's cache copies live in the non-secure buffer, behind the message area.
class RuntimeCacheFixture : public MmHandlerFixture {
 protected:
  static constexpr size_t kFlags = 0x4000;
  static constexpr size_t kNvCopy = 0x5000;
  static constexpr size_t kVolatileCopy = 0x9000;
  // Writes the Size fields as well as building the addresses, because the service checks a copy's
  // extent by the Size in its header. A test that wants another Size must write it after this
  // call. HobCache stays at its default, which the service accepts.
  platform::VarCacheContext Context() {
    common::WriteLe32(Ns(kNvCopy + 16), 0x3FB8);
    common::WriteLe32(Ns(kVolatileCopy + 16), 0x4000);
    platform::VarCacheContext c;
    c.ReadLock = Address(kFlags);
    c.PendingUpdate = Address(kFlags + 1);
    c.HobFlushComplete = Address(kFlags + 2);
    c.NvCache = Address(kNvCopy);
    c.VolatileCache = Address(kVolatileCopy);
    return c;
  }
  uint64_t Address(size_t offset) { return NsAddress(offset); }
};
using RuntimeCache = OnEveryBackend<RuntimeCacheFixture>;

TEST_P(RuntimeCache, ContextAddressesMustLieInTheNonSecureBuffer) {
  SKIP_ON_OPTEE(Kind(), "sends addresses of the normal world's buffer, which OP-TEE copies into one whose address the normal world never learns");
  platform::VarCacheContext inside = Context();
  uint8_t partitionMemory[64] = {};
  common::WriteLe32(partitionMemory + 16, 28);
  struct Case {
    const char* label;
    void (*change)(platform::VarCacheContext&, uint64_t partition, uint64_t nsEnd);
  } cases[] = {
      {"NvCache in partition memory", [](auto& c, uint64_t p, uint64_t) { c.NvCache = p; }},
      {"a flag in partition memory", [](auto& c, uint64_t p, uint64_t) { c.ReadLock = p; }},
      {"HobCache in partition memory", [](auto& c, uint64_t p, uint64_t) { c.HobCache = p; }},
      {"VolatileCache past the buffer's end", [](auto& c, uint64_t, uint64_t end) { c.VolatileCache = end - 0x100; }},
      {"a missing flag", [](auto& c, uint64_t, uint64_t) { c.HobFlushComplete = 0; }},
  };
  const uint64_t nsEnd = Address(0) + NsBufferSize();
  for (const Case& c : cases) {
    platform::VarCacheContext context = inside;
    c.change(context, reinterpret_cast<uint64_t>(partitionMemory), nsEnd);
    common::WriteLe32(Ns(0x10000 - 0x100 + 16), 0x4000);
    EXPECT_EQ(Client().InitRuntimeCache(context), EFI_ACCESS_DENIED) << c.label;
  }
  EXPECT_EQ(Raw(12, Bytes(40)), EFI_ACCESS_DENIED) << "40-byte payload";
  EXPECT_EQ(Client().InitRuntimeCache(inside), EFI_SUCCESS);
}

// Each bound that keeps the partition's flag and copy writes inside the non-secure buffer, on
// both sides of it.
TEST_P(RuntimeCache, EveryBoundOfTheContextHoldsToTheByte) {
  SKIP_ON_OPTEE(Kind(), "sends addresses of the normal world's buffer, which OP-TEE copies into one whose address the normal world never learns");
  uint8_t partitionMemory[64] = {};
  const uint64_t base = Address(0);
  const uint64_t end = base + NsBufferSize();
  const uint64_t tail = end - 0x100;  // a copy in the buffer's last 0x100 bytes
  struct Case {
    const char* label;
    void (*change)(platform::VarCacheContext&, uint64_t partition, uint64_t base, uint64_t end);
    uint32_t tailSize;  // Size of the copy header at `tail`
    EFI_STATUS expected;
  } cases[] = {
      {"PendingUpdate in partition memory", [](auto& c, uint64_t p, uint64_t, uint64_t) { c.PendingUpdate = p; }, 0, EFI_ACCESS_DENIED},
      {"HobFlushComplete in partition memory", [](auto& c, uint64_t p, uint64_t, uint64_t) { c.HobFlushComplete = p; }, 0, EFI_ACCESS_DENIED},
      {"a flag just past the buffer", [](auto& c, uint64_t, uint64_t, uint64_t e) { c.ReadLock = e; }, 0, EFI_ACCESS_DENIED},
      {"a flag just before the buffer", [](auto& c, uint64_t, uint64_t b, uint64_t) { c.PendingUpdate = b - 1; }, 0, EFI_ACCESS_DENIED},
      {"a copy one byte longer than the buffer's rest", [](auto& c, uint64_t, uint64_t, uint64_t e) { c.VolatileCache = e - 0x100; }, 0x101, EFI_ACCESS_DENIED},
      {"a copy whose Size is below its header", [](auto& c, uint64_t, uint64_t, uint64_t e) { c.NvCache = e - 0x100; }, 27, EFI_ACCESS_DENIED},
      {"a copy starting just before the buffer", [](auto& c, uint64_t, uint64_t b, uint64_t) { c.HobCache = b - 1; }, 0, EFI_ACCESS_DENIED},
      {"a flag on the buffer's last byte", [](auto& c, uint64_t, uint64_t, uint64_t e) { c.ReadLock = e - 1; }, 0, EFI_SUCCESS},
      {"a copy of exactly its header", [](auto& c, uint64_t, uint64_t, uint64_t e) { c.HobCache = e - 0x100; }, 28, EFI_SUCCESS},
      {"a copy ending at the buffer's end", [](auto& c, uint64_t, uint64_t, uint64_t e) { c.VolatileCache = e - 0x100; }, 0x100, EFI_SUCCESS},
      // The request itself sits at the buffer's start; its MessageLength (64) reads as the Size.
      {"a copy at the buffer's first byte", [](auto& c, uint64_t, uint64_t b, uint64_t) { c.HobCache = b; }, 0, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    platform::VarCacheContext context = Context();
    common::WriteLe32(Ns(tail - base + 16), c.tailSize);
    c.change(context, reinterpret_cast<uint64_t>(partitionMemory), base, end);
    EXPECT_EQ(Client().InitRuntimeCache(context), c.expected) << c.label;
  }
}

TEST_P(RuntimeCache, CopiesFollowEveryChangeAndWaitForTheReadLock) {
  SKIP_ON_OPTEE(Kind(), "sends addresses of the normal world's buffer, which OP-TEE copies into one whose address the normal world never learns");
  ASSERT_EQ(Client().InitRuntimeCache(Context()), EFI_SUCCESS);
  EXPECT_EQ(*Ns(kFlags + 1), 1u) << "pending until the first flush";
  ASSERT_EQ(Set("Cached", NV_BS_RT, Text("abc")), EFI_SUCCESS);
  EXPECT_EQ(*Ns(kFlags + 1), 0u);
  EXPECT_EQ(std::memcmp(Ns(kNvCopy), StoreBytes().data() + kVolumeHeaderLength, 0x3FB8), 0) << "the NV store is copied";

  *Ns(kFlags) = 1;  // the peer reads its copies
  ASSERT_EQ(Set("Cached", NV_BS_RT, Text("xyz")), EFI_SUCCESS);
  EXPECT_EQ(*Ns(kFlags + 1), 1u);
  EXPECT_NE(std::memcmp(Ns(kNvCopy), StoreBytes().data() + kVolumeHeaderLength, 0x3FB8), 0) << "held while locked";
  EXPECT_EQ(Client().SyncRuntimeCache(), EFI_SUCCESS);
  EXPECT_EQ(*Ns(kFlags + 1), 0u);
  EXPECT_EQ(std::memcmp(Ns(kNvCopy), StoreBytes().data() + kVolumeHeaderLength, 0x3FB8), 0);

  SignalEndOfDxe();
  EXPECT_EQ(Client().InitRuntimeCache(Context()), EFI_ACCESS_DENIED) << "fixed after the end of DXE";
}

TEST_P(RuntimeCache, AFlushNeverWritesPastTheCopysOwnSizeAndNeverTouchesTheHobCopy) {
  SKIP_ON_OPTEE(Kind(), "sends addresses of the normal world's buffer, which OP-TEE copies into one whose address the normal world never learns");
  platform::VarCacheContext context = Context();
  common::WriteLe32(Ns(kNvCopy + 16), 0x100);  // the peer made its NV copy small
  std::memset(Ns(kNvCopy + 0x100), 0x5A, 16);
  constexpr size_t kHobCopy = 0xE000;
  std::memset(Ns(kHobCopy), 0x6B, 64);
  common::WriteLe32(Ns(kHobCopy + 16), 64);
  context.HobCache = Address(kHobCopy);
  ASSERT_EQ(Client().InitRuntimeCache(context), EFI_SUCCESS);
  ASSERT_EQ(Set("Cached", NV_BS_RT, Bytes(600, 3)), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Ns(kNvCopy), StoreBytes().data() + kVolumeHeaderLength, 0x100), 0);
  EXPECT_EQ(*Ns(kNvCopy + 0x100), 0x5A) << "nothing beyond the copy's Size";
  EXPECT_EQ(*Ns(kHobCopy), 0x6B);
  EXPECT_EQ(*Ns(kFlags + 2), 0u) << "HobFlushComplete cleared and left clear";
}

TEST_P(RuntimeCache, NothingIsWrittenToPeerMemoryBeforeTheContextArrives) {
  SKIP_ON_OPTEE(Kind(), "sends addresses of the normal world's buffer, which OP-TEE copies into one whose address the normal world never learns");
  std::memset(Ns(kFlags), 0x77, 0x10000 - kFlags);
  ASSERT_EQ(Set("Early", NV_BS_RT, Text("e")), EFI_SUCCESS);
  ASSERT_EQ(Set("EarlyVolatile", BS_RT, Text("v")), EFI_SUCCESS);
  for (size_t i = kFlags; i < 0x10000; ++i) ASSERT_EQ(*Ns(i), 0x77) << i;
  EXPECT_EQ(Client().SyncRuntimeCache(), EFI_UNSUPPORTED) << "no context to flush to";
}

// Boot-time-only variables are the firmware's secrets: from the exit-boot-services request on,
// no byte of their names or values lies anywhere in the non-secure buffer, whatever the read
// lock says, while the runtime variables stay readable in the copies as the peer reads them.
class BootSecrets : public RuntimeCacheFixture {
 protected:
  struct Secret {
    const char* name;
    uint32_t attributes;
    const char* value;
  };
  static constexpr Secret kSecrets[] = {{"BootKeyNv", NV_BS, "nv-secret-5d1e0b7c"},
                                        {"BootKeyVolatile", EFI_VARIABLE_BOOTSERVICE_ACCESS, "vol-secret-93a4f2e6"}};
  static Bytes Utf16(const std::string& s) {
    Bytes b;
    for (char c : s) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
    return b;
  }
  // Where a byte string first appears in the whole buffer, or npos.
  size_t Find(const Bytes& needle) {
    const uint8_t* begin = NsBuffer();
    const uint8_t* end = begin + NsBufferSize();
    const uint8_t* at = std::search(begin, end, needle.begin(), needle.end());
    return at == end ? std::string::npos : static_cast<size_t>(at - begin);
  }
  void ExpectNoSecretInTheBuffer(const char* when) {
    for (const Secret& s : kSecrets) {
      EXPECT_EQ(Find(Utf16(s.name)), std::string::npos) << s.name << "'s name " << when;
      EXPECT_EQ(Find(Text(s.value)), std::string::npos) << s.name << "'s value " << when;
    }
  }
  // The live records of a copy, as the peer's reader walks it: name -> data.
  std::map<std::string, Bytes> PeerView(size_t copy) {
    std::map<std::string, Bytes> view;
    const uint32_t size = common::ReadLe32(Ns(copy + 16));
    for (size_t at = 28; at + kAuthHeader <= size && common::ReadLe16(Ns(copy + at)) == 0x55AA;) {
      const uint8_t state = *Ns(copy + at + 2);
      const uint32_t nameSize = common::ReadLe32(Ns(copy + at + 36));
      const uint32_t dataSize = common::ReadLe32(Ns(copy + at + 40));
      if (state == 0x3F || state == 0x3E) {
        std::string name;
        for (uint32_t i = 0; i + 2 < nameSize; i += 2) name += static_cast<char>(*Ns(copy + at + kAuthHeader + i));
        const uint8_t* data = Ns(copy + at + kAuthHeader + nameSize);
        view[name] = Bytes(data, data + dataSize);
      }
      at = (at + kAuthHeader + nameSize + dataSize + 3) & ~size_t{3};
    }
    return view;
  }
};
using BootSecretsOnEveryBackend = OnEveryBackend<BootSecrets>;

TEST_P(BootSecretsOnEveryBackend, NeverReachNormalWorldMemoryAfterExitBootServices) {
  SKIP_ON_OPTEE(Kind(), "the runtime cache names addresses in the non-secure buffer, which the normal world never learns there");
  ASSERT_EQ(Client().InitRuntimeCache(Context()), EFI_SUCCESS);
  for (const Secret& s : kSecrets) ASSERT_EQ(Set(s.name, s.attributes, Text(s.value)), EFI_SUCCESS) << s.name;
  ASSERT_EQ(Set("Shown", NV_BS_RT, Text("runtime-value")), EFI_SUCCESS);
  ASSERT_EQ(Set("ShownVolatile", BS_RT, Text("runtime-volatile")), EFI_SUCCESS);
  EXPECT_EQ(PeerView(kNvCopy)["BootKeyNv"], Text(kSecrets[0].value)) << "the firmware sees all until then";
  EXPECT_EQ(PeerView(kVolatileCopy)["BootKeyVolatile"], Text(kSecrets[1].value));

  // The normal world forgets its own requests; the peer happens to hold its read lock.
  std::memset(Ns(0), 0, kFlags);
  *Ns(kFlags) = 1;
  ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);
  ExpectNoSecretInTheBuffer("right after the exit-boot-services request");
  EXPECT_EQ(PeerView(kNvCopy).count("BootKeyNv"), 0u);
  EXPECT_EQ(PeerView(kNvCopy)["Shown"], Text("runtime-value"));
  EXPECT_EQ(PeerView(kVolatileCopy)["ShownVolatile"], Text("runtime-volatile"));
  EXPECT_EQ(PeerView(kVolatileCopy).count("BootKeyVolatile"), 0u);

  // Later changes, deferred under the lock or flushed at once, carry the secrets' records hidden
  // as well.
  ASSERT_EQ(Set("Shown", NV_BS_RT, Text("second-value")), EFI_SUCCESS);
  ASSERT_EQ(Client().SyncRuntimeCache(), EFI_SUCCESS);
  *Ns(kFlags) = 0;
  ASSERT_EQ(Set("Later", NV_BS_RT, Text("later")), EFI_SUCCESS);
  std::memset(Ns(0), 0, kFlags);
  ExpectNoSecretInTheBuffer("after runtime writes");
  EXPECT_EQ(PeerView(kNvCopy)["Shown"], Text("second-value"));
  EXPECT_EQ(PeerView(kNvCopy)["Later"], Text("later"));
  EXPECT_EQ(GetStatus("BootKeyNv"), EFI_NOT_FOUND);
}

INSTANTIATE_ON_EVERY_BACKEND(BootSecretsOnEveryBackend);

// The peer rewrites a copy's Size after the handler has checked it. The moment is the handler's
// first read of the next copy's header: that page is kept inaccessible, and the fault it takes
// opens the page and rewrites the earlier copy's Size, as a normal-world CPU racing the
// partition would, before the read goes on.
struct RewriteOnFirstRead {
  // The state is static because a signal handler gets no argument of the test's own. This allows
  // one armed page at a time.
  static inline uint8_t* page = nullptr;
  static inline uint8_t* field = nullptr;
  static inline uint32_t value = 0;
  static inline int faults = 0;
  static inline struct sigaction previous {};

  static void OnFault(int signal, siginfo_t* info, void*) {
    auto* address = static_cast<uint8_t*>(info->si_addr);
    // A fault at another address is not part of the test. The previous action is put back and the
    // handler returns, so the same access faults again and is reported as usual.
    if (page == nullptr || address < page || address >= page + kPageBytes()) {
      sigaction(signal, &previous, nullptr);  // not ours: fault again under the previous action
      return;
    }
    ++faults;
    // The page has to be opened before the return, since the interrupted read is then repeated and
    // would fault again. The Size is rewritten before that too, so the new value is in place when
    // the read goes on.
    mprotect(page, kPageBytes(), PROT_READ | PROT_WRITE);
    std::memcpy(field, &value, sizeof(value));
  }
  static size_t kPageBytes() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

  // The handler is installed before the page is closed, so an access in between cannot hit the
  // trap without it. The previous action is saved for Disarm() and for faults elsewhere.
  static void Arm(uint8_t* trappedPage, uint8_t* rewrittenField, uint32_t newValue) {
    page = trappedPage;
    field = rewrittenField;
    value = newValue;
    faults = 0;
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous);
    ASSERT_EQ(mprotect(page, kPageBytes(), PROT_NONE), 0);
  }
  // Undoes Arm() in reverse: the page is opened first, while the handler is still there, and only
  // then is the previous action restored. It also works when the trap was never hit and the page
  // is still closed.
  static void Disarm() {
    mprotect(page, kPageBytes(), PROT_READ | PROT_WRITE);
    sigaction(SIGSEGV, &previous, nullptr);
    page = nullptr;
  }
};

// Used with TEST_F, so the race runs once and not for each backend.
class RuntimeCacheRace : public RuntimeCacheFixture {};

TEST_F(RuntimeCacheRace, ASizeRewrittenAfterItsCheckIsNeverUsed) {
  // mprotect works on whole pages and needs an aligned start. If this did not hold, arming would
  // fail or the trap would cover bytes that are not part of the volatile copy.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(Ns(kVolatileCopy)) % RewriteOnFirstRead::kPageBytes(), 0u);
  platform::VarCacheContext context = Context();
  // The NV copy is checked with the smallest Size, then claims a whole store that still lies in
  // the window: only the checked 28 bytes may ever be written.
  common::WriteLe32(Ns(kNvCopy + 16), 28);
  // Marks the 64 bytes right behind the 28 that were checked, where a flush using the rewritten
  // Size would write first.
  std::memset(Ns(kNvCopy + 28), 0x5A, 64);
  RewriteOnFirstRead::Arm(Ns(kVolatileCopy), Ns(kNvCopy + 16), 0x3FB8);
  // The results are kept and the trap removed before anything is asserted. A failed ASSERT leaves
  // the test at once and would leave the page closed and the handler installed.
  const EFI_STATUS adopted = Client().InitRuntimeCache(context);
  const int faults = RewriteOnFirstRead::faults;
  RewriteOnFirstRead::Disarm();
  ASSERT_EQ(adopted, EFI_SUCCESS);
  // Exactly one fault is expected because the first one opens the page. With none, the Size would
  // never have changed and the rest would prove nothing.
  ASSERT_EQ(faults, 1) << "the rewrite happened between the NV copy's check and the adoption";
  // Confirms that the large Size is what the header holds by the time of the write below, so the
  // limit must come from the value read at the check.
  ASSERT_EQ(common::ReadLe32(Ns(kNvCopy + 16)), 0x3FB8u);

  ASSERT_EQ(Set("Cached", NV_BS_RT, Bytes(600, 3)), EFI_SUCCESS);
  EXPECT_EQ(*Ns(kFlags + 1), 0u) << "the write was flushed";
  // The first 16 bytes lie before the Size field and show that the flush did write to the copy, so
  // the untouched bytes checked next are not simply due to a skipped flush.
  EXPECT_EQ(std::memcmp(Ns(kNvCopy), StoreBytes().data() + kVolumeHeaderLength, 16), 0);
  for (size_t i = 28; i < 28 + 64; ++i) ASSERT_EQ(*Ns(kNvCopy + i), 0x5A) << "byte " << i << " of the NV copy";
}

// The peer rewrites a copy's Size at the very moment the handler has read it for its check: the
// first read of the copy's page faults, the page is opened and the read goes on under the trap
// flag, and the instruction after it rewrites the byte just read. Only the low byte changes, so
// the value read is the old one however the read is split into loads; any later read of the Size
// sees the new one.
struct RewriteJustAfterFirstRead {
  static inline uint8_t* page = nullptr;
  static inline uint8_t* field = nullptr;
  static inline uint8_t value = 0;
  static inline int rewrites = 0;
  static inline struct sigaction previousSegv {}, previousTrap {};

  static void OnFault(int signal, siginfo_t* info, void* context) {
    auto* address = static_cast<uint8_t*>(info->si_addr);
    if (page == nullptr || address < page || address >= page + RewriteOnFirstRead::kPageBytes()) {
      sigaction(signal, &previousSegv, nullptr);
      return;
    }
    mprotect(page, RewriteOnFirstRead::kPageBytes(), PROT_READ | PROT_WRITE);
#if defined(__x86_64__)
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= 0x100;  // trap after the read
#else
    (void)context;
#endif
  }
  static void OnTrap(int, siginfo_t*, void* context) {
#if defined(__x86_64__)
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~0x100;
#else
    (void)context;
#endif
    *field = value;
    ++rewrites;
  }
  static void Arm(uint8_t* trappedPage, uint8_t* rewrittenByte, uint8_t newValue) {
    page = trappedPage;
    field = rewrittenByte;
    value = newValue;
    rewrites = 0;
    struct sigaction action {};
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = OnFault;
    sigaction(SIGSEGV, &action, &previousSegv);
    action.sa_sigaction = OnTrap;
    sigaction(SIGTRAP, &action, &previousTrap);
    ASSERT_EQ(mprotect(page, RewriteOnFirstRead::kPageBytes(), PROT_NONE), 0);
  }
  static void Disarm() {
    mprotect(page, RewriteOnFirstRead::kPageBytes(), PROT_READ | PROT_WRITE);
    sigaction(SIGSEGV, &previousSegv, nullptr);
    sigaction(SIGTRAP, &previousTrap, nullptr);
    page = nullptr;
  }
};

TEST_F(RuntimeCacheRace, ASizeRewrittenRightAfterItsReadIsNeverReadAgain) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the trap flag that times the rewrite is x86-64's";
#endif
  struct Case {
    const char* copy;
    size_t offset;
    std::string name;
    uint32_t attributes;
  } cases[] = {{"NV copy", kNvCopy, "Cached", NV_BS_RT}, {"volatile copy", kVolatileCopy, "CachedVolatile", BS_RT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    Reboot();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(Ns(c.offset)) % RewriteOnFirstRead::kPageBytes(), 0u);
    platform::VarCacheContext context = Context();
    // Checked with the smallest Size; the rewrite makes it 252, which still lies in the window.
    common::WriteLe32(Ns(c.offset + 16), 28);
    std::memset(Ns(c.offset + 28), 0x5A, 256);
    RewriteJustAfterFirstRead::Arm(Ns(c.offset), Ns(c.offset + 16), 0xFC);
    const EFI_STATUS adopted = Client().InitRuntimeCache(context);
    const int rewrites = RewriteJustAfterFirstRead::rewrites;
    RewriteJustAfterFirstRead::Disarm();
    ASSERT_EQ(adopted, EFI_SUCCESS);
    ASSERT_EQ(rewrites, 1);
    ASSERT_EQ(common::ReadLe32(Ns(c.offset + 16)), 0xFCu);
    ASSERT_EQ(Set(c.name, c.attributes, Bytes(600, 3)), EFI_SUCCESS);
    EXPECT_EQ(*Ns(kFlags + 1), 0u) << "the write was flushed";
    for (size_t i = 28; i < 28 + 256; ++i) ASSERT_EQ(*Ns(c.offset + i), 0x5A) << "byte " << i;
  }
}

// The race fixture is not listed here, since only the parameterised fixtures need an
// instantiation.
INSTANTIATE_ON_EVERY_BACKEND(MmHandler);
INSTANTIATE_ON_EVERY_BACKEND(RuntimeCache);

}  // namespace
}  // namespace vartest

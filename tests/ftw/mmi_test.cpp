// The MMI interface, reached as the normal world reaches it: messages in the non-secure buffer,
// delivered through the request loop, PartitionCpu and the core's dispatch to FtwMmiHandler.
// The tests run on SafeWrite linked into the test over an in-memory volume and, where the volume
// is built, on the booted partition.fv over the RPMB storage service.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "booted_partition.h"
#include "common/le.h"
#include "communicate.h"
#include "cpu/partition_cpu.h"
#include "ftw/safe_write.h"
#include "guids.h"
#include "memory_volume.h"
#include "mm_ftw_protocol.h"
#include "tests/support/optee_backend.h"
#include "tests/support/test_backends.h"

namespace ftwtest {
namespace {

using platform::Communicate;

// Preset in every message's status field. Finding it in the reply shows that the handler returned
// without writing a status.
constexpr UINT64 kUntouched = 0x1122334455667788ULL;
constexpr EFI_GUID kOwner = {0x600DCAFE, 0xAAAA, 0xBBBB, {9, 8, 7, 6, 5, 4, 3, 2}};

// A driver entry point has no parameter for test data, so VolumeDriver finds its volume here.
// SetUp must set it before the partition starts.
MemoryVolume* gVolume = nullptr;

EFI_STATUS EFIAPI VolumeDriver(EFI_HANDLE, EFI_MM_SYSTEM_TABLE* mmst) {
  return mmst->MmInstallProtocolInterface(&gVolume->Handle, &MM_FVB_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                          &gVolume->Fvb);
}

// A message: Command, ReturnStatus preset to kUntouched, then the command's data.
std::vector<UINT8> Message(UINT64 command, const std::vector<UINT8>& data) {
  // The 16 bytes are the command at 0 and the status at 8; command data starts at 16.
  std::vector<UINT8> message(16 + data.size());
  common::WriteLe64(message.data(), command);
  common::WriteLe64(message.data() + 8, kUntouched);
  if (!data.empty()) std::memcpy(message.data() + 16, data.data(), data.size());
  return message;
}

// Length and PrivateSize are set apart from the vectors and never derived from them, so a test can
// announce sizes that differ from what the message carries.
struct WriteRequest {
  UINT64 Lba = 0, Offset = 0, PrivateSize = 0, Base = 0;
  UINT32 Attributes = 0xE36;
  UINT64 Length = 0;
  std::vector<UINT8> Data, Private;
};
// Lays out 48 fixed bytes, then the data, then the private bytes with no padding between them.
// With 8 data bytes, the private bytes start at 56.
std::vector<UINT8> WriteData(const WriteRequest& r) {
  std::vector<UINT8> data(48);
  common::WriteLe64(data.data() + FTW_WRITE_LBA, r.Lba);
  common::WriteLe64(data.data() + FTW_WRITE_OFFSET, r.Offset);
  common::WriteLe64(data.data() + FTW_WRITE_PRIVATE_SIZE, r.PrivateSize);
  common::WriteLe64(data.data() + FTW_WRITE_VOLUME_BASE, r.Base);
  common::WriteLe32(data.data() + FTW_WRITE_VOLUME_ATTRIBUTES, r.Attributes);
  common::WriteLe64(data.data() + FTW_WRITE_LENGTH, r.Length);
  data.insert(data.end(), r.Data.begin(), r.Data.end());
  data.insert(data.end(), r.Private.begin(), r.Private.end());
  return data;
}

using testbackends::AllBackends;
using testbackends::Backend;
using testbackends::BackendName;

class FtwMmiFixture : public ::testing::Test {
 protected:
  // Picks the backend in SetUp. Tests on the plain fixture run in process; FtwMmi overrides this
  // with its parameter.
  virtual Backend Kind() const { return Backend::InProcess; }

  void SetUp() override {
    SKIP_ON_OPTEE(Kind(), "the messages name the volume's mirror by its address in the partition's memory, "
                          "which is secure memory the normal world cannot search");
    if (Kind() != Backend::InProcess) {
      platform::BootedPartitionOptions options;
      const bool qemu = Kind() == Backend::QemuCortexA57 || Kind() == Backend::QemuMax;
      if (qemu) {
        options.Qemu = platform::QemuMachineOptions{};
        options.Qemu->Cpu = Kind() == Backend::QemuMax ? "max" : "cortex-a57";
        options.Qemu->Manager = platform::BuiltTestManager(PARTITION_BINARY_DIR_PATH);
      }
      booted_ = std::make_unique<platform::BootedPartition>(
          platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, qemu ? "aarch64-product" : "x86_64"), options);
      ASSERT_EQ(booted_->Boot(), std::optional<int64_t>(0)) << booted_->StopReport();
      mirror_ = FindMirror();
      ASSERT_NE(mirror_, 0u) << "no page of the partition holds the volume's mirror";
      return;
    }
    volume_ = std::make_unique<MemoryVolume>(&store_);
    gVolume = volume_.get();
    partition_ = std::make_unique<platform::TestPartition>(manager_);
    ASSERT_EQ(partition_->Start({VolumeDriver, ftw::SafeWriteEntryPoint, cpu::PartitionCpuEntry}), EFI_SUCCESS);
    ASSERT_EQ(partition_->FirstResponse(), 0);
    for (EFI_STATUS result : partition_->DriverResults()) ASSERT_EQ(result, EFI_SUCCESS);
  }
  void TearDown() override {
    if (booted_) {
      booted_.reset();
      return;
    }
    if (!partition_) return;  // skipped
    partition_->Stop();
    gVolume = nullptr;
  }

  platform::MmChannel Channel() {
    return booted_ ? booted_->Channel() : platform::ChannelOf(*partition_);
  }
  // The volume's bytes on the medium.
  std::vector<UINT8> Medium() const {
    // Returns a copy on both backends, so a snapshot taken before a command can be compared with
    // the medium after it.
    return booted_ ? booted_->store().Contents() : std::vector<UINT8>(store_.begin(), store_.end());
  }
  // RpmbFlash's mirror equals the RPMB store byte for byte and starts on a page of the partition's
  // memory: the normal world names the volume by that address.
  UINT64 FindMirror() { return booted_->FindInPartitionMemory(Medium()); }

  // Sends the message; the reply's message, or empty when the request did not complete.
  std::vector<UINT8> Send(const std::vector<UINT8>& message) {
    // Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The caller therefore goes on with whatever message came back.
    platform::CommunicateReply reply = Communicate(Channel(), MM_FTW_PROTOCOL_GUID, message);
    EXPECT_TRUE(reply.Succeeded());
    EXPECT_EQ(reply.Message.size(), message.size()) << "the handler keeps the length";
    return reply.Message;
  }
  // A reply too short to hold a status gives 0, which equals EFI_SUCCESS; a request that did not
  // complete is reported by the checks in Send instead.
  static EFI_STATUS ReturnStatus(const std::vector<UINT8>& reply) {
    return reply.size() >= 16 ? common::ReadLe64(reply.data() + 8) : 0;
  }
  EFI_STATUS Status(UINT64 command, const std::vector<UINT8>& data) { return ReturnStatus(Send(Message(command, data))); }
  UINT64 Base() const { return booted_ ? mirror_ : volume_->MirrorBase; }
  // The owner GUID fills bytes 0 to 15, followed by the private size at 16 and the record count at
  // 24.
  std::vector<UINT8> AllocateData(UINT64 privateSize, UINT64 recordCount) {
    std::vector<UINT8> data(32);
    std::memcpy(data.data(), &kOwner, 16);
    common::WriteLe64(data.data() + 16, privateSize);
    common::WriteLe64(data.data() + 24, recordCount);
    return data;
  }

  // Members are destroyed in reverse order, so partition_ goes before the manager, the volume and
  // the bytes beneath them.
  Storage store_ = Storage(kVolumeBytes, 0xFF);
  std::unique_ptr<MemoryVolume> volume_;
  platform::PartitionManager manager_;
  std::unique_ptr<platform::TestPartition> partition_;
  std::unique_ptr<platform::BootedPartition> booted_;
  UINT64 mirror_ = 0;
};

class FtwMmi : public FtwMmiFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend Kind() const override { return GetParam(); }
};
using FtwMmiInProcess = FtwMmiFixture;

TEST_P(FtwMmi, QueryMaxBlockSizeAndTheShortMessageRules) {
  std::vector<UINT8> reply = Send(Message(FTW_CMD_QUERY_MAX_BLOCK_SIZE, std::vector<UINT8>(8, 0)));
  EXPECT_EQ(ReturnStatus(reply), EFI_SUCCESS);
  // 0x4000 is four blocks of 4096 bytes, the same size as kRegion.
  EXPECT_EQ(common::ReadLe64(reply.data() + 16), 0x4000u);

  // The fixed data sizes are 32 bytes for allocate, 48 for write, 16 for restart and 49 for query.
  // One byte less leaves the status untouched, whereas an unknown command does get a status. Abort
  // needs no data, so it gets as far as looking for an open group.
  struct Case {
    const char* name;
    UINT64 command;
    UINTN dataLength;
    EFI_STATUS status;
  } cases[] = {
      {"20-byte message for command 1", FTW_CMD_QUERY_MAX_BLOCK_SIZE, 4, kUntouched},
      {"allocate one byte short", FTW_CMD_ALLOCATE, 31, kUntouched},
      {"write one byte short", FTW_CMD_WRITE, 47, kUntouched},
      {"restart one byte short", FTW_CMD_RESTART, 15, kUntouched},
      {"query one byte short", FTW_CMD_QUERY_LAST_WRITE, 48, kUntouched},
      {"command 9", 9, 64, EFI_UNSUPPORTED},
      {"command 0", 0, 64, EFI_UNSUPPORTED},
      {"abort with nothing open", FTW_CMD_ABORT, 0, EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Status(c.command, std::vector<UINT8>(c.dataLength, 0)), c.status) << c.name;
  }
  // Shorter than the command header: nothing is written at all.
  std::vector<UINT8> tiny = {1, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB};
  // Ten bytes cannot hold the status field at 8 to 15, so the reply must equal the request,
  // including the two odd bytes at its end.
  EXPECT_EQ(Send(tiny), tiny);
}

TEST_P(FtwMmi, WriteReplacesTheBytesOfTheNamedVolume) {
  WriteRequest request;
  // The range crosses a block boundary: 96 bytes fill block 1 from offset 4000 and the other 204
  // land at the start of block 2.
  request.Lba = 1;
  request.Offset = 4000;
  request.Base = Base();
  request.Data = std::vector<UINT8>(300, 0x6B);
  request.Length = request.Data.size();
  EXPECT_EQ(Status(FTW_CMD_WRITE, WriteData(request)), EFI_SUCCESS);
  const std::vector<UINT8> medium = Medium();
  EXPECT_TRUE(std::equal(request.Data.begin(), request.Data.end(), medium.begin() + kBlock + 4000));
  // The first journal header follows the 32-byte work-space header. State 0xF8 there marks a
  // finished group, so the write left nothing open.
  EXPECT_EQ(medium[kWorkSpace + 32], 0xF8);
}

TEST_P(FtwMmi, WriteSizeAndVolumeFaults) {
  // The wrapping cases are chosen so that a plain 64-bit sum looks small enough for the 64 data
  // bytes: 48 + 0xFFFFFFFFFFFFFFF0 gives 32, and 48 + 16 + (~0 - 40) gives 23. The last two cases
  // have valid sizes and fail because base and attributes must both match a volume.
  struct Case {
    const char* name;
    UINT64 length;
    UINT64 privateSize;
    UINTN carried;  // data bytes the message really carries after the 48 fixed ones
    INT64 baseShift;
    UINT32 attributes;
    EFI_STATUS status;
  } cases[] = {
      {"length that wraps", 0xFFFFFFFFFFFFFFF0ULL, 0, 16, 0, 0xE36, EFI_ACCESS_DENIED},
      {"private size that wraps", 16, ~0ULL - 40, 16, 0, 0xE36, EFI_ACCESS_DENIED},
      {"length past the message", 17, 0, 16, 0, 0xE36, EFI_ACCESS_DENIED},
      {"base of no volume", 16, 0, 16, 0x1000, 0xE36, EFI_ABORTED},
      {"attributes that differ", 16, 0, 16, 0, 0xE34, EFI_ABORTED},
  };
  const std::vector<UINT8> before = Medium();
  for (const Case& c : cases) {
    std::vector<UINT8> data(48 + c.carried, 0x33);
    common::WriteLe64(data.data() + FTW_WRITE_LBA, 0);
    common::WriteLe64(data.data() + FTW_WRITE_OFFSET, 0);
    common::WriteLe64(data.data() + FTW_WRITE_PRIVATE_SIZE, c.privateSize);
    common::WriteLe64(data.data() + FTW_WRITE_VOLUME_BASE, Base() + c.baseShift);
    common::WriteLe32(data.data() + FTW_WRITE_VOLUME_ATTRIBUTES, c.attributes);
    common::WriteLe64(data.data() + FTW_WRITE_LENGTH, c.length);
    EXPECT_EQ(Status(FTW_CMD_WRITE, data), c.status) << c.name;
    // Compares the whole medium, work space and spare included, so a refused write must not leave
    // even a journal entry behind.
    EXPECT_EQ(Medium(), before) << c.name;
  }
  std::vector<UINT8> restart(16, 0);
  common::WriteLe64(restart.data(), Base() + 0x1000);
  common::WriteLe32(restart.data() + 8, 0xE36);
  EXPECT_EQ(Status(FTW_CMD_RESTART, restart), EFI_ABORTED);
  common::WriteLe64(restart.data(), Base());
  // The status is the same as for the wrong base above, but here the volume is found and there is
  // no write to restart.
  EXPECT_EQ(Status(FTW_CMD_RESTART, restart), EFI_ABORTED) << "nothing staged to restart";
}

// The group decides how many private bytes a record takes; a message carrying fewer is refused
// before anything is written, rather than read past its end.
TEST_P(FtwMmi, PrivateDataShorterThanTheGroupsIsRefused) {
  // Opens a group with one record of 16 private bytes, which the writes below must match.
  EXPECT_EQ(Status(FTW_CMD_ALLOCATE, AllocateData(16, 1)), EFI_SUCCESS);
  WriteRequest request;
  request.Lba = 2;
  request.Base = Base();
  request.Data = std::vector<UINT8>(8, 0x44);
  request.Length = 8;
  request.PrivateSize = 8;
  request.Private = std::vector<UINT8>(8, 0x99);
  const std::vector<UINT8> before = Medium();
  // The message is consistent in itself, with 8 private bytes announced and carried, and fails
  // only against the group's 16. The refusal does not use up the record, so the corrected write
  // below still succeeds.
  EXPECT_EQ(Status(FTW_CMD_WRITE, WriteData(request)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Medium(), before);

  request.PrivateSize = 16;
  request.Private = std::vector<UINT8>(16, 0x99);
  EXPECT_EQ(Status(FTW_CMD_WRITE, WriteData(request)), EFI_SUCCESS);
  const std::vector<UINT8> medium = Medium();
  // The record starts at 72, after the 32-byte work-space header and a 40-byte journal header. Its
  // private bytes follow 40 bytes of record fields, at 112 in the work space.
  EXPECT_TRUE(std::equal(request.Private.begin(), request.Private.end(), medium.begin() + kWorkSpace + 72 + 40));
  EXPECT_TRUE(std::equal(request.Data.begin(), request.Data.end(), medium.begin() + 2 * kBlock));
}

TEST_P(FtwMmi, QueryLastWriteFillsItsFieldsAndTheNeededSize) {
  // Two records are allocated and only one is written, so the group is still open for the queries
  // and for the Abort at the end.
  EXPECT_EQ(Status(FTW_CMD_ALLOCATE, AllocateData(4, 2)), EFI_SUCCESS);
  WriteRequest request;
  request.Lba = 3;
  request.Offset = 12;
  request.Base = Base();
  request.Data = std::vector<UINT8>(20, 0x10);
  request.Length = 20;
  request.PrivateSize = 4;
  request.Private = {1, 2, 3, 4};
  ASSERT_EQ(Status(FTW_CMD_WRITE, WriteData(request)), EFI_SUCCESS);

  // 49 fixed bytes and room for two private bytes. The group holds four, so the reply reports the
  // size needed in the field that carried the size offered.
  std::vector<UINT8> query(49 + 2, 0);
  common::WriteLe64(query.data() + FTW_QUERY_PRIVATE_SIZE, 2);
  std::vector<UINT8> reply = Send(Message(FTW_CMD_QUERY_LAST_WRITE, query));
  EXPECT_EQ(ReturnStatus(reply), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(common::ReadLe64(reply.data() + 16 + FTW_QUERY_PRIVATE_SIZE), 4u);

  query.resize(49 + 4);
  common::WriteLe64(query.data() + FTW_QUERY_PRIVATE_SIZE, 4);
  reply = Send(Message(FTW_CMD_QUERY_LAST_WRITE, query));
  ASSERT_EQ(ReturnStatus(reply), EFI_SUCCESS);
  const UINT8* out = reply.data() + 16;
  EXPECT_EQ(std::memcmp(out + FTW_QUERY_OWNER, &kOwner, 16), 0);
  EXPECT_EQ(common::ReadLe64(out + FTW_QUERY_LBA), 3u);
  EXPECT_EQ(common::ReadLe64(out + FTW_QUERY_OFFSET), 12u);
  EXPECT_EQ(common::ReadLe64(out + FTW_QUERY_LENGTH), 20u);
  EXPECT_EQ(out[FTW_QUERY_COMPLETE], TRUE);
  // The private bytes start directly after the one-byte complete flag, at the unaligned offset 49.
  EXPECT_EQ(std::vector<UINT8>(out + 49, out + 53), request.Private);

  // A PrivateSize that the message cannot hold.
  common::WriteLe64(query.data() + FTW_QUERY_PRIVATE_SIZE, ~0ULL);
  // 49 + ~0 wraps to 48, which would seem to fit. The next case asks for 5 with only 4 carried.
  // Both exceed the message itself, hence EFI_ACCESS_DENIED and not EFI_BUFFER_TOO_SMALL.
  EXPECT_EQ(Status(FTW_CMD_QUERY_LAST_WRITE, query), EFI_ACCESS_DENIED);
  common::WriteLe64(query.data() + FTW_QUERY_PRIVATE_SIZE, 5);
  EXPECT_EQ(Status(FTW_CMD_QUERY_LAST_WRITE, query), EFI_ACCESS_DENIED);
  // Succeeds only because the group still has an unwritten record; with nothing open, Abort gives
  // EFI_NOT_FOUND.
  EXPECT_EQ(Status(FTW_CMD_ABORT, {}), EFI_SUCCESS);
}

TEST_F(FtwMmiInProcess, ClosedForGoodAtTheEndOfDxeWhileTheProtocolStaysUsable) {
  // Leaves a group open, so that the Abort refused below would have something to close.
  EXPECT_EQ(Status(FTW_CMD_ALLOCATE, AllocateData(0, 1)), EFI_SUCCESS);
  EXPECT_TRUE(Communicate(*partition_, EFI_END_OF_DXE_EVENT_GROUP_GUID, {}).Succeeded());
  EXPECT_EQ(Status(FTW_CMD_ABORT, {}), EFI_ACCESS_DENIED);
  // Command 9 gives EFI_UNSUPPORTED while the interface is open, so the closed state takes
  // precedence over the command number.
  EXPECT_EQ(Status(9, std::vector<UINT8>(8, 0)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Status(FTW_CMD_QUERY_MAX_BLOCK_SIZE, std::vector<UINT8>(8, 0)), EFI_ACCESS_DENIED);
  EXPECT_EQ(store_[kWorkSpace + 32], 0xFC) << "the refused Abort closed nothing";

  VOID* interface = nullptr;
  // Calls the protocol inside the partition without a message, which needs the in-process system
  // table. The same Abort now closes the group, and the header state goes from 0xFC to 0xF8.
  ASSERT_EQ(partition_->Mmst()->MmLocateProtocol(&MM_FTW_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
  auto* ftw = static_cast<MM_FTW_PROTOCOL*>(interface);
  EXPECT_EQ(ftw->Abort(ftw), EFI_SUCCESS);
  EXPECT_EQ(store_[kWorkSpace + 32], 0xF8);
}

// Runs each FtwMmi test once per backend that AllBackends lists, with the backend's name in the
// test name.
INSTANTIATE_TEST_SUITE_P(Backends, FtwMmi, ::testing::ValuesIn(AllBackends()),
                         [](const auto& info) { return BackendName(info.param); });

}  // namespace
}  // namespace ftwtest

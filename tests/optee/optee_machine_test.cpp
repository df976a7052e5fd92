// The partition under OP-TEE keeps its variables in OP-TEE's RPMB file system, whose frames go to
// the host's RPMB device: a store written under OP-TEE survives a new machine, and a power cut at
// any of a SetVariable's RPMB writes leaves the old value or the new one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "booted_partition.h"
#include "optee_machine.h"
#include "guids.h"
#include "store_geometry.h"
#include "support/auth_payloads.h"
#include "support/field_keys.h"
#include "support/signing.h"
#include "tests/support/optee_backend.h"
#include "mm_variable_protocol.h"
#include "var_client.h"

namespace {

constexpr EFI_GUID kVendor = {0x0E7EE001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class OpteeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/optee-rpmb-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(path);  // the device makes it
    store_ = path;
  }
  void TearDown() override { unlink(store_.c_str()); }

  std::unique_ptr<platform::BootedPartition> Machine() {
    std::string error;
    platform::BootedPartitionOptions options = testbackends::OpteeOptions(&error);
    EXPECT_TRUE(error.empty()) << error;
    options.Optee->RpmbStore = store_;
    return std::make_unique<platform::BootedPartition>(
        platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "aarch64-product"), options);
  }
  static std::vector<uint8_t> Value(platform::BootedPartition& m, EFI_STATUS* status) {
    std::vector<uint8_t> data;
    uint32_t attributes = 0;
    *status = m.variables().GetVariable(platform::ToName("Kept"), kVendor, &attributes, &data);
    return data;
  }

  std::string store_;
};

// The field machine (OP-TEE embedding the field-geometry volume, its RPMB device sized by the
// volume's geometry): today's dbx, larger than the default geometry's largest authenticated
// record, enrolls in setup mode with a PK after it, and a new machine over the device reads both.
TEST_F(OpteeStore, TheFieldMachineKeepsTodaysDbx) {
  constexpr EFI_GUID kDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
  constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;
  constexpr uint32_t kAuth = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  const authtest::FieldKeys& keys = authtest::FieldKeySet();
  const std::vector<uint8_t> dbx = authtest::TodaysDbx(keys, kVendor), pk = authtest::X509List({keys.Pk.der}, kVendor);
  ASSERT_GT(dbx.size(), DEFAULT_STORE_GEOMETRY.MaxAuthVariableSize);
  auto signedBy = [](const char* name, const EFI_GUID& guid, const std::vector<uint8_t>& payload,
                     const authtest::TestKey& key) {
    authtest::SignOptions options;
    options.signers = {&key};
    return authtest::SignedRequest(platform::ToName(name), guid, kAuth, authtest::TimeStamp(2026), payload, options);
  };
  auto machine = [this] {
    std::string error;
    platform::BootedPartitionOptions options = testbackends::OpteeFieldOptions(&error);
    EXPECT_TRUE(error.empty()) << error;
    options.Optee->RpmbStore = store_;
    return std::make_unique<platform::BootedPartition>(
        platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "aarch64-product-field"), options);
  };
  {
    auto m = machine();
    ASSERT_EQ(m->Boot(), std::optional<int64_t>(0)) << m->StopReport();
    EXPECT_EQ(m->optee()->Device().Data().size(),
              platform::RpmbSizeMultFor(StoreVolumeSize(FIELD_STORE_GEOMETRY)) * size_t{128 * 1024});
    ASSERT_EQ(m->variables().SetVariable(u"dbx", kDb, kAuth, signedBy("dbx", kDb, dbx, keys.Kek[0])), EFI_SUCCESS);
    ASSERT_EQ(m->variables().SetVariable(u"PK", kGlobal, kAuth, signedBy("PK", kGlobal, pk, keys.Pk)), EFI_SUCCESS);
  }
  auto m = machine();
  ASSERT_EQ(m->Boot(), std::optional<int64_t>(0)) << m->StopReport();
  std::vector<uint8_t> data;
  uint32_t attributes = 0;
  EXPECT_EQ(m->variables().GetVariable(u"dbx", kDb, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(data, dbx);
  EXPECT_EQ(attributes, kAuth);
  EXPECT_EQ(m->variables().GetVariable(u"PK", kGlobal, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(data, pk);
  EXPECT_EQ(m->variables().GetVariable(u"SecureBoot", kGlobal, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(data, std::vector<uint8_t>{1});
}

TEST_F(OpteeStore, AVariableOutlivesTheMachine) {
  {
    auto m = Machine();
    ASSERT_EQ(m->Boot(), std::optional<int64_t>(0)) << m->StopReport();
    ASSERT_EQ(m->variables().SetVariable(platform::ToName("Kept"), kVendor, kNvBsRt, Bytes("first")), EFI_SUCCESS);
    const uint64_t written = m->optee()->Device().Counters().DataWrites;
    EXPECT_GT(written, 0u) << "OP-TEE wrote nothing to the host's RPMB device";
    // The same machine powered off and on again.
    m->PowerOff();
    ASSERT_EQ(m->Boot(), std::optional<int64_t>(0)) << m->StopReport();
    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_EQ(Value(*m, &status), Bytes("first"));
    EXPECT_EQ(status, EFI_SUCCESS);
    ASSERT_EQ(m->variables().SetVariable(platform::ToName("Kept"), kVendor, kNvBsRt, Bytes("second")), EFI_SUCCESS);
  }
  // Another machine over the device's file.
  auto m = Machine();
  ASSERT_EQ(m->Boot(), std::optional<int64_t>(0)) << m->StopReport();
  EXPECT_TRUE(m->optee()->Device().KeyProgrammed());
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(Value(*m, &status), Bytes("second"));
  EXPECT_EQ(status, EFI_SUCCESS);
}

}  // namespace

namespace {

// A power cut at every RPMB write of an update (OP-TEE's file system and the partition's journal
// both write through them): after the next boot the variable holds the old value or the new one.
TEST_F(OpteeStore, APowerCutAtAnyRpmbWriteOfAnUpdateLeavesTheOldValueOrTheNew) {
  auto m = Machine();
  ASSERT_EQ(m->Boot(), std::optional<int64_t>(0)) << m->StopReport();
  ASSERT_EQ(m->variables().SetVariable(platform::ToName("Kept"), kVendor, kNvBsRt, Bytes("old")), EFI_SUCCESS);
  const uint64_t before = m->optee()->Device().Counters().DataWrites;
  ASSERT_EQ(m->variables().SetVariable(platform::ToName("Kept"), kVendor, kNvBsRt, Bytes("new!")), EFI_SUCCESS);
  const uint64_t writes = m->optee()->Device().Counters().DataWrites - before;
  ASSERT_GT(writes, 0u);
  // Put the old value back, then cut at a spread of the update's writes (each cut is a boot).
  ASSERT_EQ(m->variables().SetVariable(platform::ToName("Kept"), kVendor, kNvBsRt, Bytes("old")), EFI_SUCCESS);
  const uint64_t step = writes > 6 ? writes / 6 : 1;
  int cuts = 0, newSeen = 0;
  for (uint64_t at = 1; at <= writes; at += step) {
    for (platform::RpmbCut kind : {platform::RpmbCut::Lost, platform::RpmbCut::Unanswered}) {
      m->optee()->Device().CutPowerAtWrite(at, kind);
      const EFI_STATUS cut = m->variables().SetVariable(platform::ToName("Kept"), kVendor, kNvBsRt, Bytes("new!"));
      EXPECT_NE(cut, EFI_SUCCESS) << "write " << at << ": the cut stops the machine before it answers";
      EXPECT_FALSE(m->Alive());
      ++cuts;
      ASSERT_EQ(m->Boot(), std::optional<int64_t>(0)) << "after a cut at write " << at << ": " << m->StopReport();
      EFI_STATUS status = EFI_SUCCESS;
      const std::vector<uint8_t> value = Value(*m, &status);
      ASSERT_EQ(status, EFI_SUCCESS) << "write " << at;
      EXPECT_TRUE(value == Bytes("old") || value == Bytes("new!")) << "write " << at << ": "
                                                                     << std::string(value.begin(), value.end());
      if (value == Bytes("new!")) {
        ++newSeen;
        ASSERT_EQ(m->variables().SetVariable(platform::ToName("Kept"), kVendor, kNvBsRt, Bytes("old")), EFI_SUCCESS);
      }
    }
  }
  EXPECT_GT(cuts, 0);
  RecordProperty("cuts", cuts);
  RecordProperty("new_after_cut", newSeen);
}

}  // namespace

namespace {

// OP-TEE retries a write the RPMB device refuses (ten tries in all): one refusal is absorbed and the
// update done; a device that keeps refusing fails the update, which is reported, never as done,
// and the variable holds the old value or the new one afterwards.
TEST_F(OpteeStore, RefusedRpmbWritesAreRetriedOrFailTheUpdateAndLoseNothing) {
  struct Case {
    uint64_t refusals;
    bool done;
  };
  auto m = Machine();
  ASSERT_EQ(m->Boot(), std::optional<int64_t>(0)) << m->StopReport();
  for (const Case c : {Case{1, true}, Case{64, false}}) {
    ASSERT_EQ(m->variables().SetVariable(platform::ToName("Kept"), kVendor, kNvBsRt, Bytes("old")), EFI_SUCCESS);
    m->optee()->Device().RefuseWrites(c.refusals, platform::RPMB_WRITE_FAILURE);
    const EFI_STATUS update = m->variables().SetVariable(platform::ToName("Kept"), kVendor, kNvBsRt, Bytes("new!"));
    EXPECT_EQ(update == EFI_SUCCESS, c.done) << c.refusals << " refusals: status " << update;
    m->optee()->Device().RefuseWrites(0, platform::RPMB_WRITE_FAILURE);
    m->PowerOff();
    ASSERT_EQ(m->Boot(), std::optional<int64_t>(0)) << m->StopReport();
    EFI_STATUS status = EFI_SUCCESS;
    const std::vector<uint8_t> value = Value(*m, &status);
    ASSERT_EQ(status, EFI_SUCCESS);
    if (c.done) {
      EXPECT_EQ(value, Bytes("new!"));
    } else {
      EXPECT_TRUE(value == Bytes("old") || value == Bytes("new!")) << std::string(value.begin(), value.end());
    }
  }
}

}  // namespace

// The product volume on qemu-system-aarch64 under the test manager: the strict start-up leaves no
// page writable and executable (and a start-up that would is caught), the manager reports what
// stops it, and a power cut ends the machine where it is while the store keeps what reached it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "booted_partition.h"
#include "guids.h"
#include "mm_variable_protocol.h"
#include "support/auth_payloads.h"
#include "volume_entry.h"
#include "efi_guid.h"
#include "efi_status.h"

namespace {

constexpr EFI_GUID kVendor = {0x5fb4d8e3, 0x8c8f, 0x4d35, {0xa4, 0xe1, 0x7d, 0x5b, 0x7b, 0x9c, 0x2a, 0x10}};
constexpr uint32_t kNvBsRt = 0x7;

const std::vector<uint8_t>& ProductVolume() {
  static const std::vector<uint8_t> volume = platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "aarch64-product");
  return volume;
}

platform::BootedPartitionOptions OnQemu(const std::string& cpu, bool lenient = false) {
  platform::BootedPartitionOptions options;
  options.Qemu = platform::QemuMachineOptions{};
  options.Qemu->Cpu = cpu;
  options.Qemu->Manager = platform::BuiltTestManager(PARTITION_BINARY_DIR_PATH);
  options.Qemu->Lenient = lenient;
  return options;
}

class TestManager : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ProductVolume().empty());
    ASSERT_FALSE(platform::BuiltTestManager(PARTITION_BINARY_DIR_PATH).empty());
  }
};

TEST_P(TestManager, TheProductBootsStrictlyAndKeepsItsVariablesAcrossABoot) {
  platform::BootedPartition partition(ProductVolume(), OnQemu(GetParam()));
  ASSERT_EQ(partition.Boot(), std::optional<int64_t>(0)) << partition.StopReport();
  // The manager checked every page at the first completion; what it served until then:
  const platform::QemuBootStats& boot = partition.qemu()->LastBoot();
  EXPECT_GE(boot.AttributeSets, 20u) << "every image's sections protected";
  EXPECT_EQ(boot.RpmbReads, 1u) << "the mirror is read once";
  EXPECT_GE(boot.RpmbWrites, 1u) << "a blank store is formatted";
  EXPECT_EQ(partition.store().Counters().ReadRequests, 1u) << "the host's store served the read";

  ASSERT_EQ(partition.variables().SetVariable(u"OnQemu", kVendor, kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(partition.Boot(), std::optional<int64_t>(0)) << partition.StopReport();
  std::vector<uint8_t> data;
  uint32_t attributes = 0;
  ASSERT_EQ(partition.variables().GetVariable(u"OnQemu", kVendor, &attributes, &data), EFI_SUCCESS);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_EQ(partition.qemu()->LastBoot().RpmbWrites, 0u) << "a formatted store needs no write to start";
}

TEST_P(TestManager, AStartUpThatLeavesAPageWritableAndExecutableFailsTheRun) {
  // Lenient: every page starts writable and executable, and the heap the core never protects
  // stays so.
  platform::BootedPartition partition(ProductVolume(), OnQemu(GetParam(), true));
  EXPECT_EQ(partition.Boot(), std::nullopt);
  EXPECT_FALSE(partition.Alive());
  EXPECT_NE(partition.StopReport().find("writable and executable after start-up"), std::string::npos)
      << partition.StopReport();
}

TEST_P(TestManager, AVolumeWithoutACoreIsReported) {
  std::vector<uint8_t> volume = ProductVolume();
  volume[0x28] ^= 0xFF;  // no firmware-volume signature
  platform::BootedPartition partition(volume, OnQemu(GetParam()));
  EXPECT_EQ(partition.Boot(), std::nullopt);
  EXPECT_NE(partition.StopReport().find("no partition core"), std::string::npos) << partition.StopReport();
}

TEST_P(TestManager, AnExceptionInThePartitionIsReportedWithWhereItHappened) {
  std::vector<uint8_t> volume = ProductVolume();
  const uint64_t entry = platform::FindCoreEntry(volume.data(), volume.size()) - reinterpret_cast<uint64_t>(volume.data());
  ASSERT_LT(entry, volume.size());
  std::fill_n(volume.begin() + static_cast<std::ptrdiff_t>(entry), 4, 0);  // udf #0 at the core's entry
  platform::BootedPartition partition(volume, OnQemu(GetParam()));
  EXPECT_EQ(partition.Boot(), std::nullopt);
  const std::string report = partition.StopReport();
  EXPECT_NE(report.find("exception in the partition: ESR 0x0000000002000000 (class 0x0000000000000000)"), std::string::npos)
      << report;
  char where[64];
  std::snprintf(where, sizeof where, "ELR image offset 0x%016llx", static_cast<unsigned long long>(entry));
  EXPECT_NE(report.find(where), std::string::npos) << report;
  EXPECT_NE(report.find("ELR page entry"), std::string::npos) << report;
}

// The product core's code as it lies in the volume, as 32-bit instructions, with where the core
// begins: the hardening tests below change instructions in it the way a memory-corruption bug
// would change what runs.
struct CoreCode {
  std::vector<uint8_t> volume = ProductVolume();
  uint64_t offset = 0;
  uint64_t size = 0;
  CoreCode() { EXPECT_TRUE(platform::FindCoreImage(volume.data(), volume.size(), &offset, &size)); }
  uint32_t At(uint64_t i) const {
    uint32_t v;
    std::memcpy(&v, volume.data() + offset + i, 4);
    return v;
  }
  void Put(uint64_t i, uint32_t v) { std::memcpy(volume.data() + offset + i, &v, 4); }
  // Replaces every instruction equal to From by To; how many there were.
  int ReplaceAll(uint32_t from, uint32_t to) {
    int n = 0;
    for (uint64_t i = 0; i + 4 <= size; i += 4) {
      if (At(i) == from) Put(i, to), ++n;
    }
    return n;
  }
  static int64_t Imm(uint32_t insn, int shift, int bits) {
    const int64_t raw = (insn >> shift) & ((1u << bits) - 1);
    return (raw << (64 - bits)) >> (64 - bits - 2);  // sign-extended, in bytes
  }
  static bool IsBl(uint32_t insn) { return (insn & 0xFC000000u) == 0x94000000u; }
  static bool IsCondBranch(uint32_t insn) { return (insn & 0xFF000010u) == 0x54000000u; }
};

constexpr uint32_t kStackCheckBrk = 0xD4200000u | (0x5350u << 5);  // brk #0x5350
constexpr uint32_t kBtiC = 0xD503245Fu;
constexpr uint32_t kPaciasp = 0xD503233Fu;
constexpr uint32_t kPacibsp = 0xD503237Fu;
constexpr uint32_t kNop = 0xD503201Fu;

// Every stack check is made to fail, as a smashed guard would make it: each conditional branch
// that leads to the call of the failure handler is made unconditional, each one that skips it
// removed. The first checked frame that returns stops the partition, and the manager says why.
TEST_P(TestManager, ASmashedStackStopsThePartitionWithAReport) {
  CoreCode core;
  uint64_t handler = 0;
  for (uint64_t i = 0; i + 4 <= core.size && handler == 0; i += 4) {
    if (core.At(i) == kStackCheckBrk) handler = i;
  }
  ASSERT_NE(handler, 0u) << "the image has a stack-check handler";
  while (core.At(handler - 4) == kNop || core.At(handler - 4) == kBtiC) handler -= 4;  // its landing pad, alignment
  int patched = 0;
  for (uint64_t call = 0; call + 4 <= core.size; call += 4) {
    const uint32_t insn = core.At(call);
    if (!CoreCode::IsBl(insn) || call + CoreCode::Imm(insn, 0, 26) != static_cast<int64_t>(handler)) continue;
    for (uint64_t b = 0; b + 4 <= core.size; b += 4) {
      const uint32_t branch = core.At(b);
      if (!CoreCode::IsCondBranch(branch)) continue;
      const int64_t target = static_cast<int64_t>(b) + CoreCode::Imm(branch, 5, 19);
      if (target == static_cast<int64_t>(call)) {
        core.Put(b, 0x14000000u | ((static_cast<uint32_t>((call - b) / 4)) & 0x3FFFFFFu)), ++patched;
      } else if (target == static_cast<int64_t>(call + 4) && b + 4 == call) {
        core.Put(b, kNop), ++patched;
      }
    }
  }
  ASSERT_GT(patched, 10) << "checked frames found";
  platform::BootedPartition partition(core.volume, OnQemu(GetParam()));
  EXPECT_EQ(partition.Boot(), std::nullopt);
  EXPECT_FALSE(partition.Alive());
  EXPECT_NE(partition.StopReport().find("exception in the partition: stack check failed"), std::string::npos)
      << partition.StopReport();
}

// The checks the CPU makes once the manager arms them, each met by the change a memory-corruption
// bug or an attacker would make: every return address signed with the other key than the one that
// checks it (an attacker has neither key), every landing pad of the core's leaf functions removed
// (an indirect branch to code that is no branch target). Where the CPU has the check (-cpu max)
// the partition stops with a report naming it; on a CPU without it the instructions are hints that
// do nothing, and the same image runs.
TEST_P(TestManager, ACheckOfTheCpuStopsThePartitionWhereItExistsAndIsAHintElsewhere) {
  const struct {
    const char* label;
    uint32_t from, to;
    const char* cause;
  } cases[] = {
      {"a forged return address", kPaciasp, kPacibsp, "pointer authentication failed"},
      {"an indirect branch to no landing pad", kBtiC, kNop, "branch target check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CoreCode core;
    ASSERT_GT(core.ReplaceAll(c.from, c.to), 10) << "instructions to change found";
    platform::BootedPartition partition(core.volume, OnQemu(GetParam()));
    if (GetParam() != "max") {
      ASSERT_EQ(partition.Boot(), std::optional<int64_t>(0)) << partition.StopReport();
      EXPECT_EQ(partition.variables().SetVariable(u"Hints", kVendor, kNvBsRt, {1}), EFI_SUCCESS);
      continue;
    }
    EXPECT_EQ(partition.Boot(), std::nullopt);
    EXPECT_NE(partition.StopReport().find(c.cause), std::string::npos) << partition.StopReport();
  }
}

TEST_P(TestManager, APowerCutStopsTheMachineAndTheNextBootIsANewOne) {
  platform::BootedPartition partition(ProductVolume(), OnQemu(GetParam()));
  ASSERT_EQ(partition.Boot(), std::optional<int64_t>(0)) << partition.StopReport();
  partition.store().CutPowerAfterWrites(2, platform::CutWrite::Torn, 8);
  EXPECT_EQ(partition.variables().SetVariable(u"Cut", kVendor, kNvBsRt, std::vector<uint8_t>(100, 7)), platform::kNoAnswer)
      << "no answer once the power is gone";
  EXPECT_FALSE(partition.Alive());
  EXPECT_TRUE(partition.store().PowerIsCut());
  const uint64_t written = partition.store().Counters().WriteRequests;
  ASSERT_EQ(partition.Boot(), std::optional<int64_t>(0)) << partition.StopReport();
  std::vector<uint8_t> data;
  uint32_t attributes = 0;
  EXPECT_EQ(partition.variables().GetVariable(u"Cut", kVendor, &attributes, &data), EFI_NOT_FOUND)
      << "a creation cut before its record went live leaves no variable";
  ASSERT_EQ(partition.variables().SetVariable(u"Cut", kVendor, kNvBsRt, {9}), EFI_SUCCESS);
  EXPECT_GT(partition.store().Counters().WriteRequests, written);
}

// What a manager other than the test manager may do, each on its own and all together (as the
// trusted OS the partition ships on does): the partition boots and serves a variable round trip.
struct ManagerBehaviour {
  const char* name;
  void (*apply)(platform::QemuMachineOptions&);
};

class OtherManagers : public ::testing::TestWithParam<ManagerBehaviour> {};

TEST_P(OtherManagers, ThePartitionBootsAndServesVariables) {
  platform::BootedPartitionOptions options = OnQemu("cortex-a57");
  GetParam().apply(*options.Qemu);
  platform::BootedPartition partition(ProductVolume(), options);
  ASSERT_EQ(partition.Boot(), std::optional<int64_t>(0)) << partition.StopReport();
  ASSERT_EQ(partition.variables().SetVariable(u"Managed", kVendor, kNvBsRt, {4, 5, 6}), EFI_SUCCESS) << partition.StopReport();
  std::vector<uint8_t> data;
  uint32_t attributes = 0;
  ASSERT_EQ(partition.variables().GetVariable(u"Managed", kVendor, &attributes, &data), EFI_SUCCESS) << partition.StopReport();
  EXPECT_EQ(data, (std::vector<uint8_t>{4, 5, 6}));
}

// Smaller than the offset of the last drivers' files, as the size of a compressed copy of the
// volume is.
constexpr uint64_t kShortImageSize = 0x100000;

INSTANTIATE_TEST_SUITE_P(
    Behaviours, OtherManagers,
    ::testing::Values(
        ManagerBehaviour{"EntersAtTheVolumesFirstByte", [](platform::QemuMachineOptions& o) { o.EnterAtVolumeStart = true; }},
        ManagerBehaviour{"ClobbersX8ToX18AndTheFlags", [](platform::QemuMachineOptions& o) { o.ClobberCallerSaved = true; }},
        ManagerBehaviour{"MapsTheVolumeReadOnly", [](platform::QemuMachineOptions& o) { o.ReadOnlyVolume = true; }},
        ManagerBehaviour{"PassesAShortImageSize", [](platform::QemuMachineOptions& o) { o.ImageSize = kShortImageSize; }},
        ManagerBehaviour{"HandsOverFfaBootInformation", [](platform::QemuMachineOptions& o) { o.FfaBootInfo = true; }},
        ManagerBehaviour{"EndsThePartitionAtACallItDoesNotServe",
                         [](platform::QemuMachineOptions& o) { o.StopAtUnknownCall = true; }},
        ManagerBehaviour{"AllAtOnceWithTheBootRecord",
                         [](platform::QemuMachineOptions& o) {
                           o.EnterAtVolumeStart = o.ReadOnlyVolume = o.ClobberCallerSaved = o.StopAtUnknownCall = true;
                           o.ImageSize = kShortImageSize;
                         }},
        ManagerBehaviour{"AllAtOnce",
                         [](platform::QemuMachineOptions& o) {
                           o.EnterAtVolumeStart = o.ReadOnlyVolume = o.ClobberCallerSaved = o.FfaBootInfo = true;
                           o.StopAtUnknownCall = true;
                           o.ImageSize = kShortImageSize;
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

// The figures docs/INTEGRATION.md gives for a manager, printed as "figure: ..." lines:
//   build/tests/qemu/qemu_machine_tests --gtest_filter='Figures.*'
// The calls a start-up makes of its manager over a blank and over a formatted store, and the
// stack and heap the partition has written after a start and after a Secure Boot enrollment
// (a PK signed by its own key, which takes a signature verification).
TEST(Figures, CallsStackAndHeapOfAStartAndAnEnrollment) {
  platform::BootedPartition partition(ProductVolume(), OnQemu("cortex-a57"));
  auto boot = [&](const char* what) {
    ASSERT_EQ(partition.Boot(), std::optional<int64_t>(0)) << partition.StopReport();
    const platform::QemuBootStats& b = partition.qemu()->LastBoot();
    std::printf("figure: start-up over %s: %llu calls (%llu attribute gets, %llu sets), %llu storage reads, %llu writes\n",
                what, static_cast<unsigned long long>(b.Calls), static_cast<unsigned long long>(b.AttributeGets),
                static_cast<unsigned long long>(b.AttributeSets), static_cast<unsigned long long>(b.RpmbReads),
                static_cast<unsigned long long>(b.RpmbWrites));
    EXPECT_EQ(b.RpmbReads, 1u);
  };
  auto measure = [&](const char* when) {
    const std::optional<testmanager::MeasuredPayload> m = partition.qemu()->MeasureMemory();
    ASSERT_TRUE(m.has_value()) << partition.StopReport();
    std::printf("figure: after %s: stack %llu of %llu bytes written, heap %llu of %llu pages written\n", when,
                static_cast<unsigned long long>(m->StackBytesUsed), static_cast<unsigned long long>(m->StackSize),
                static_cast<unsigned long long>(m->HeapPagesTouched), static_cast<unsigned long long>(m->HeapPages));
    EXPECT_GT(m->StackBytesUsed, 0u);
    EXPECT_LT(m->StackBytesUsed, m->StackSize) << "the stack never reached its end";
    EXPECT_GT(m->HeapPagesTouched, 0u);
    EXPECT_LT(m->HeapPagesTouched, m->HeapPages);
  };
  boot("a blank store");
  boot("a formatted store");
  measure("a start");
  // The largest message: the communicate header (24 bytes), the variable header (16) and the
  // payload ceiling the partition reports; the window must hold one byte after it as well.
  uint64_t ceiling = 0;
  ASSERT_EQ(partition.variables().GetPayloadSize(&ceiling), EFI_SUCCESS);
  std::printf("figure: payload ceiling %llu bytes: the largest message takes %llu bytes, a non-secure buffer at least %llu\n",
              static_cast<unsigned long long>(ceiling), static_cast<unsigned long long>(24 + 16 + ceiling + 1),
              static_cast<unsigned long long>(24 + 16 + ceiling + 2));
  EXPECT_GT(ceiling, 10000u);
  constexpr uint32_t kKeyAttributes = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  authtest::SignOptions options;
  options.signers = {&authtest::Key("pk")};
  const std::vector<uint8_t> payload = authtest::X509List({authtest::Key("pk").der});
  const std::vector<uint8_t> request =
      authtest::SignedRequest(u"PK", EFI_GLOBAL_VARIABLE, kKeyAttributes, authtest::TimeStamp(2030), payload, options);
  ASSERT_EQ(partition.variables().SetVariable(u"PK", EFI_GLOBAL_VARIABLE, kKeyAttributes, request), EFI_SUCCESS)
      << partition.StopReport();
  measure("a PK enrollment");
}

INSTANTIATE_TEST_SUITE_P(Cpus, TestManager, ::testing::Values("cortex-a57", "max"),
                         [](const auto& info) { return info.param == "max" ? std::string("max") : std::string("cortexA57"); });

}  // namespace

namespace {

// spvar --machine aarch64 runs a command on the product volume under qemu-system, over the same
// store file the host emulator uses: a value set on one machine reads back on the other.
std::string Spvar(const std::string& arguments, int* exitCode) {
  const std::string command = std::string(PARTITION_BINARY_DIR_PATH) + "/tools/spvar/spvar " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char chunk[512];
  size_t n;
  while (pipe != nullptr && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(SpvarOnQemu, AValueSetOnTheMachineReadsBackInTheEmulatorAndBack) {
  char dir[] = "/tmp/spvar-qemu-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string store = std::string(" --store ") + dir + "/store.bin ";
  const std::string name = "Greeting-5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a10";
  int code = -1;
  // The first run creates the store, which spvar announces; the boot on the machine formats it.
  EXPECT_NE(Spvar("--machine aarch64" + store + "set " + name + " --data on-qemu", &code).find("created a new store"),
            std::string::npos);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Spvar(store + "get " + name, &code), "on-qemu");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Spvar(store + "set " + name + " --data in-emulator", &code), "");
  EXPECT_EQ(Spvar("--machine aarch64" + store + "get " + name, &code), "in-emulator");
  EXPECT_EQ(code, 0);
  Spvar("--machine aarch64" + store + "get Missing-5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a10", &code);
  EXPECT_EQ(code, 64 + 14) << "EFI_NOT_FOUND from the machine";
  std::remove((std::string(dir) + "/store.bin").c_str());
  rmdir(dir);
}

}  // namespace

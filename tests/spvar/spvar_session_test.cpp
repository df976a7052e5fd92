// spvar sessions over the partition: variables set and read across reboots (each run is a boot),
// the output forms, errors with their status, phases within a batch, and a power cut at every
// write of an update.
#include <gtest/gtest.h>

#include "run_spvar.h"
#include "guids.h"
#include "store_geometry.h"
#include "support/field_keys.h"
#include "support/signing.h"

namespace spvar::test {
namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kVendor = "11111111-2222-3333-4444-555555555555";

uint64_t WritesOf(const RunResult& r) {
  const size_t at = r.Err.find("), writes ");
  return at == std::string::npos ? 0 : std::stoull(r.Err.substr(at + 10));
}

TEST(SpvarSession, VariablesSurviveTheRebootOfTheNextRun) {
  Scratch scratch;
  { std::ofstream(scratch.Path("value.bin"), std::ios::binary) << std::string("\x00\x01\xfe", 3); }
  ASSERT_EQ(scratch.Run({"--boot-time", "set", "Greeting-" + kVendor, "--data", "hello world"}).ExitCode, 0);
  ASSERT_EQ(scratch.Run({"--boot-time", "set", "Blob", "--guid", kVendor, "--attrs", "nv,bs", "--file", "value.bin"}).ExitCode, 0);
  ASSERT_EQ(scratch.Run({"--boot-time", "set", "Counter-" + kVendor, "--hex", "0A0B"}).ExitCode, 0);
  ASSERT_EQ(scratch.Run({"--boot-time", "set", "Counter-" + kVendor, "--hex", "0c", "--append"}).ExitCode, 0);

  EXPECT_EQ(scratch.Run({"--boot-time", "get", "Greeting-" + kVendor}).Out, "hello world");
  EXPECT_EQ(scratch.Run({"--boot-time", "get", "Blob-" + kVendor, "--hex"}).Out, "0001fe\n");
  EXPECT_EQ(scratch.Run({"--boot-time", "get", "Counter", "--guid", kVendor, "--hex"}).Out, "0a0b0c\n");
  EXPECT_EQ(scratch.Run({"--boot-time", "get", "Counter-" + kVendor, "--json"}).Out,
            "{\"name\":\"Counter\",\"guid\":\"" + kVendor + "\",\"attributes\":7,\"size\":3,\"data\":\"0a0b0c\"}\n");
  ASSERT_EQ(scratch.Run({"--boot-time", "get", "Blob-" + kVendor, "--out", "copy.bin"}).ExitCode, 0);
  EXPECT_EQ(Slurp(scratch.Path("copy.bin")), std::string("\x00\x01\xfe", 3));

  const RunResult list = scratch.Run({"--boot-time", "list"});
  EXPECT_EQ(list.ExitCode, 0) << list.Err;
  EXPECT_TRUE(Contains(list.Out, kVendor + "  NV|BS|RT  11  Greeting\n")) << list.Out;
  EXPECT_TRUE(Contains(list.Out, kVendor + "  NV|BS  3  Blob\n")) << list.Out;
  const RunResult json = scratch.Run({"--boot-time", "list", "--json"});
  if (auto valid = IsValidJson(scratch, json.Out)) {
    EXPECT_TRUE(*valid) << json.Out;
  }
  EXPECT_TRUE(Contains(json.Out, "{\"name\":\"Blob\",\"guid\":\"" + kVendor + "\",\"attributes\":3,\"size\":3}"))
      << json.Out;

  ASSERT_EQ(scratch.Run({"--boot-time", "delete", "Blob-" + kVendor}).ExitCode, 0);
  const RunResult gone = scratch.Run({"--boot-time", "get", "Blob-" + kVendor});
  EXPECT_EQ(gone.ExitCode, 78);
  EXPECT_EQ(gone.Err, "spvar: get: EFI_NOT_FOUND: no variable \"Blob\" under " + kVendor + "\n");
  EXPECT_FALSE(Contains(scratch.Run({"--boot-time", "list"}).Out, "Blob"));

  // The store on file shows the history: the old records retired, the live ones current.
  const RunResult dump = scratch.Run({"--boot-time", "dump"});
  EXPECT_EQ(dump.ExitCode, 0) << dump.Out;
  EXPECT_TRUE(Contains(dump.Out, "deleted (0x3d)  NV|BS  " + kVendor + "  \"Blob\"  3 bytes  0001fe")) << dump.Out;
  EXPECT_TRUE(Contains(dump.Out, "live (0x3f)  NV|BS|RT  " + kVendor + "  \"Counter\"  3 bytes  0a0b0c")) << dump.Out;
}

TEST(SpvarSession, RefusalsAreReportedWithTheirStatus) {
  Scratch scratch;
  ASSERT_EQ(scratch.Run({"--boot-time", "set", "Fixed-" + kVendor, "--attrs", "NV|BS", "--data", "x"}).ExitCode, 0);
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message;
  } cases[] = {
      {{"get", "Missing-" + kVendor}, 78, "spvar: get: EFI_NOT_FOUND: no variable \"Missing\" under " + kVendor},
      {{"delete", "Missing-" + kVendor}, 78, "spvar: delete: EFI_NOT_FOUND: no variable \"Missing\""},
      // Runtime access without boot-services access is not a valid combination.
      {{"set", "Odd-" + kVendor, "--attrs", "NV|RT", "--data", "x"}, 66,
       "spvar: set: EFI_INVALID_PARAMETER: cannot set \"Odd\" under " + kVendor + " with NV|RT"},
      // An existing variable keeps its attributes.
      {{"set", "Fixed-" + kVendor, "--data", "y"}, 66, "spvar: set: EFI_INVALID_PARAMETER: cannot set \"Fixed\""},
      {{"set", "Huge-" + kVendor, "--data", std::string(9000, 'h')}, 66, "spvar: set: EFI_INVALID_PARAMETER"},
      // Larger than any request the partition takes: refused before it is sent.
      {{"set", "Huger-" + kVendor, "--data", std::string(30000, 'h')}, 66,
       "spvar: set: EFI_INVALID_PARAMETER: cannot set \"Huger\" under " + kVendor +
           ": its name and 30000 bytes of data take a request of 30048 bytes, and the partition takes at most "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--boot-time"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = scratch.Run(args);
    EXPECT_EQ(r.ExitCode, c.exit) << r.Err;
    EXPECT_EQ(r.Err.rfind(c.message, 0), 0u) << "expected: " << c.message << "\ngot: " << r.Err;
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
  }
  EXPECT_EQ(scratch.Run({"--boot-time", "get", "Fixed-" + kVendor}).Out, "x");
}

TEST(SpvarSession, QueryReportsTheStorageItUses) {
  Scratch scratch;
  const RunResult before = scratch.Run({"query", "--json"});
  ASSERT_EQ(before.ExitCode, 0) << before.Err;
  if (auto valid = IsValidJson(scratch, before.Out)) {
    EXPECT_TRUE(*valid) << before.Out;
  }
  auto field = [](const std::string& text, const std::string& name) {
    const size_t at = text.find(name + " ");
    return at == std::string::npos ? 0ull : std::stoull(text.substr(at + name.size() + 1));
  };
  const std::string first = scratch.Run({"query"}).Out;
  ASSERT_EQ(scratch.Run({"set", "Filler-" + kVendor, "--data", std::string(1000, 'f')}).ExitCode, 0);
  const std::string second = scratch.Run({"query"}).Out;
  EXPECT_EQ(field(first, "maximum-storage-size"), field(second, "maximum-storage-size"));
  EXPECT_GT(field(first, "maximum-storage-size"), 0u);
  // The record takes its header, its name and its data.
  EXPECT_GE(field(first, "remaining-storage-size") - field(second, "remaining-storage-size"), 1000u + 14 + 32);
}

// A batch is one boot: phase changes apply to the lines after them, and output comes in order.
TEST(SpvarSession, BatchAppliesPhasesToTheLinesAfterThem) {
  Scratch scratch;
  const std::string script = "set Early-" + kVendor + " --attrs NV|BS --data 1\n" +
                             "get Early-" + kVendor + "\n" +
                             "phase end-of-dxe\n"
                             "phase ready-to-boot\n"
                             "phase exit-boot-services\n" +
                             "set Runtime-" + kVendor + " --data 2\n" +
                             "get Runtime-" + kVendor + "\n" +
                             "set Late-" + kVendor + " --attrs NV|BS --data 3\n" +
                             "get Runtime-" + kVendor + "\n";
  const RunResult r = scratch.Run({"batch", "-"}, script);
  // After exit-boot-services a variable without runtime access cannot be written.
  EXPECT_EQ(r.ExitCode, 66) << r.Err;
  EXPECT_EQ(r.Out, "12");
  EXPECT_TRUE(Contains(r.Err, "spvar: set: EFI_INVALID_PARAMETER: cannot set \"Late\"")) << r.Err;
  // The next run is a new boot, before exit-boot-services again when it asks for the firmware's view.
  EXPECT_EQ(scratch.Run({"--boot-time", "set", "Late-" + kVendor, "--attrs", "NV|BS", "--data", "3"}).ExitCode, 0);
}

// The power is cut at every write of an update in turn: the run ends with exit code 4, and after
// the next boot the variable holds its old or its new value, the other variable is untouched and
// the store is sound.
TEST(SpvarSession, PowerCutAtEveryWriteOfAnUpdateLeavesTheOldOrTheNewValue) {
  uint64_t writes = 0;
  auto prepare = [](Scratch& s) {
    ASSERT_EQ(s.Run({"set", "Kept-" + kVendor, "--data", "keep"}).ExitCode, 0);
    ASSERT_EQ(s.Run({"set", "Value-" + kVendor, "--data", "old"}).ExitCode, 0);
  };
  {
    Scratch scratch;
    prepare(scratch);
    writes = WritesOf(scratch.Run({"--stats", "set", "Value-" + kVendor, "--data", "new value"}));
  }
  ASSERT_GE(writes, 4u);
  for (uint64_t n = 0; n < writes; ++n) {
    Scratch scratch;
    prepare(scratch);
    const RunResult cut = scratch.Run({"--power-cut-after", std::to_string(n), "set", "Value-" + kVendor, "--data",
                                       "new value"});
    EXPECT_EQ(cut.ExitCode, 4) << "cut after " << n << ": " << cut.Err;
    const std::string value = scratch.Run({"get", "Value-" + kVendor}).Out;
    EXPECT_TRUE(value == "old" || value == "new value") << "cut after " << n << ": " << value;
    EXPECT_EQ(scratch.Run({"get", "Kept-" + kVendor}).Out, "keep") << "cut after " << n;
    const RunResult dump = scratch.Run({"dump"});
    EXPECT_EQ(dump.ExitCode, 0) << "cut after " << n << ":\n" << dump.Out;
  }
}

}  // namespace
}  // namespace spvar::test

namespace spvar::test {
namespace {

// The firmware volume built by this tree, when it builds one (not in sanitizer builds).
std::string BuiltVolume() {
  const std::string path = SPVAR_BUILT_VOLUME;
  return std::filesystem::exists(path) ? path : "";
}

TEST(SpvarSession, BootsTheFirmwareVolumeGivenWithFv) {
  Scratch scratch;
  { std::ofstream(scratch.Path("garbage.fv"), std::ios::binary) << std::string(8192, '\x5a'); }
  const RunResult garbage = scratch.Run({"--fv", "garbage.fv", "list"});
  EXPECT_EQ(garbage.ExitCode, 3) << garbage.Err;
  EXPECT_TRUE(Contains(garbage.Err, "\nspvar: list: the partition did not start: ")) << garbage.Err;
  const RunResult missing = scratch.Run({"--fv", "missing.fv", "list"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_TRUE(Contains(missing.Err, "\nspvar: list: cannot open missing.fv: No such file or directory\n")) << missing.Err;
  std::filesystem::create_directory(scratch.Path("dir.bin"));
  EXPECT_EQ(scratch.Run({"--store", "dir.bin", "list"}).ExitCode, 1);

  const std::string volume = BuiltVolume();
  if (volume.empty()) GTEST_SKIP() << "this build has no firmware volume";
  ASSERT_EQ(scratch.Run({"--fv", volume, "set", "Real-" + kVendor, "--data", "volume"}).ExitCode, 0);
  EXPECT_EQ(scratch.Run({"--fv", volume, "get", "Real-" + kVendor}).Out, "volume");
}

// A store meets only a partition of its own geometry: the field volume creates and uses a store
// of its size, and each geometry's store given to the other's partition is refused in words and
// left byte for byte as it was, even with --format.
TEST(SpvarSession, AStoreOfAnotherGeometryIsRefusedAndNeverFormatted) {
  const std::string field = SPVAR_FIELD_VOLUME;
  if (!std::filesystem::exists(field)) GTEST_SKIP() << "this build has no field volume";
  Scratch scratch;
  ASSERT_EQ(scratch.Run({"--fv", field, "--store", "field.bin", "set", "Big-" + kVendor, "--data", std::string(6000, 'f')}).ExitCode, 0);
  EXPECT_EQ(std::filesystem::file_size(scratch.Path("field.bin")), StoreVolumeSize(FIELD_STORE_GEOMETRY));
  EXPECT_EQ(scratch.Run({"--fv", field, "--store", "field.bin", "get", "Big-" + kVendor}).Out, std::string(6000, 'f'));
  ASSERT_EQ(scratch.Run({"--store", "default.bin", "set", "Small-" + kVendor, "--data", "d"}).ExitCode, 0);

  const std::string fieldBytes = Slurp(scratch.Path("field.bin"));
  const std::string defaultBytes = Slurp(scratch.Path("default.bin"));
  for (const bool format : {false, true}) {
    std::vector<std::string> onDefault = {"--store", "field.bin", "list"};
    std::vector<std::string> onField = {"--fv", field, "--store", "default.bin", "list"};
    if (format) {
      onDefault.insert(onDefault.begin(), "--format");
      onField.insert(onField.begin(), "--format");
    }
    const RunResult a = scratch.Run(onDefault);
    EXPECT_EQ(a.ExitCode, 6) << a.Err;
    EXPECT_TRUE(Contains(a.Err, "field.bin: the store is of the field geometry (384 KiB volume), the partition is built "
                                "for the default geometry (48 KiB volume); it is left as it is, not formatted"))
        << a.Err;
    const RunResult b = scratch.Run(onField);
    EXPECT_EQ(b.ExitCode, 6) << b.Err;
    EXPECT_TRUE(Contains(b.Err, "default.bin: the store is of the default geometry (48 KiB volume), the partition is "
                                "built for the field geometry (384 KiB volume)"))
        << b.Err;
    EXPECT_EQ(Slurp(scratch.Path("field.bin")), fieldBytes);
    EXPECT_EQ(Slurp(scratch.Path("default.bin")), defaultBytes);
    EXPECT_FALSE(std::filesystem::exists(scratch.Path("field.bin.bak")));
  }
  // The offline decoder reads the geometry from the store.
  const RunResult dump = scratch.Run({"dump", "field.bin"});
  EXPECT_EQ(dump.ExitCode, 0) << dump.Err;
  EXPECT_TRUE(Contains(dump.Out, "block map: 96 x 4096")) << dump.Out;
  EXPECT_TRUE(Contains(dump.Out, "fault-tolerant-write work space at 0x20000: valid")) << dump.Out;
  EXPECT_TRUE(Contains(dump.Out, "next start: the partition uses the store as it is")) << dump.Out;
}

// Today's dbx (431 hashes and three certificates, signed by a KEK) as an .auth file: on the
// default geometry spvar enroll refuses it before sending, says why and names the volume that
// takes it, and the store is untouched; the field volume enrolls it.
TEST(SpvarSession, EnrollSaysWhyTheDefaultGeometryCannotTakeTodaysDbx) {
  const std::string field = SPVAR_FIELD_VOLUME;
  if (!std::filesystem::exists(field)) GTEST_SKIP() << "this build has no field volume";
  const authtest::FieldKeys& keys = authtest::FieldKeySet();
  constexpr EFI_GUID owner = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
  std::vector<authtest::Bytes> hashes;
  for (int i = 0; i < 431; ++i) hashes.push_back(authtest::Bytes(32, static_cast<uint8_t>(i)));
  hashes.back()[1] = 1;  // 431 distinct values
  for (int i = 256; i < 431; ++i) hashes[i][2] = 2;
  authtest::Bytes dbx = authtest::Sha256List(hashes, owner);
  const authtest::Bytes certs = authtest::CertificateLists(keys.Dbx, owner);
  dbx.insert(dbx.end(), certs.begin(), certs.end());
  authtest::SignOptions options;
  options.signers = {&keys.Kek[0]};
  const authtest::Bytes request = authtest::SignedRequest(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27,
                                                          authtest::TimeStamp(2026), dbx, options);
  Scratch scratch;
  authtest::WriteFileBytes(scratch.Path("dbx.auth"), request);
  ASSERT_EQ(scratch.Run({"list"}).ExitCode, 0);
  const std::string before = Slurp(scratch.Path("rpmb-store.bin"));
  const RunResult refused = scratch.Run({"enroll", "dbx", "dbx.auth"});
  EXPECT_NE(refused.ExitCode, 0);
  EXPECT_TRUE(Contains(refused.Err, "EFI_INVALID_PARAMETER")) << refused.Err;
  EXPECT_TRUE(Contains(refused.Err, "and the partition takes at most 10228")) << refused.Err;
  EXPECT_TRUE(Contains(refused.Err, "a partition built for the field store geometry")) << refused.Err;
  EXPECT_EQ(Slurp(scratch.Path("rpmb-store.bin")), before) << "nothing written";

  const RunResult enrolled = scratch.Run({"--fv", field, "--store", "field.bin", "enroll", "dbx", "dbx.auth"});
  EXPECT_EQ(enrolled.ExitCode, 0) << enrolled.Err;
}

}  // namespace
}  // namespace spvar::test

namespace spvar::test {
namespace {

std::string Value(char fill) { return std::string(4000, fill); }

// An update that needs a reclaim: the store is compacted through the fault-tolerant write. A cut
// at every write of it: dump decodes the store as the cut left it (a journal caught in the middle
// of its write among them), and after the next boot the variable holds its old or its new value.
TEST(SpvarSession, PowerCutDuringAReclaimIsDecodedByDumpAndRecovered) {
  Scratch prepared;
  for (char fill : {'a', 'b', 'c'}) {
    ASSERT_EQ(prepared.Run({"set", "Big-" + kVendor, "--data", Value(fill)}).ExitCode, 0);
  }
  const std::vector<uint8_t> store = [&] {
    const std::string s = Slurp(prepared.Path("rpmb-store.bin"));
    return std::vector<uint8_t>(s.begin(), s.end());
  }();
  auto restore = [&](const Scratch& s) {
    std::ofstream(s.Path("rpmb-store.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(store.data()), static_cast<std::streamsize>(store.size()));
  };
  uint64_t writes = 0;
  {
    Scratch whole;
    restore(whole);
    writes = WritesOf(whole.Run({"--stats", "set", "Big-" + kVendor, "--data", Value('d')}));
  }
  // Far more writes than a plain update: the store went through the spare area.
  ASSERT_GT(writes, 10u);
  bool sawWriteInProgress = false;
  for (uint64_t n = 0; n < writes; ++n) {
    Scratch scratch;
    restore(scratch);
    ASSERT_EQ(scratch.Run({"--power-cut-after", std::to_string(n), "set", "Big-" + kVendor, "--data", Value('d')})
                  .ExitCode,
              4)
        << "cut after " << n;
    const RunResult cut = scratch.Run({"dump"});
    EXPECT_TRUE(cut.ExitCode == 0 || cut.ExitCode == 5) << "cut after " << n << ": " << cut.Err;
    sawWriteInProgress |= Contains(cut.Out, "journal write in progress");

    const std::string value = scratch.Run({"get", "Big-" + kVendor}).Out;
    EXPECT_TRUE(value == Value('c') || value == Value('d')) << "cut after " << n;
    const RunResult recovered = scratch.Run({"dump"});
    EXPECT_EQ(recovered.ExitCode, 0) << "cut after " << n << ":\n" << recovered.Out;
    EXPECT_FALSE(Contains(recovered.Out, "journal write in progress")) << "cut after " << n;
  }
  EXPECT_TRUE(sawWriteInProgress);
}

}  // namespace
}  // namespace spvar::test

#include "geometry_figures.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "booted_partition.h"
#include "guids.h"
#include "store_geometry_of.h"
#include "support/auth_payloads.h"
#include "support/field_keys.h"
#include "support/signing.h"
#include "var_client.h"

namespace bench {

namespace {

using authtest::Bytes;
using authtest::TestKey;

constexpr uint32_t kTimeBased = 0x27;  // NV | BS | RT | time-based authenticated
constexpr uint32_t kAppend = kTimeBased | 0x40;
constexpr uint32_t kNvBsRt = 0x7;
constexpr EFI_GUID kDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
constexpr EFI_GUID kOwner = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
constexpr EFI_GUID kBench = {0xBE9C0001, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

using Keys = authtest::FieldKeys;
const Keys& FieldKeys() { return authtest::FieldKeySet(); }
Bytes Lists(const std::vector<TestKey>& keys) { return authtest::CertificateLists(keys, kOwner); }

Bytes Hashes(size_t First, size_t Count) {
  std::vector<Bytes> hashes;
  for (size_t i = First; i < First + Count; ++i) {
    Bytes h(32, static_cast<uint8_t>(i * 37));
    h[0] = static_cast<uint8_t>(i);
    h[1] = static_cast<uint8_t>(i >> 8);
    hashes.push_back(h);
  }
  return authtest::Sha256List(hashes, kOwner);
}

Bytes Signed(const std::string& name, const EFI_GUID& guid, uint32_t attributes, uint16_t year, const Bytes& payload,
             const TestKey& signer) {
  authtest::SignOptions options;
  options.signers = {&signer};
  return authtest::SignedRequest(platform::ToName(name).substr(0, name.size()), guid, attributes,
                                 authtest::TimeStamp(year), payload, options);
}

struct Counts {
  uint64_t Writes = 0, Bytes = 0, DeviceUs = 0;
};

Counts Since(const platform::RpmbCounters& after, const platform::RpmbCounters& before) {
  return {after.WriteRequests - before.WriteRequests, after.BytesWritten - before.BytesWritten,
          after.DeviceMicroseconds - before.DeviceMicroseconds};
}

class Run {
 public:
  Run(std::ostream& out, const std::string& geometry, const std::vector<uint8_t>& volume)
      : out_(out), geometry_(geometry), partition_(volume) {}

  void Line(const std::string& id, const std::string& label, const Counts& c, const std::string& extra = "") {
    out_ << "geometry\t" << geometry_ << '\t' << id << '\t' << label << '\t' << c.Writes << '\t' << c.Bytes << '\t'
         << c.DeviceUs / 1000.0 << '\t' << extra << '\n';
  }
  void Refused(const std::string& id, const std::string& label, EFI_STATUS status) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(status));
    out_ << "geometry\t" << geometry_ << '\t' << id << '\t' << label << "\trefused " << text << "\t\t\t\n";
  }
  template <typename F>
  Counts Measure(F&& f) {
    const platform::RpmbCounters before = partition_.store().Counters();
    f();
    return Since(partition_.store().Counters(), before);
  }
  platform::VarClient& Vars() { return partition_.variables(); }
  platform::BootedPartition& Partition() { return partition_; }

 private:
  std::ostream& out_;
  std::string geometry_;
  platform::BootedPartition partition_;
};

double MeanMicroseconds(int repeats, const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / repeats;
}

void Geometry(std::ostream& out, const std::string& name, const std::string& variant) {
  const std::vector<uint8_t> volume = platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, variant);
  if (volume.empty()) return;
  const STORE_GEOMETRY geometry = *platform::VolumeStoreGeometry(volume);
  const uint64_t region = geometry.RegionSize;
  Run run(out, name, volume);
  const Keys& k = FieldKeys();

  run.Line("first_start", "first start on a blank store", run.Measure([&] { run.Partition().Boot(); }));

  // The key set: db, dbx, KEK, then PK; twenty boot options and their order.
  const Bytes dbx = [&] {
    Bytes d = Hashes(0, 431);
    const Bytes certs = Lists(k.Dbx);
    d.insert(d.end(), certs.begin(), certs.end());
    return d;
  }();
  (void)run.Vars().SetVariable(platform::ToName("db"), kDb, kTimeBased, Signed("db", kDb, kTimeBased, 2026, Lists(k.Db), k.Kek[2]));
  const EFI_STATUS dbxStatus =
      run.Vars().SetVariable(platform::ToName("dbx"), kDb, kTimeBased, Signed("dbx", kDb, kTimeBased, 2026, dbx, k.Kek[2]));
  (void)run.Vars().SetVariable(platform::ToName("KEK"), EFI_GLOBAL_VARIABLE, kTimeBased,
                               Signed("KEK", EFI_GLOBAL_VARIABLE, kTimeBased, 2026, Lists(k.Kek), k.Pk));
  (void)run.Vars().SetVariable(platform::ToName("PK"), EFI_GLOBAL_VARIABLE, kTimeBased,
                               Signed("PK", EFI_GLOBAL_VARIABLE, kTimeBased, 2026, Lists({k.Pk}), k.Pk));
  Bytes order;
  for (int i = 0; i < 20; ++i) {
    char option[16];
    std::snprintf(option, sizeof option, "Boot%04X", i);
    (void)run.Vars().SetVariable(platform::ToName(option), EFI_GLOBAL_VARIABLE, kNvBsRt, Bytes(120, static_cast<uint8_t>(i)));
    order.push_back(static_cast<uint8_t>(i));
    order.push_back(0);
  }
  (void)run.Vars().SetVariable(platform::ToName("BootOrder"), EFI_GLOBAL_VARIABLE, kNvBsRt, order);
  // The first ready to boot may compact what the enrolment retired; the store is clean after it.
  (void)run.Vars().ReadyToBoot();
  run.Partition().Boot();
  (void)run.Vars().ReadyToBoot();

  // A boot over the clean store, through ready to boot.
  run.Line("clean_boot", "boot over a clean store with the key set, through ready to boot", run.Measure([&] {
    run.Partition().Boot();
    (void)run.Vars().ReadyToBoot();
  }));

  if (dbxStatus == EFI_SUCCESS) {
    const Bytes update = Signed("dbx", kDb, kAppend, 2027, Hashes(431, 10), k.Kek[0]);
    EFI_STATUS s = EFI_SUCCESS;
    const Counts c = run.Measure([&] { s = run.Vars().SetVariable(platform::ToName("dbx"), kDb, kAppend, update); });
    if (s == EFI_SUCCESS) run.Line("dbx_append", "KEK-signed dbx append of 10 hashes to the 431-entry dbx", c);
    else run.Refused("dbx_append", "KEK-signed dbx append of 10 hashes to the 431-entry dbx", s);
  } else {
    run.Refused("dbx_append", "the 431-entry dbx (24 KB) itself: its request is over the largest the partition takes",
                dbxStatus);
  }

  // A compaction: a 1000-byte variable updated until a write rewrites the store.
  platform::RpmbService& store = run.Partition().store();
  bool measured = false;
  for (int round = 0; round < 400 && !measured; ++round) {
    const std::vector<uint8_t> before = store.Contents();
    store.LogWrites(true);
    const Counts c = run.Measure([&] {
      (void)run.Vars().SetVariable(platform::ToName("Churn"), kBench, kNvBsRt, Bytes(1000, static_cast<uint8_t>(round)));
    });
    const std::vector<platform::RpmbService::LoggedWrite> log = store.TakeWriteLog();
    store.LogWrites(false);
    uint64_t journal = 0;
    bool compacted = false;
    for (const auto& w : log) {
      if (w.Offset >= region && w.Offset < 2 * region) journal += w.Length;
      if (w.Offset >= 2 * region) compacted = true;
    }
    if (!compacted) continue;
    const std::vector<uint8_t> after = store.Contents();
    uint64_t changed = 0;
    for (uint64_t block = 0; block < region; block += geometry.BlockSize) {
      if (!std::equal(before.begin() + block, before.begin() + block + geometry.BlockSize, after.begin() + block)) {
        changed += geometry.BlockSize;
      }
    }
    run.Line("compaction", "a write that compacts the store (key set and churn in it)", c,
             std::to_string(changed) + "\t" + std::to_string(journal));
    measured = true;
  }
  if (!measured) run.Refused("compaction", "a write that compacts the store: none fits beside the key set", EFI_OUT_OF_RESOURCES);

  // Lookups over the key set, wall time in the emulator.
  uint32_t attributes = 0;
  Bytes data;
  const std::string big = dbxStatus == EFI_SUCCESS ? "dbx" : "db";
  const double getBig = MeanMicroseconds(200, [&] { (void)run.Vars().GetVariable(platform::ToName(big), kDb, &attributes, &data); });
  const double getSmall = MeanMicroseconds(200, [&] {
    (void)run.Vars().GetVariable(platform::ToName("BootOrder"), EFI_GLOBAL_VARIABLE, &attributes, &data);
  });
  std::vector<platform::VarName> names;
  const double enumerate = MeanMicroseconds(20, [&] { (void)platform::ListVariables(run.Vars(), &names); });
  char figures[128];
  std::snprintf(figures, sizeof figures, "%.1f\t%.1f\t%.1f\t%zu", getBig, getSmall, enumerate, names.size());
  run.Line("lookups", "GetVariable of " + big + ", of BootOrder, full enumeration (µs, emulator)", {}, figures);
}

}  // namespace

void PrintGeometryFigures(std::ostream& out) {
  Geometry(out, "default", "x86_64");
  Geometry(out, "field", "x86_64-field");
}

}  // namespace bench

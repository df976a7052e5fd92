#include "traffic.h"

#include <memory>

#include "boot_cases.h"
#include "scenarios.h"

namespace bench {

namespace {

constexpr int kWarmUp = 3;
constexpr int kMeasured = 200;
// An operation that writes this much has rewritten the store: it reclaimed.
constexpr uint64_t kReclaimBytes = 0x3000;

struct Traffic {
  uint64_t ReadRequests = 0, WriteRequests = 0, BytesRead = 0, BytesWritten = 0;
  // What the requests would take on a real device, by the storage service's cost model.
  uint64_t DeviceMicroseconds = 0;
  // Adds the difference between two snapshots to the totals, so one Traffic can gather several
  // intervals; after must be the later snapshot, since the fields are unsigned.
  void Add(const platform::RpmbCounters& after, const platform::RpmbCounters& before) {
    ReadRequests += (after.ReadRequests - before.ReadRequests);
    WriteRequests += (after.WriteRequests - before.WriteRequests);
    BytesRead += (after.BytesRead - before.BytesRead);
    BytesWritten += (after.BytesWritten - before.BytesWritten);
    DeviceMicroseconds += (after.DeviceMicroseconds - before.DeviceMicroseconds);
  }
};

void PrintLine(std::ostream& out, const std::string& id, const std::string& label, const Traffic& t, int ops,
               int reclaims) {
  // Totals become averages per operation; with no operations the divisor is 1. Device time is also
  // turned into milliseconds: 300000 microseconds over 200 operations prints 1.5.
  const double n = ops > 0 ? ops : 1;
  out << id << '\t' << label << "\tok\t" << t.ReadRequests / n << '\t' << t.WriteRequests / n << '\t' << t.BytesRead / n
      << '\t' << t.BytesWritten / n << '\t' << ops << '\t' << reclaims << '\t' << t.DeviceMicroseconds / n / 1000.0
      << '\n';
}

// Seven zeros after the status keep the line at the same ten columns that PrintLine writes.
void PrintStatus(std::ostream& out, const std::string& id, const std::string& label, const char* status) {
  out << id << '\t' << label << '\t' << status << "\t0\t0\t0\t0\t0\t0\t0\n";
}

// One operation's own traffic: the counters around it, less what its untimed part caused.
Traffic OneOperation(const Scenario& scenario, ScenarioState& s, bool* ok) {
  platform::RpmbService& storage = s.Storage();
  Traffic excluded;
  platform::RpmbCounters mark;
  // Each untimed stretch adds its own difference, so an operation may have several. They must not
  // nest, because there is a single mark.
  Untimed untimed{[&] { mark = storage.Counters(); }, [&] { excluded.Add(storage.Counters(), mark); }};
  const platform::RpmbCounters before = storage.Counters();
  *ok = scenario.Run(s, untimed);
  Traffic t;
  t.Add(storage.Counters(), before);
  t.ReadRequests -= excluded.ReadRequests;
  t.WriteRequests -= excluded.WriteRequests;
  t.BytesRead -= excluded.BytesRead;
  t.BytesWritten -= excluded.BytesWritten;
  t.DeviceMicroseconds -= excluded.DeviceMicroseconds;
  return t;
}

void ScenarioTraffic(std::ostream& out, const Scenario& scenario) {
  auto s = std::make_unique<ScenarioState>();
  const Prepared prepared = Prepare(scenario, *s, Road::EndToEnd);
  if (prepared == Prepared::NotSupported) {
    PrintStatus(out, scenario.Id, scenario.Label, "not supported");
    return;
  }
  bool ok = prepared == Prepared::Ready;
  for (int i = 0; ok && i < kWarmUp; ++i) OneOperation(scenario, *s, &ok);
  Traffic ordinary, reclaiming;
  int ordinaryOps = 0, reclaims = 0;
  // Each nv_reclaim operation first refills the store in its untimed part, so five are run instead
  // of 200.
  const int measured = scenario.Id == "nv_reclaim" ? 5 : kMeasured;
  for (int i = 0; ok && i < measured; ++i) {
    Traffic t = OneOperation(scenario, *s, &ok);
    // The limit is 12288 bytes written by the operation itself: 12287 still counts as ordinary.
    Traffic& bucket = t.BytesWritten >= kReclaimBytes ? reclaiming : ordinary;
    (t.BytesWritten >= kReclaimBytes ? reclaims : ordinaryOps)++;
    bucket.ReadRequests += t.ReadRequests;
    bucket.WriteRequests += t.WriteRequests;
    bucket.BytesRead += t.BytesRead;
    bucket.BytesWritten += t.BytesWritten;
    bucket.DeviceMicroseconds += t.DeviceMicroseconds;
  }
  // One failed operation discards the averages gathered so far, and only the status line is
  // printed.
  if (!ok) {
    PrintStatus(out, scenario.Id, scenario.Label, "failed");
    return;
  }
  if (ordinaryOps > 0) PrintLine(out, scenario.Id, scenario.Label, ordinary, ordinaryOps, 0);
  // With 4 reclaims among 200 operations, the ordinary line covers 196 and this one 4.
  if (reclaims > 0) {
    PrintLine(out, scenario.Id + "+reclaim", scenario.Label + ", the operations that reclaimed", reclaiming, reclaims,
              reclaims);
  }
}

}  // namespace

void PrintStorageTraffic(std::ostream& out) {
  // The figures the device time is counted with, in microseconds.
  const platform::RpmbCostModel model;
  out << "cost model\t" << model.ReadRequestMicroseconds << '\t' << model.ReadFrameMicroseconds << '\t'
      << model.WriteRequestMicroseconds << '\t' << model.WriteFrameMicroseconds << '\n';
  for (const Scenario& scenario : RequestScenarios()) ScenarioTraffic(out, scenario);
  // Each start-up twice: the start alone, and the whole boot (the start and the phases the
  // firmware then signals: end of DXE, ready to boot, exit boot services), whose writes are what
  // a machine's every boot costs the device.
  for (const BootCase& boot : MakeBootCases()) {
    for (bool phases : {false, true}) {
      auto partition = boot.Contents.empty() ? std::make_unique<BenchPartition>()
                                             : std::make_unique<BenchPartition>(boot.Contents);
      partition->Storage().ResetCounters();
      const platform::RpmbCounters before = partition->Storage().Counters();
      bool ok = partition->Start() && (!phases || RunBootPhases(partition->Transport()));
      Traffic t;
      t.Add(partition->Storage().Counters(), before);
      partition->Stop();
      const std::string id = (phases ? "boot/" : "boot_start/") + boot.Id;
      const std::string label = phases ? boot.Label + ": start, end of DXE, ready to boot, exit boot services"
                                       : boot.Label + ": the start alone";
      if (!ok) {
        PrintStatus(out, id, label, "failed");
        continue;
      }
      PrintLine(out, id, label, t, 1, 0);
    }
  }
}

}  // namespace bench

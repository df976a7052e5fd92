#include "smoke.h"

#include <memory>

#include "references.h"
#include "scenarios.h"

namespace bench {

int RunSmoke(std::ostream& out) {
  int failures = 0;
  const Road roads[] = {Road::EndToEnd, Road::InsidePartition, Road::Direct, Road::Emulator};
  for (const Scenario& scenario : RequestScenarios()) {
    for (Road road : roads) {
      auto s = std::make_unique<ScenarioState>();
      Untimed untimed;
      const Prepared prepared = Prepare(scenario, *s, road);
      if (prepared == Prepared::NotSupported) {
        out << "not measured: " << scenario.Id << " (" << RoadName(road) << ")\n";
        continue;
      }
      bool ok = prepared == Prepared::Ready;
      for (int i = 0; ok && i < 2; ++i) ok = scenario.Run(*s, untimed);
      if (!ok) {
        out << "FAILED: " << scenario.Id << " (" << RoadName(road) << ")\n";
        ++failures;
      }
    }
  }
  Bytes volume;
  {
    ScenarioState s;
    if (StartPopulated(s, Road::EndToEnd)) {
      volume = s.StoppedContents();
    }
  }
  uint8_t data[16] = {};
  const StoreImages stores = PopulatedStores();
  if (volume.empty() ||
      ScanAndCopy(stores, NumberedName("V", kPopulation - 1), kBenchVendor, data, sizeof(data)) != 4) {
    out << "FAILED: reference scan-and-copy\n";
    ++failures;
  }
  Bytes signedBytes, contentInfo;
  DbAppendRequest(&signedBytes, &contentInfo);
  if (!BarePkcs7Verify(contentInfo, authtest::Key("kek").der, signedBytes)) {
    out << "FAILED: reference PKCS7_verify\n";
    ++failures;
  }
  BenchPartition restarted(volume);
  if (!restarted.Start() || CountVariables(restarted.Api(Road::EndToEnd)) != kPopulation) {
    out << "FAILED: start-up over a populated store\n";
    ++failures;
  }
  out << (failures == 0 ? "all figures ran\n" : "");
  return failures == 0 ? 0 : 1;
}

}  // namespace bench

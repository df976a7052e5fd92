// torture SEED OPS [--point POINT] [--from OP] [--no-refusals] [--fv PATH] [--quiet]: the full power-cut
// and refusal sweep of the booted partition with one seed, or one point of it replayed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "booted_partition.h"
#include "torture.h"

namespace {

// Returns 2 so that main can pass it straight on as the exit status. That keeps a bad command
// line, or a volume that cannot be read, apart from a sweep that found failures, which exits with
// 1.
int Usage() {
  std::fprintf(stderr, "usage: torture SEED OPS [--point OP:lost:N | OP:torn:N:BYTES | OP:refused:N:REPLY[:RUN] | "
                       "OP:boot:N, each but boot optionally followed by +refused:M (after a cut) or +cut:M (after a "
                       "refusal)] [--from OP] [--no-refusals] [--fv PATH] [--quiet]\n");
  return 2;
}

// Accepts text only when strtoull consumed something and stopped at the terminator: "12" passes,
// while "" (nothing consumed) and "12x" (stops at the x) are refused. The value is written even on
// refusal, so callers must look at the result first.
bool Number(const char* text, uint64_t* value) {
  char* end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return end != text && *end == 0;
}

// Matches the callback type in TortureOptions, hence the unused context. It writes to stderr so
// that stdout carries nothing but the report.
void Progress(uint64_t operation, const std::string& description, void*) {
  std::fprintf(stderr, "operation %llu: %s\n", static_cast<unsigned long long>(operation), description.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  crash::TortureOptions options;
  if (!Number(argv[1], &options.Seed) || !Number(argv[2], &options.Operations)) return Usage();
  std::string fv = std::string(PARTITION_BINARY_DIR_PATH) + "/images/x86_64/partition.fv";
  bool quiet = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--point" && i + 1 < argc) {
      uint64_t op = 0;
      crash::FaultPoint point;
      if (!crash::ParsePoint(argv[++i], &op, &point)) return Usage();
      options.Replay = std::make_pair(op, point);
    } else if (arg == "--from" && i + 1 < argc) {
      // Sweeps operations FROM..OPS-1 only, after running the ones before without faults: a long
      // run splits into slices that run side by side and add up to the whole.
      if (!Number(argv[++i], &options.SweepFrom) || options.SweepFrom >= options.Operations) return Usage();
    } else if (arg == "--no-refusals") {
      options.Refusals = false;
    } else if (arg == "--fv" && i + 1 < argc) {
      fv = argv[++i];
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      return Usage();
    }
  }
  std::ifstream in(fv, std::ios::binary);
  const std::vector<uint8_t> volume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (volume.empty()) {
    std::fprintf(stderr, "torture: cannot read the firmware volume %s\n", fv.c_str());
    return 2;
  }
  if (!quiet) options.Progress = Progress;

  const auto start = std::chrono::steady_clock::now();
  const crash::TortureReport report = crash::RunTorture(volume, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seed %llu: operations %llu, cut points tried %llu (and %llu cuts, %llu refusals during their recovery), "
              "refusal runs tried %llu (and %llu cuts in the start after them), start-up cuts %llu, "
              "writes landed but answered with an error %llu, starts with refused reads %llu, "
              "cuts with a damaged header and refused repair %llu, "
              "reclaims inside SetVariable %llu, at phase changes %llu, failures %zu (%.0f s)\n",
              static_cast<unsigned long long>(options.Seed), static_cast<unsigned long long>(report.Operations),
              static_cast<unsigned long long>(report.CutPoints), static_cast<unsigned long long>(report.RecoveryCuts),
              static_cast<unsigned long long>(report.RecoveryRefusals),
              static_cast<unsigned long long>(report.RefusalPoints),
              static_cast<unsigned long long>(report.CutsAfterRefusals), static_cast<unsigned long long>(report.BootCuts),
              static_cast<unsigned long long>(report.LandedErrors),
              static_cast<unsigned long long>(report.StartReadRefusals),
              static_cast<unsigned long long>(report.DamagedCuts),
              static_cast<unsigned long long>(report.ReclaimingWrites),
              static_cast<unsigned long long>(report.ReclaimingPhaseChanges), report.Failures.size(), seconds);
  if (!report.Failures.empty()) {
    const crash::TortureFailure& f = report.Failures.front();
    std::printf("first failure: seed %llu, operation %llu (%s), %s: %s\n", static_cast<unsigned long long>(options.Seed),
                static_cast<unsigned long long>(f.Operation), f.Description.c_str(),
                f.Point ? crash::DescribePoint(*f.Point).c_str() : "the unfaulted run", f.What.c_str());
    if (f.Point) {
      std::printf("replay: scripts/torture %llu %llu --point %s\n", static_cast<unsigned long long>(options.Seed),
                  static_cast<unsigned long long>(options.Operations), crash::PointText(f.Operation, *f.Point).c_str());
    } else {
      std::printf("replay: scripts/torture %llu %llu\n", static_cast<unsigned long long>(options.Seed),
                  static_cast<unsigned long long>(f.Operation + 1));
    }
    // TORTURE_ALL=1 lists every failure, not only the first twenty.
    const size_t listed = std::getenv("TORTURE_ALL") != nullptr ? report.Failures.size() : 20;
    for (size_t i = 1; i < report.Failures.size() && i < listed; ++i) {
      const crash::TortureFailure& g = report.Failures[i];
      std::printf("  also: operation %llu (%s), %s: %s\n", static_cast<unsigned long long>(g.Operation),
                  g.Description.c_str(), g.Point ? crash::DescribePoint(*g.Point).c_str() : "unfaulted", g.What.c_str());
    }
  }
  return report.Failures.empty() ? 0 : 1;
}

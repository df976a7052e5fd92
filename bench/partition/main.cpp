// partition_bench: what each request costs the secure world and the RPMB device.
//   partition_bench [Google Benchmark flags]   time per operation (JSON with --benchmark_format=json)
//   partition_bench --traffic                  storage traffic per operation, tab-separated
//   partition_bench --instructions [PART]      run under callgrind: instructions per operation (PART:
//                                              requests, references, growth or boots alone)
//   partition_bench --geometry                 both store geometries over their real volumes, tab-separated
//   partition_bench --smoke                    every figure once, no timing: the harness still runs
//   partition_bench --list                     the request types: id and what one operation is
// scripts/bench runs the three and prints one table.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

#include "geometry_figures.h"
#include "instructions.h"
#include "scenarios.h"
#include "smoke.h"
#include "timing_benchmarks.h"
#include "traffic.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--traffic") == 0) {
    bench::PrintStorageTraffic(std::cout);
    return 0;
  }
  if (argc >= 2 && argc <= 3 && std::strcmp(argv[1], "--instructions") == 0) {
    return bench::CountInstructions(argc == 3 ? argv[2] : "");
  }
  if (argc == 2 && std::strcmp(argv[1], "--geometry") == 0) {
    bench::PrintGeometryFigures(std::cout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--smoke") == 0) return bench::RunSmoke(std::cout);
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const bench::Scenario& scenario : bench::RequestScenarios()) std::cout << scenario.Id << '\t' << scenario.Label << '\n';
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  bench::RegisterTimingBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

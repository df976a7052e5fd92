#pragma once

namespace bench {

// Registers every timed figure with Google Benchmark (call before benchmark::RunSpecifiedBenchmarks).
void RegisterTimingBenchmarks();

}  // namespace bench

// Records the ranges the partition makes coherent for instruction fetches (through the host
// variant of MakeCodeCoherent) together with how many memory-attribute requests the manager had
// received by then, so that a test can check that every range made executable was made coherent
// before the request that made it so.
#pragma once

#include <algorithm>
#include <vector>

#include "common/code_coherence_host.h"
#include "partition_manager.h"

namespace loadertest {

class CodeCoherenceRecorder {
 public:
  explicit CodeCoherenceRecorder(const platform::PartitionManager& manager) : manager_(manager) {
    common::SetCodeCoherenceObserver(&CodeCoherenceRecorder::Record, this);
  }
  ~CodeCoherenceRecorder() { common::SetCodeCoherenceObserver(nullptr, nullptr); }
  CodeCoherenceRecorder(const CodeCoherenceRecorder&) = delete;
  CodeCoherenceRecorder& operator=(const CodeCoherenceRecorder&) = delete;

  // The set requests from number First on that made a range executable, each with whether it was
  // all made coherent before.
  struct Executable {
    UINT64 Base, Bytes;
    bool CoherentFirst;
  };
  std::vector<Executable> ExecutableRanges(size_t first = 0) const {
    std::vector<Executable> out;
    const std::vector<SVC_ARGS> requests = manager_.MemoryRequests();
    for (size_t n = first; n < requests.size(); ++n) {
      const SVC_ARGS& r = requests[n];
      if (r.Arg[3] != SP_MEMORY_ATTRIBUTES_SET || (r.Arg[6] & SP_MEMORY_EXECUTE_NEVER) != 0) continue;
      out.push_back({r.Arg[4], r.Arg[5] * 4096, Covers(r.Arg[4], r.Arg[5] * 4096, n)});
    }
    return out;
  }

 private:
  struct Range {
    UINT64 Base, Length;
    size_t RequestsBefore;
  };
  static void Record(const void* base, UINT64 length, void* context) {
    auto* self = static_cast<CodeCoherenceRecorder*>(context);
    self->ranges_.push_back({reinterpret_cast<UINT64>(base), length, self->manager_.MemoryRequests().size()});
  }
  // Every byte of [Base, Base + Length) lies in a range recorded before request number N.
  bool Covers(UINT64 base, UINT64 length, size_t n) const {
    for (UINT64 at = base; at < base + length;) {
      UINT64 next = at;
      for (const Range& r : ranges_) {
        if (r.RequestsBefore <= n && at >= r.Base && at < r.Base + r.Length) next = std::max(next, r.Base + r.Length);
      }
      if (next == at) return false;
      at = next;
    }
    return true;
  }

  const platform::PartitionManager& manager_;
  std::vector<Range> ranges_;
};

}  // namespace loadertest

// The figures of both store geometries, over the real partition.fv of each (x86_64 and
// x86_64-field) in the emulator, with a Secure Boot key set of today's sizes (keys made by
// tests/fixtures/make-field-keys): device time by the storage service's cost model for the first
// start, a boot over a clean store, a dbx update of ten hashes to the 431-entry dbx and a
// compaction, and time of GetVariable and of a full enumeration over the key set.
#pragma once

#include <ostream>

namespace bench {

// One tab-separated line per figure: "geometry", the geometry, id, label, write requests, bytes
// written, ms on RPMB, then the figure's own values (µs, or bytes of changed blocks and of the
// journal's writes).
void PrintGeometryFigures(std::ostream& out);

}  // namespace bench

#pragma once

#include <ostream>

namespace bench {

// Every request type once on every road, the references and one start-up: the harness still
// measures what it claims. Prints the figures that failed; returns the process exit status.
int RunSmoke(std::ostream& out);

}  // namespace bench

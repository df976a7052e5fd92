// spvar mount in a build without libfuse3.
#include "commands.h"

namespace spvar {

void RunMount(Session&, const Args&, std::ostream&) {
  FailOnHost("this spvar was built without libfuse3 (install libfuse3-dev, then build again)");
}

}  // namespace spvar

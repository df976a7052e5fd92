// The partition's supervisor calls, served from the registers saved at the svc.
#pragma once

#include <cstdint>

namespace testmanager {

// X holds x0-x7 of the call; the answer replaces them. A completion returns only once the host
// has delivered the next request.
void ServeCall(std::uint64_t* X);

}  // namespace testmanager

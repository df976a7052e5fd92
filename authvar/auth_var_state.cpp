/*
 * Holds the single module pointer to the layer's record; setting it frees nothing.
 */
#include "authvar/auth_var_state.h"

namespace var {
namespace {

constinit AUTH_VAR_STATE* gAuthVarState = nullptr;

}  // namespace

AUTH_VAR_STATE* CurrentAuthVarState() { return gAuthVarState; }
void SetCurrentAuthVarState(AUTH_VAR_STATE* State) { gAuthVarState = State; }

}  // namespace var

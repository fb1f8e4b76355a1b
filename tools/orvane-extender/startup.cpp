// The agent start-up sequence.
#include "state.hpp"

namespace orv::agent {

Error startServer(bool registerOnly) {
  (void)registerOnly;
  return Error::New("the start-up sequence is not built yet: no server connections can be made");
}

}  // namespace orv::agent

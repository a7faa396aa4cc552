// What a context, or a protocol layer on its behalf, answers for one message:
// the engine keeps the connection only for CONTEXT_EVALUATE_CONTINUE.
#pragma once

#include <cstdint>

namespace Tessaro {
namespace Toskel {
enum Context_Evaluate_e : int32_t {
  CONTEXT_EVALUATE_DONE = 1,      // done: the connection closes
  CONTEXT_EVALUATE_ERROR = 2,     // failed: the connection closes
  CONTEXT_EVALUATE_CONTINUE = 3,  // keep the connection and wait for more
};
}  // namespace Toskel
}  // namespace Tessaro

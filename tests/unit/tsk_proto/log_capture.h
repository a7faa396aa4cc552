// Framework log lines of the protocol tests go to memory instead of files.
#pragma once

#include <string>

namespace logcap {
// Every line written since the last take(), joined.
std::string take();
}  // namespace logcap

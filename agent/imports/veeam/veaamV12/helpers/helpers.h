// The product's job type codes and level texts in the agent's job vocabulary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veeamV12::helpers {

// The job type name of a product job type code ("backup", "copy", ...). A code outside the
// mapped ones gives its own decimal text, after the run-log warning "Job type not defined: %s"
// (recorded once per text).
std::string GetJobType(std::uint32_t jobType);

// "full" and "incremental" as they are (exact texts); anything else gives "not_defined" after
// the run-log warning "Job level not defined: %s".
std::string GetJobLevel(std::string_view level);

}  // namespace veeamV12::helpers

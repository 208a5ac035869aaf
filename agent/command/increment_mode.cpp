// Increment mode hands the connections to the run pipeline.
#include "agent/command/command.h"
#include "agent/command/increment/increment.h"

namespace command {

void RunIncrement(const std::vector<repositories::ToolSetting>& settings) {
  increment::Run(settings);
}

}  // namespace command

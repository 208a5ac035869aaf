#include "agent/imports/veeam/veaamV12/enums/enums.h"

namespace veeamV12::enums {

std::string_view GetStatus(JobStatusEnum status) {
  switch (status) {
    case JobStatusSuccess:
      return "Success";
    case JobStatusFailed:
      return "Failed";
    case JobStatusWarning:
      return "Warning";
    case JobStatusInProgress:
      return "InProgress";
    case JobStatusPending:
      return "Pending";
  }
  return "Unknown";
}

std::string_view GetStatus(JobStatusLogEnum status) {
  switch (status) {
    case ENone:
      return "ENone";
    case ESucceeded:
      return "ESucceeded";
    case EWarning:
      return "EWarning";
    case EFailed:
      return "EFailed";
  }
  return "Unknown";
}

}  // namespace veeamV12::enums

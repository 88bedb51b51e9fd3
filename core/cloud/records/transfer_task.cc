#include "core/cloud/records/transfer_task.h"

namespace tarnbeck::cloud {

std::string write_transfer_task_journal(const TransferTask& task) {
  return codec::write_pretty(task);
}

}  // namespace tarnbeck::cloud

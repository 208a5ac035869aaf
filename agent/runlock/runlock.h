// One run at a time on a base folder: a run (increment mode, or a run started from the menu)
// holds the lock file storage/.run.lock of its base folder from before it reads the
// connections until its last report was sent. A second run on the same base folder waits for
// the first to end; runs on different base folders never wait for each other.
//
// The lock is the operating system's (see utils::FileLock): a killed run lets go of it with
// its process, and the file itself is left in place. A base folder on a network file system
// whose locks are only local is not protected.
#pragma once

#include <functional>
#include <string>

#include "base/error/error.h"
#include "base/utils/file_lock.h"

namespace runlock {

// The base folder as the messages name it: absolute and cleaned (the working folder when the
// option path is empty).
std::string BaseFolderShown();

// The lock file: storage/.run.lock in that folder.
std::string LockFilePath();

// "Waiting for the run in progress in <base folder> to end..."
std::string WaitingMessage();

// Takes the base folder's run lock; the folder storage and the lock file (owner read-write)
// are created when missing. When another run holds it, `waiting` is called once with
// WaitingMessage() and the call waits until that run has ended. A lock that can't be taken
// gives "Error taking the run lock <lock file>: " and the reason.
utils::Result<utils::FileLock> Take(const std::function<void(const std::string&)>& waiting);

}  // namespace runlock

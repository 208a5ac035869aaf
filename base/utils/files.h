// File and folder helpers, and the console pause after an interactive action.
//
// Files and folders are created with the modes asked for, under the process umask, and never
// writable by anyone but their owner whatever the umask (group and other write bits are
// always cleared).
#pragma once

#include <sys/types.h>

#include <iostream>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace utils {

// The bits that created files and folders never get.
inline constexpr mode_t kNeverWritableByOthers = 022;

// An error of a file-system call in the usual form "<op> <path>: <reason>", for example
// "open storage/x.txt: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errno_value);

// Creates `path` and every missing parent with `mode` (less group and other write). An
// existing folder is fine; an existing file in the way is an error.
Status MkdirAll(const std::string& path, mode_t mode);

// Makes the file at `path` its owner's alone. A missing file is created empty with mode 0600
// whatever the umask when `create` is set, and left missing otherwise; an existing regular file
// whose mode grants more than 0600 loses the bits beyond it (0644 becomes 0600, 0400 stays).
// Errors: "open <path>: <reason>", "stat <path>: <reason>", "chmod <path>: <reason>".
Status MakeOwnerOnly(const std::string& path, bool create);

// `name`, "_", the local time as YYYY-MM-DD_hh-mm-ss, "_".
std::string UniqueFileName(std::string_view name);

// The path of "<name>.db" in `folder`, cleaned.
std::string GetFilePath(std::string_view folder, std::string_view name);

// Copies the bytes of `src` into `dst`, created (with `mode`, less group and other write) or
// emptied.
Status CopyFile(const std::string& src, const std::string& dst, mode_t mode = 0666);

// Copies the files (not the sub-folders) directly in `src` into the folder `dst`, created
// with the permissions of `src`; the copies are created with `file_mode` (see CopyFile). The
// first failure ends the copy; files copied before it stay.
Status CopyDir(const std::string& src, const std::string& dst, mode_t file_mode = 0666);

// Writes "Press enter to exit..." and a line end to `out`, then reads `in` up to and including
// the next line feed, or to its end. Gives the line read, or an error at the end of input or
// on a read failure. Input beyond the line stays in `in` for later reads.
Result<std::string> PressEnterToExit(std::istream& in = std::cin, std::ostream& out = std::cout);

}  // namespace utils

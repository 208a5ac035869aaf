// Small readers that the importers' tests share: the stored connection's last_updated, a
// recorded statement or command from testdata/, and every file a run left in a folder.
#pragma once

#include <string>

#include "testsupport/importer/importer.h"

namespace importertest {

// The last_updated of the harness's connection as import.db holds it now; empty (and the test
// failed) when it cannot be read.
std::string LastUpdated(const Harness& h);

// The file `name` of the test data folder `testdata` (PLV_TEST_DATA_DIR), whole; a file that
// cannot be read fails the test.
std::string TestFile(const std::string& testdata, const std::string& name);

// A recorded SQL statement of the test data folder, in the form the fake driver compares
// statements in (fakesql::Normalize).
std::string GoldenStatement(const std::string& testdata, const std::string& name);

// The bytes of every regular file under `dir` (sub-folders included), one after the other.
std::string AllFiles(const std::string& dir);

}  // namespace importertest

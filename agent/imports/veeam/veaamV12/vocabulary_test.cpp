// The job vocabulary: type codes, levels, statuses and the predicates on types and names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent/imports/veeam/veaamV12/enums/enums.h"
#include "agent/imports/veeam/veaamV12/helpers/helpers.h"
#include "agent/imports/veeam/veaamV12/predicates.h"
#include "testsupport/importers/veeamV12/testing.h"

namespace veeamV12 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests compare the whole list from Warnings(), so each one relies on starting with no warnings
// left over from another.
class VocabularyTest : public testing::VeeamTest {};

// Pins each mapped code to its type and shows that a mapped code raises no warning. Neighbouring
// codes can differ, as 15001 gives "backup", 15002 "copy" and 15004 "archive", so a range check
// could not replace the mapping.
TEST_F(VocabularyTest, JobTypeMapsTheFiftyEightCodes) {
  struct Case {
    std::uint32_t code;
    std::string type;
  };
  const std::vector<Case> cases = {
      {0, "backup"},          {1, "replication"}, {2, "copy"},         {24, "backup"},
      {26, "verify"},         {28, "backup"},     {50, "replication"}, {51, "copy"},
      {52, "backup"},         {54, "backup"},     {60, "copy"},        {61, "copy"},
      {62, "copy"},           {63, "copy"},       {65, "copy"},        {68, "copy"},
      {69, "copy"},           {70, "copy"},       {71, "copy"},        {73, "copy"},
      {74, "backup"},         {77, "copy"},       {78, "backup"},      {100, "backup"},
      {316, "replication"},   {501, "copy"},      {4000, "backup"},    {4020, "backup"},
      {4021, "backup"},       {4022, "backup"},   {4030, "backup"},    {4031, "backup"},
      {4035, "copy"},         {4037, "copy"},     {4038, "copy"},      {4040, "backup"},
      {4042, "copy"},         {4043, "backup"},   {4045, "copy"},      {4046, "backup"},
      {4048, "copy"},         {5000, "backup"},   {12000, "backup"},   {12002, "backup"},
      {12003, "backup"},      {12100, "backup"},  {12101, "backup"},   {13000, "backup"},
      {13003, "copy"},        {15000, "backup"},  {15001, "backup"},   {15002, "copy"},
      {15003, "backup"},      {15004, "archive"}, {18004, "copy"},     {28000, "backup"},
      {28200, "replication"}, {28201, "copy"},
  };
  // Guards the list above: a row lost in an edit would otherwise only mean one code less tested,
  // with the test still passing.
  ASSERT_EQ(cases.size(), 58u);
  for (const auto& c : cases) EXPECT_EQ(helpers::GetJobType(c.code), c.type) << c.code;
  EXPECT_THAT(Warnings(), IsEmpty());
}

// A code without a mapping comes back as its decimal text, so the session keeps a type that can be
// traced. The warning is raised once per code, not once per call: four calls here leave three
// warnings, in the order the codes were first seen.
TEST_F(VocabularyTest, UnmappedJobTypeGivesItsCodeAndOneWarning) {
  EXPECT_EQ(helpers::GetJobType(4), "4");
  EXPECT_EQ(helpers::GetJobType(4), "4");
  EXPECT_EQ(helpers::GetJobType(18000), "18000");  // ArchiveBackup is not mapped
  // The largest 32-bit unsigned value; a conversion through a signed int would give "-1" instead.
  EXPECT_EQ(helpers::GetJobType(4294967295u), "4294967295");
  EXPECT_THAT(Warnings(), ElementsAre("Job type not defined: 4", "Job type not defined: 18000",
                                      "Job type not defined: 4294967295"));
}

// Checks the table by two routes: codes must rise strictly from entry to entry, and names are
// gathered in a set to find repeats.
TEST_F(VocabularyTest, JobTypeTableHoldsEveryCodeOnceInOrder) {
  EXPECT_EQ(enums::JobTypeEnum.size(), 232u);
  std::set<std::string_view> names;
  for (size_t i = 0; i < enums::JobTypeEnum.size(); ++i) {
    names.insert(enums::JobTypeEnum[i].name);
    if (i > 0) {
      // Strictly less, so two equal codes fail just as a wrong order does. A new entry has to go
      // in at its sorted place.
      EXPECT_LT(enums::JobTypeEnum[i - 1].code, enums::JobTypeEnum[i].code);
    }
  }
  // A set drops repeats, so a size equal to the table's proves that no name occurs twice.
  EXPECT_EQ(names.size(), 232u);
  // Evaluated by the compiler, so JobTypeCode must stay usable in constant expressions, and a
  // wrong code here stops the build instead of failing a test.
  static_assert(enums::JobTypeCode("RestoreVm") == 4);
  static_assert(enums::JobTypeCode("ShadowAncillarySession") == 666666);
}

TEST_F(VocabularyTest, JobLevel) {
  EXPECT_EQ(helpers::GetJobLevel("full"), "full");
  EXPECT_EQ(helpers::GetJobLevel("incremental"), "incremental");
  // Checked before the unknown levels below, so it shows that the two known ones raise nothing.
  EXPECT_THAT(Warnings(), IsEmpty());
  // Levels match by exact case. Unlike an unmapped job type, an unknown level does not come back
  // as its own text: the result is "not_defined", and the original is kept only in the warning.
  EXPECT_EQ(helpers::GetJobLevel("Full"), "not_defined");
  EXPECT_EQ(helpers::GetJobLevel("INCREMENTAL"), "not_defined");
  // An empty level is treated as unknown too, and its warning ends right after the colon and
  // space.
  EXPECT_EQ(helpers::GetJobLevel(""), "not_defined");
  EXPECT_THAT(Warnings(),
              ElementsAre("Job level not defined: Full", "Job level not defined: INCREMENTAL",
                          "Job level not defined: "));
}

TEST_F(VocabularyTest, Statuses) {
  // The known codes have gaps: 1 and 4 lie among them yet give "Unknown", as do 7 and 65535 beyond
  // them.
  const std::vector<std::pair<int, std::string>> jobs = {
      {0, "Success"},    {1, "Unknown"}, {2, "Failed"},  {3, "Warning"},    {4, "Unknown"},
      {5, "InProgress"}, {6, "Pending"}, {7, "Unknown"}, {65535, "Unknown"}};
  for (const auto& [code, text] : jobs) {
    EXPECT_EQ(enums::GetStatus(static_cast<enums::JobStatusEnum>(code)), text) << code;
  }
  // Log entries use a numbering of their own, which starts at -1; -2 and 3 test just outside both
  // ends. The two sets must not be swapped: 3 is "Warning" for a job but "Unknown" for a log
  // entry, and 1 is "Unknown" for a job but "EWarning" here.
  const std::vector<std::pair<int, std::string>> logs = {{-2, "Unknown"},   {-1, "ENone"},
                                                         {0, "ESucceeded"}, {1, "EWarning"},
                                                         {2, "EFailed"},    {3, "Unknown"}};
  for (const auto& [code, text] : logs) {
    EXPECT_EQ(enums::GetStatus(static_cast<enums::JobStatusLogEnum>(code)), text) << code;
  }
}

TEST_F(VocabularyTest, Predicates) {
  struct Case {
    std::uint32_t type;
    bool tape, fileTape, tapeBackup, worker, copy, nas;
  };
  // The predicates overlap, so one type can satisfy several. Types 24 and 28 are both tape, but
  // each matches just one of the two narrower tape checks. Types 60, 65 and 4038 are worker and
  // copy at once, while 51, 63 and 13003 are copy alone.
  const std::vector<Case> cases = {
      {0, false, false, false, false, false, false},
      {24, true, true, false, false, false, false},
      {28, true, false, true, false, false, false},
      {51, false, false, false, false, true, false},
      {60, false, false, false, true, true, false},
      {63, false, false, false, false, true, false},
      {65, false, false, false, true, true, false},
      {4038, false, false, false, true, true, false},
      {13000, false, false, false, false, false, true},
      {13003, false, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTape(c.type), c.tape) << c.type;
    EXPECT_EQ(isFileTape(c.type), c.fileTape) << c.type;
    EXPECT_EQ(isTapeBackup(c.type), c.tapeBackup) << c.type;
    EXPECT_EQ(isWorker(c.type), c.worker) << c.type;
    EXPECT_EQ(isCopy(c.type), c.copy) << c.type;
    EXPECT_EQ(isNasBackup(c.type), c.nas) << c.type;
  }
  // These six values lie outside 2, 3, 5 and 8, so the expected answer is false for each,
  // including 4, which sits between two share types. The next loop covers the true cases.
  for (std::uint32_t t : {0u, 1u, 4u, 6u, 7u, 9u}) {
    EXPECT_EQ(isShareType(t), t == 2 || t == 3 || t == 5 || t == 8) << t;
  }
  for (std::uint32_t t : {2u, 3u, 5u, 8u}) EXPECT_TRUE(isShareType(t)) << t;
  EXPECT_TRUE(isLocalhost("This server"));
  EXPECT_TRUE(isLocalhost("localhost"));
  // The match is exact: another case or a trailing space makes the name count as a different host.
  EXPECT_FALSE(isLocalhost("This Server"));
  EXPECT_FALSE(isLocalhost("LOCALHOST"));
  EXPECT_FALSE(isLocalhost("This server "));
}

}  // namespace
}  // namespace veeamV12

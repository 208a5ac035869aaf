// Whole runs of the OCI importer meeting faults of the services: an unauthenticated key, a
// throttled or failing service, a proxy's HTML page, a cut answer and a repeated page token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/importer/checks.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importers/oracleBackupV1/testing.h"

namespace oracleBackupV1 {
namespace {

using ocifake::Reply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kTenancy;
using ::testing::Not;
using testing::OciRun;

// Handed to every run of the table below, so that the leak search has a known pass phrase to look
// for in what the run put out.
constexpr char kPassphrase[] = "correct horse battery staple";

// A tenancy with only its root compartment and nothing in it, unless a case says otherwise.
void QuietTenancy(OciRun& r) {
  // Cases call this after scripting their own fault. Their expected counts hold because the
  // earlier script for the same request wins over the one added here; called first, it would hide
  // the fault.
  r.oci->EmptyListsByDefault();
  r.oci->On("identity", "GetCompartment", {.id = kTenancy}, {"compartment_root.json"});
  r.oci->On("identity", "ListCompartments", {}, {Reply::Json("[]")});
}

// Whatever ended up printed, reported or logged holds no part of the key, its pass phrase or a
// signature.
void ExpectNoKeyMaterial(const OciRun& r, const importertest::Outcome& out,
                         const std::string& name) {
  // The two signature texts catch a request header that was printed or logged whole.
  std::vector<std::string> secrets = {kPassphrase, "Signature version", "signature=\""};
  const std::string& pem = r.key.private_pem;
  // Cuts the PEM body into its 64-character lines, so that a leak of a single line is found too.
  // The search starts after the header line and steps 65 to pass each newline: with a 27-character
  // header the slices start at 28, 93, 158. A remainder shorter than a full slice is left out.
  for (size_t at = pem.find('\n') + 1; at + 64 < pem.size(); at += 65)
    secrets.push_back(pem.substr(at, 64));
  EXPECT_THAT(importertest::Leaks(r.h, out, secrets), IsEmpty()) << name;
}

TEST(OciRunFaults, EndTheRunOrRecoverAsTheirKindSays) {
  struct Case {
    std::string name;
    std::function<void(OciRun&)> script;
    bool succeeds;
    std::string want;  // in the error of a failed run, or in a message of a successful one
    std::string service, operation;
    // Counts retries as well, so 1 means the fault was not tried again.
    size_t requests;                                   // of that operation
    std::vector<std::chrono::nanoseconds> waits = {};  // retry waits expected among the sleeps
  } cases[] = {
      {"401 at the root compartment",
       [](OciRun& r) {
         // No quiet tenancy is needed, since the run ends at this first lookup.
         r.oci->On("identity", "GetCompartment", {},
                   {Reply::Error(401, "NotAuthenticated",
                                 "The required information to complete authentication was not "
                                 "provided or was incorrect.")});
       },
       false,
       "error getting root compartment: GetCompartment failed: status 401 Unauthorized, "
       "code NotAuthenticated",
       "identity", "GetCompartment", 1},
      {"429 with Retry-After, then the answer",
       [](OciRun& r) {
         // The wait expected for a Retry-After of 10 is 11 seconds, one more than the header asks
         // for. The second request then gets the recorded compartment.
         r.oci->On("identity", "GetCompartment", {.id = kTenancy},
                   {Reply::Status(429).RetryAfter("10"), "compartment_root.json"});
         QuietTenancy(r);
       },
       true,
       "Processing restores...",
       "identity",
       "GetCompartment",
       2,
       {std::chrono::seconds(11)}},
      {"500 on every attempt",
       [](OciRun& r) {
         // One scripted reply serves all five attempts, after which the error ends the run.
         r.oci->On("identity", "ListCompartments", {}, {Reply::Status(500)});
         QuietTenancy(r);
       },
       false,
       "error listing compartments: ListCompartments failed: status 500 Internal Server Error, "
       "code ",
       "identity", "ListCompartments", 5},
      {"HTML 502 from a proxy is no skip",
       [](OciRun& r) {
         // The page's text holds the very code that lets a compartment be skipped. It must not
         // count when it merely stands in an HTML body: the 502 is retried up to five requests and
         // then fails the run.
         r.oci->On("blockstorage", "ListVolumeBackups", {},
                   {Reply::Html(502,
                                "<html><body><h1>502 Bad Gateway</h1> NotAuthorizedOrNotFound? "
                                "no</body></html>")});
         QuietTenancy(r);
       },
       false,
       std::string("error fetching volume backups: error fetching data for compartment ") +
           kTenancy +
           ": error listing volume backups: ListVolumeBackups failed: status 502 Bad Gateway "
           "(opc-request-id ",
       "blockstorage", "ListVolumeBackups", 5},
      {"truncated list page",
       [](OciRun& r) {
         // An answer that arrived but cannot be parsed is not asked for again, hence one request.
         r.oci->On(
             "database", "ListBackups", {},
             {Reply::Json(
                  R"([{"id":"ocid1.dbbackup.oc1..b1","databaseId":"ocid1.database.oc1..d1","lifecycleState":"ACTIVE"}])")
                  .Truncate(60)});
         QuietTenancy(r);
       },
       false, "error listing database backups: ListBackups: answer could not be read: ", "database",
       "ListBackups", 1},
      {"repeated opc-next-page",
       [](OciRun& r) {
         // The rule has to match with and without a page token. The first answer gives
         // "same-token", the second request sends it and gets it back, and there the walk stops
         // with a warning instead of looping.
         r.oci->On("identity", "ListCompartments", {.any_page = true},
                   {Reply::Json("[]").NextPage("same-token")});
         QuietTenancy(r);
       },
       true, "Paging of compartments stopped: the product repeated a page it had already sent",
       "identity", "ListCompartments", 2},
  };
  for (const Case& c : cases) {
    OciRun run(kPassphrase);
    c.script(run);
    // Read before the run, to show below that a failed run leaves the stored date where it was.
    const std::string before = importertest::LastUpdated(run.h);
    importertest::Outcome out = run.h.Run();
    EXPECT_EQ(out.succeeded, c.succeeds) << c.name << "\n" << out.printed;
    if (c.succeeds) {
      EXPECT_THAT(out.MessageTexts(), Contains(HasSubstr(c.want))) << c.name;
      EXPECT_EQ(out.uploads, 1) << c.name;
    } else {
      EXPECT_THAT(out.error, HasSubstr(c.want)) << c.name;
      EXPECT_EQ(out.uploads, 0) << c.name;
      EXPECT_EQ(importertest::LastUpdated(run.h), before) << c.name;
    }
    EXPECT_EQ(run.oci->RequestsOf(c.service, c.operation).size(), c.requests) << c.name;
    auto sleeps = run.h.Sleeper().Sleeps();
    // Looked for among all sleeps, because other waits may be recorded beside the retry's.
    for (auto wait : c.waits) EXPECT_THAT(sleeps, Contains(wait)) << c.name;
    for (const auto& seen : run.oci->Requests()) EXPECT_EQ(seen.problem, "") << c.name;
    ExpectNoKeyMaterial(run, out, c.name);
  }
}

}  // namespace
}  // namespace oracleBackupV1

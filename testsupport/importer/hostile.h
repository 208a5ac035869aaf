// What the importers' end-to-end tests check when the product is hostile or broken: no secret
// of the connection in anything that left the agent, and a pass of two connections in which
// the first one's failure does not stop the second.
//
//   importertest::Harness h(...);
//   h.Product().OnAnyRequest(httpfake::Reply::Echo(400));   // echoes whatever it was sent
//   auto out = h.Run();
//   EXPECT_THAT(importertest::Leaks(h, out, {kPassword, importertest::BasicValue(kUser, kPassword)}),
//               ::testing::IsEmpty());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/repositories/tool_settings.h"
#include "testsupport/importer/importer.h"

namespace importertest {

// Each place where one of `secrets` shows up after the run (printed output, the hub's report,
// the daily log files; see Harness::Places), as "secret #<index> in <place>", so a failure
// message does not repeat the secret. Empty when nothing leaked. A secret is looked for in every
// form it may travel in: as it is, as Base64 and as Base64url, each in the place's text and in
// what that text reads as once its escapes are undone (JSON escapes such as "\/" and "\u00e9",
// percent escapes in either case, XML character references; of one kind or two, once or twice).
// A leak in escaped form names the readings: "secret #1 in hub report (JSON, percent)".
std::vector<std::string> Leaks(const Harness& h, const Outcome& out,
                               const std::vector<std::string>& secrets);

// A credential with the characters that escapes write in different ways: `tag` followed by "/",
// "+", "=", "&", "<", a letter past ASCII and a letter past the first plane of Unicode. For the
// echoes of httpfake::EchoShape::kEscaped.
std::string HostileCredential(std::string_view tag);

// How many log reports reached the hub in the run (one per connection that got as far).
int ReportCount(const Outcome& out);

// The value of a Basic Authorization header for the pair, without "Basic ".
std::string BasicValue(std::string_view user, std::string_view password);

// One more active connection of the harness's tool in its import.db (same tenant and agent),
// for a pass of two connections: h.Run({h.Connection(), second}). The stand-in hub answers it
// with the harness's settings too. A connection that cannot be stored fails the test.
repositories::ToolSetting AddConnection(const Harness& h, const std::string& name = "Second server",
                                        const std::string& connection_id = "conn 2");

}  // namespace importertest

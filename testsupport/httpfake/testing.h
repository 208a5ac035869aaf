// For tests: a started fake server, the failure reported to GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testsupport/httpfake/server.h"

namespace httpfake {

// A running server, or nullptr (the test has then failed).
inline std::unique_ptr<Server> StartServer(ServerOptions options = {}) {
  auto server = Server::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

}  // namespace httpfake

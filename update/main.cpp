// refresco: keeps the installed agent at the published version, then runs its increment.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "update/transfer/transfer.h"
#include "update/updater.h"

#ifndef PLV_UPDATE_TEST_VARIANT
#include "update/build_values.h"
#endif

namespace {

#ifdef PLV_UPDATE_TEST_VARIANT
// The test build takes the download area, its key and its CA from the environment, since a
// test makes them when it runs. The shipped program reads none of these.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadFile(const std::string& path) {
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  update::Settings settings;
  transfer::HttpOptions http;
#ifdef PLV_UPDATE_TEST_VARIANT
  settings.rootURL = Env("PLV_UPDATE_ROOT_URL");
  settings.publicKeyPem = ReadFile(Env("PLV_UPDATE_PUBLIC_KEY_FILE"));
  http.caFile = Env("PLV_UPDATE_CA_FILE");
#else
  settings.rootURL = update::build::RootURL();
  settings.publicKeyPem = update::build::PublicKeyPem();
#endif
  auto fetcher = transfer::NewHttpFetcher(http);
  return update::Main(argc, argv, settings, *fetcher, std::cout, std::cerr);
}

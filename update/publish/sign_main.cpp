// refresco-sign --key <Ed25519 private key PEM> --version <version text> --program <file>
//               [--platform Linux/X64] [--name <file name as installed>] [--out <file>]
//
// Writes the signed manifest of a program for the download area: by default "<program>.sig"
// beside the program. Publish the program under "<version>/<platform>/<name>" and the
// manifest next to it, then put the version into version.txt.
//
// A key pair can be made with OpenSSL:
//   openssl genpkey -algorithm ed25519 -out signing.pem
//   openssl pkey -in signing.pem -pubout -out signing.pub.pem   # PLV_UPDATE_PUBLIC_KEY_FILE
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/flags/flags.h"
#include "update/signature/signature.h"

int main(int argc, char** argv) {
  flags::FlagSet set("refresco-sign");
  std::string key, version, program, platform, name, out;
  set.StringVar(&key, "key", "", "PEM file of the Ed25519 private key");
  set.StringVar(&version, "version", "", "Version text exactly as published in version.txt");
  set.StringVar(&program, "program", "", "The program file to sign");
  set.StringVar(&platform, "platform", "Linux/X64", "Platform folder of the download area");
  set.StringVar(&name, "name", "", "File name of the program as installed (default: its own)");
  set.StringVar(&out, "out", "", "Where to write the manifest (default: <program>.sig)");
  if (auto status = set.ParseOrExit(argc, argv, std::cerr)) return *status;
  if (key.empty() || version.empty() || program.empty()) {
    std::cerr << "refresco-sign: --key, --version and --program are required\n" << set.Usage();
    return 2;
  }
  if (version.find_first_of("\r\n") != std::string::npos) {
    std::cerr << "refresco-sign: the version text must be one line\n";
    return 2;
  }
  std::ifstream keyIn(key, std::ios::binary);
  if (!keyIn) {
    std::cerr << "refresco-sign: cannot read " << key << "\n";
    return 1;
  }
  std::ostringstream pem;
  pem << keyIn.rdbuf();

  auto sha = signature::FileSha256(program);
  if (!sha) {
    std::cerr << "refresco-sign: " << sha.error().Text() << "\n";
    return 1;
  }
  if (name.empty()) name = std::filesystem::path(program).filename().string();
  auto sig = signature::Sign({version, platform, name, *sha}, pem.str());
  if (!sig) {
    std::cerr << "refresco-sign: " << sig.error().Text() << "\n";
    return 1;
  }
  if (out.empty()) out = program + ".sig";
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o << *sig;
  o.close();
  if (!o) {
    std::cerr << "refresco-sign: cannot write " << out << "\n";
    return 1;
  }
  std::cout << out << "\n";
  return 0;
}

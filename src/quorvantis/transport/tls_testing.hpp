#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test helpers for TLS and the process environment: variables set for one scope, and a test CA
// with server certificates made fresh by the openssl tool.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvantis::transport::testing {

namespace fs = std::filesystem;

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A CA, a certificate for 127.0.0.1 ("server") and one for other.example ("other"), both signed by it.
struct TestCertificates {
  TestCertificates() : dir(fs::temp_directory_path() / fmt::format("qv-tls-{}-{}", getpid(), counter()++)) {
    fs::create_directories(dir);
    const std::string d = dir.string();
    run(fmt::format("cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout ca.key -out ca.pem -days 2 -subj '/CN=quorvantis test CA' "
                    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null",
                    d));
    run(fmt::format("cd {} && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null && "
                    "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
                    "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                    "-extfile ext.cnf -out server.pem 2>/dev/null",
                    d));
    // Signed by the same CA for another host name: trusted, but not for 127.0.0.1.
    run(fmt::format("cd {} && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout other.key -out other.csr -subj '/CN=other.example' 2>/dev/null && "
                    "printf 'subjectAltName=DNS:other.example\\n' > other.cnf && "
                    "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                    "-extfile other.cnf -out other.pem 2>/dev/null",
                    d));
  }
  ~TestCertificates() { fs::remove_all(dir); }
  std::vector<std::string> stub_arguments(std::string_view name = "server") const {
    return {"--tls-cert", (dir / fmt::format("{}.pem", name)).string(), "--tls-key",
            (dir / fmt::format("{}.key", name)).string()};
  }
  fs::path dir;

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }
};

}  // namespace quorvantis::transport::testing

#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Shared by the OAuth tests: the id tokens PyJWT minted for them, whole-file reads and the stub's
// Codex path.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/oauth/jwt.hpp"

namespace quorvantis::oauth::test_support {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// tests/data/oauth/id_tokens.json, made by mint_id_tokens.py beside it.
inline std::string minted_id_token(const std::string& name) {
  static const base::Json tokens =
      base::parse_json(read_file(std::filesystem::path(__FILE__).parent_path() /
                                 "../../../tests/data/oauth/id_tokens.json"))
          .value();
  return tokens.at(name).get<std::string>();
}

// The claim keys the minted tokens use.
inline const ClaimKeys kTestClaimKeys{"https://claims.example.test/profile", "https://claims.example.test/auth"};

// Where the loopback stub serves the Codex backend's responses.
inline const std::string kCodexPath = "/backend-api/codex/responses";

}  // namespace quorvantis::oauth::test_support

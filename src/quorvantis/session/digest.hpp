#pragma once
// Digests of the session model.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace quorvantis::session {

// SHA-256 over a versioned domain text, one zero byte and the payload, written "sha256:" and 64
// lower-case hexadecimal digits. The domain keeps digests of different kinds apart.
std::string domain_digest(std::string_view domain, std::string_view payload);
// The same, with the payload given as consecutive pieces (hashed without being joined).
std::string domain_digest(std::string_view domain, std::initializer_list<std::string_view> payload);

}  // namespace quorvantis::session

namespace quorvantis::session {

// SHA-256 over parts each fed as its byte length in decimal, ":", its bytes and ";", so the split
// between parts is unambiguous. Fed incrementally; `finish_hex` gives 64 lower-case digits.
class FramedDigest {
 public:
  FramedDigest();
  ~FramedDigest();
  FramedDigest& part(std::string_view text);
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvantis::session

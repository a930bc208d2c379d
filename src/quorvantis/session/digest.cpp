#include "quorvantis/session/digest.hpp"

#include <charconv>

#include "quorvantis/base/sha256.hpp"

namespace quorvantis::session {

std::string domain_digest(std::string_view domain, std::string_view payload) { return domain_digest(domain, {payload}); }

std::string domain_digest(std::string_view domain, std::initializer_list<std::string_view> payload) {
  base::Sha256 hasher;
  hasher.update(domain).update(std::string_view("\0", 1));
  for (const auto piece : payload) hasher.update(piece);
  return "sha256:" + hasher.finish_hex();
}

struct FramedDigest::State {
  base::Sha256 hasher;
};

FramedDigest::FramedDigest() : state_(std::make_unique<State>()) {}
FramedDigest::~FramedDigest() = default;

FramedDigest& FramedDigest::part(std::string_view text) {
  char length[24];
  const auto end = std::to_chars(length, length + sizeof length, text.size()).ptr;
  state_->hasher.update(std::string_view(length, static_cast<std::size_t>(end - length)))
      .update(std::string_view(":"))
      .update(text)
      .update(std::string_view(";"));
  return *this;
}

std::string FramedDigest::finish_hex() { return state_->hasher.finish_hex(); }

}  // namespace quorvantis::session

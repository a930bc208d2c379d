#pragma once
// The live bytes of a namespace's background artifacts, for the retention quota of a terminal
// commit. Which artifacts are live always comes from the table, through its expiry index (row id,
// reference and expiry, no payload); the size of each is decoded from its artifact once and then
// kept by the store, so a commit into a namespace holding many artifacts reads none of them again.
// A kept size counts only for a row with the same row id, reference and expiry (the two texts
// compared through one 64-bit hash): a stored artifact is never rewritten, so a row that matches
// is the one that was decoded, whoever wrote it. Row ids may change (a VACUUM may renumber them); a
// row whose id moved is only decoded again.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"
#include "quorvantis/storage/sqlite/transaction.hpp"

namespace quorvantis::storage::background {

class ArtifactSizes {
 public:
  // The saturating sum of `size_bytes` over the artifacts of `namespace_id` other than
  // `artifact_ref` whose expiry is later than `now`. Runs inside the caller's open transaction; an
  // artifact that fails to decode fails the sum.
  session::StoreResult<std::uint64_t> live_bytes(sqlite::Connection& connection, std::string_view namespace_id,
                                                 std::string_view artifact_ref, base::Timestamp now);

  // An artifact row the open transaction inserted; its size is kept once that transaction commits
  // (see `in_transaction`) and forgotten if it does not.
  void stage(std::string namespace_id, std::string_view artifact_ref, std::int64_t rowid,
             std::string_view expires_at, std::uint64_t size_bytes);

  // Runs `body` in one immediate transaction, as `with_immediate_transaction` does, and keeps what
  // it staged only when the transaction committed.
  template <class F>
  auto in_transaction(sqlite::Connection& connection, F& body) -> std::invoke_result_t<F&, sqlite::Connection&> {
    struct Settle {
      ArtifactSizes& sizes;
      bool committed = false;
      ~Settle() { sizes.settle(committed); }
    } settle{*this};
    auto result = with_immediate_transaction(connection, body);
    settle.committed = result.has_value();
    return result;
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // A kept size, under its row id.
  struct Size {
    std::uint64_t identity = 0;  // of the reference and the expiry, see `identity_of`
    std::uint64_t bytes = 0;
    std::uint64_t seen = 0;  // the namespace's last sum that met the row
  };
  struct Namespace {
    std::unordered_map<std::int64_t, Size> sizes;
    std::uint64_t sums = 0;
  };
  struct Staged {
    std::string namespace_id;
    std::int64_t rowid = 0;
    Size size;
  };

  // One word for the reference and the expiry of a row, so the walk over the live rows compares
  // no texts.
  static std::uint64_t identity_of(std::string_view artifact_ref, std::string_view expires_at);
  void settle(bool committed);

  std::mutex mutex_;
  std::unordered_map<std::string, Namespace, TextHash, std::equal_to<>> namespaces_;
  std::optional<Staged> staged_;
};

}  // namespace quorvantis::storage::background

#pragma once
// Replay scopes and cursors: where a reader stands in one of the three stream families. Apart from
// the replay log so that the records holding a stream position need not include the log.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/core/ids.hpp"

namespace quorvantis::stream {

struct ReplayScopeTag {
  static constexpr std::string_view kPrefix = "";
};
// The name of one replay stream, compared and hashed as its text.
using ReplayScope = core::Identifier<ReplayScopeTag>;

// The scope of a run's raw stream: "run:" and the run id.
ReplayScope run_scope(std::string_view run_id);

class ReplayError {
 public:
  enum class Kind { NotFound, InvalidCursor, Failed };

  static ReplayError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  static ReplayError invalid_cursor(std::string detail) { return {Kind::InvalidCursor, std::move(detail)}; }
  static ReplayError failed(std::string detail) { return {Kind::Failed, std::move(detail)}; }
  // What every operation of an in-memory log answers once a task failed while holding its lock.
  static ReplayError poisoned_lock();

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The kind's prefix followed by the detail.
  std::string display() const;

  bool operator==(const ReplayError&) const = default;

 private:
  ReplayError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using ReplayResult = std::expected<T, ReplayError>;

enum class ReplayCursorFamily { raw_runtime, display, replay_event };
BOOST_DESCRIBE_ENUM(ReplayCursorFamily, raw_runtime, display, replay_event)

std::string_view family_name(ReplayCursorFamily family);

struct ReplayCursor {
  ReplayCursorFamily family = ReplayCursorFamily::display;
  ReplayScope scope{};
  // The last position already seen.
  std::uint64_t sequence = 0;
  // Opaque to this system: kept as read and written back unchanged.
  std::optional<std::string> backend_cursor{};

  // The cursor must belong to `family`, then to `scope`.
  ReplayResult<void> validate(ReplayCursorFamily family, const ReplayScope& scope) const;

  bool operator==(const ReplayCursor&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using C = ReplayCursor;
    return std::make_tuple(field("family", &C::family), field("scope", &C::scope),
                           field("sequence", &C::sequence), field("backend_cursor", &C::backend_cursor));
  }
};

}  // namespace quorvantis::stream

QUORVANTIS_DECLARE_RECORD(quorvantis::stream::ReplayCursor);

// Stored rows read back by the store's direct readers, each against the record's codec: the first
// byte picks the reader, the rest is the row's text. A direct reader must accept exactly what the
// codec accepts and read it to the same value, or fail with the codec's own error.
#include <string>

#include "fuzz_target.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/json_spans.hpp"
#include "quorvantis/storage/store/background_record_text.hpp"
#include "quorvantis/storage/transactions/host_event_replay.hpp"

using namespace quorvantis;

namespace {

template <class T>
void agree(const session::StoreResult<T>& direct, std::string_view text) {
  const auto codec = storage::sqlite::deserialize_json_record<T>(text);
  QUORVANTIS_FUZZ_CHECK(direct.has_value() == codec.has_value());
  if (direct) {
    QUORVANTIS_FUZZ_CHECK(storage::sqlite::same_record_value(*direct, *codec));
  } else {
    QUORVANTIS_FUZZ_CHECK(direct.error().display() == codec.error().display());
  }
}

// The members located in a text that is one JSON object are that object's members, each span
// holding its value's text.
void check_members(std::string_view text) {
  const auto members = storage::sqlite::json_object_members(text);
  if (!members) return;
  for (const auto& member : *members) {
    QUORVANTIS_FUZZ_CHECK(member.value_begin <= member.value_end && member.value_end <= text.size());
  }
  const auto object = base::parse_json(text);
  if (!object || !object->is_object()) return;
  QUORVANTIS_FUZZ_CHECK(members->size() == object->size());
  for (const auto& member : *members) {
    const auto found = object->find(member.key);
    QUORVANTIS_FUZZ_CHECK(found != object->end());
    const auto value = base::parse_json(text.substr(member.value_begin, member.value_end - member.value_begin));
    QUORVANTIS_FUZZ_CHECK(value.has_value() && base::exact_equal(*value, *found));
  }
}

}  // namespace

int fuzz_store_rows(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: agree(storage::host_events::read_host_event_record(text), text); break;
    case 1: agree(storage::background::read_background_record(text), text); break;
    default: check_members(text); break;
  }
  return 0;
}

QUORVANTIS_FUZZ_TARGET(store_rows)

#include "quorvantis/storage/sqlite/codec.hpp"

#include "quorvantis/base/writer.hpp"

namespace quorvantis::storage::sqlite {

session::StoreResult<std::string> serialize_opaque_json(const base::Json& value) {
  base::Writer w;
  w.value(value);
  if (w.failure()) return std::unexpected(map_display_session_error(*w.failure()));
  return w.take();
}

}  // namespace quorvantis::storage::sqlite

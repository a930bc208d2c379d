#pragma once
// The store's schema: the SQL texts of its ordered migrations. The texts feed the checksums every
// open verifies, so once released they are frozen byte for byte.

#include <array>
#include <cstddef>
#include <string_view>

namespace quorvantis::storage {

inline constexpr std::size_t kMigrationCount = 19;

// The SQL text of each migration, in application order (index 0 is the first migration).
extern const std::array<std::string_view, kMigrationCount> kMigrationSql;

}  // namespace quorvantis::storage

#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Reads the Pillow-made images of tests/data/media/limits for the media tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "quorvantis/media/codecs.hpp"

namespace quorvantis::media::testing_fixtures {

inline Bytes read_limits_fixture(const std::string& name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../../tests/data/media/limits" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Image decoded(std::span<const std::uint8_t> bytes) {
  auto image = decode_image(bytes, model::detect_media_kind(bytes));
  EXPECT_TRUE(image.has_value()) << image.error();
  return image ? *image : Image{};
}

}  // namespace quorvantis::media::testing_fixtures

#include "quorvantis/bundles/web/web_media_class.hpp"

#include <gtest/gtest.h>

namespace quorvantis::bundles {
namespace {

TEST(ClassifyMedia, TypeFirstThenExtension) {
  struct Case {
    std::optional<std::string> content_type;
    std::string_view url;
    MediaClass expected;
  };
  const Case cases[] = {
      {"IMAGE/PNG", "https://e.com/a.txt", MediaClass::image},
      {std::nullopt, "https://e.com/report.DOCX?download=1", MediaClass::document},
      {"application/xhtml+xml", "https://e.com/a.pdf", MediaClass::text},
      {std::nullopt, "https://e.com/a.abcdefghijklm", MediaClass::unknown},
      {" Application/PDF ; q=1", "https://e.com/", MediaClass::document},
      {"application/octet-stream", "https://e.com/a.pdf#p=2", MediaClass::document},
      {"application/octet-stream", "https://e.com/clip.webm", MediaClass::video},
      {std::nullopt, "https://e.com/song.flac", MediaClass::audio},
      {std::nullopt, "https://e.com/no-extension", MediaClass::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_media(c.content_type, c.url), c.expected) << c.content_type.value_or("-") << " " << c.url;
  }
  EXPECT_EQ(media_class_name(MediaClass::document), "document");
}

}  // namespace
}  // namespace quorvantis::bundles

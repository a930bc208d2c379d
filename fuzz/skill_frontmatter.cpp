// SKILL.md documents: the whole document, and its bytes read as front matter alone.
#include <string>

#include "fuzz_target.hpp"
#include "quorvantis/bundles/skills.hpp"

using namespace quorvantis;

int fuzz_skill_frontmatter(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)bundles::parse_skill_frontmatter(text);
  (void)bundles::parse_skill_markdown("skills/fuzz/SKILL.md", text);
  return 0;
}

QUORVANTIS_FUZZ_TARGET(skill_frontmatter)

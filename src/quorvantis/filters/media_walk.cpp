#include "quorvantis/filters/media_walk.hpp"

#include <variant>

#include "quorvantis/filters/media_policy.hpp"

namespace quorvantis::filters {

namespace {

template <bool Const, class Messages>
std::vector<BasicMediaSite<Const>> collect_media_sites(Messages& messages, MediaSites which) {
  std::vector<BasicMediaSite<Const>> sites;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    auto* request = std::get_if<model::ModelRequest>(&messages[m]);
    if (!request) continue;
    for (std::size_t p = 0; p < request->parts.size(); ++p) {
      BasicMediaSite<Const> site{.message_index = m, .part_index = p};
      if (auto* prompt = std::get_if<model::UserPromptPart>(&request->parts[p])) {
        site.prompt = prompt;
        site.geometry_bound = policy::geometry_bound_media(prompt->metadata);
      } else if (auto* tool_return = std::get_if<model::ToolReturnPart>(&request->parts[p])) {
        site.tool_return = tool_return;
        site.geometry_bound = policy::geometry_bound_media(tool_return->private_metadata);
      } else {
        continue;
      }
      if (which == MediaSites::unbound && site.geometry_bound) continue;
      if (which == MediaSites::geometry_bound && !site.geometry_bound) continue;
      sites.push_back(site);
    }
  }
  return sites;
}

}  // namespace

std::vector<MediaSite> media_sites(std::vector<model::ModelMessage>& messages, MediaSites which) {
  return collect_media_sites<false>(messages, which);
}

std::vector<ConstMediaSite> media_sites(const std::vector<model::ModelMessage>& messages, MediaSites which) {
  return collect_media_sites<true>(messages, which);
}

}  // namespace quorvantis::filters

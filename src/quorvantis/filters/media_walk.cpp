#include "quorvantis/filters/media_walk.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "quorvantis/filters/media_policy.hpp"

namespace quorvantis::filters {

namespace {

template <bool Const, class Request>
auto& parts_of(Request& request) {
  if constexpr (Const) {
    return std::as_const(request.parts);
  } else {
    return request.parts.mutate();
  }
}

template <bool Const, class Messages>
std::vector<BasicMediaSite<Const>> collect_media_sites(Messages& messages, MediaSites which) {
  std::vector<BasicMediaSite<Const>> sites;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    auto* request = std::get_if<model::ModelRequest>(&messages[m]);
    if (!request) continue;
    const bool has_site = std::ranges::any_of(std::as_const(request->parts), [](const auto& part) {
      return std::holds_alternative<model::UserPromptPart>(part) || std::holds_alternative<model::ToolReturnPart>(part);
    });
    if (!has_site) continue;
    // Writable sites are the parts of this message alone: those it shares are copied first.
    auto& parts = parts_of<Const>(*request);
    for (std::size_t p = 0; p < parts.size(); ++p) {
      BasicMediaSite<Const> site{.message_index = m, .part_index = p};
      if (auto* prompt = std::get_if<model::UserPromptPart>(&parts[p])) {
        site.prompt = prompt;
        site.geometry_bound = policy::geometry_bound_media(prompt->metadata);
      } else if (auto* tool_return = std::get_if<model::ToolReturnPart>(&parts[p])) {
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

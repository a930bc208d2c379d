#include "quorvantis/filters/media_walk.hpp"

#include <algorithm>
#include <optional>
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

// The site of part `p` of a message, if it is one of `which`.
template <bool Const, class Parts>
std::optional<BasicMediaSite<Const>> site_at(Parts& parts, std::size_t m, std::size_t p, MediaSites which) {
  BasicMediaSite<Const> site{.message_index = m, .part_index = p};
  if (auto* prompt = std::get_if<model::UserPromptPart>(&parts[p])) {
    site.prompt = prompt;
    site.geometry_bound = policy::geometry_bound_media(prompt->metadata);
  } else if (auto* tool_return = std::get_if<model::ToolReturnPart>(&parts[p])) {
    site.tool_return = tool_return;
    site.geometry_bound = policy::geometry_bound_media(tool_return->private_metadata);
  } else {
    return std::nullopt;
  }
  if (which == MediaSites::unbound && site.geometry_bound) return std::nullopt;
  if (which == MediaSites::geometry_bound && !site.geometry_bound) return std::nullopt;
  return site;
}

template <bool Const, class Messages>
std::vector<BasicMediaSite<Const>> collect_media_sites(Messages& messages, MediaSites which,
                                                       const WantedMediaSite* wanted = nullptr) {
  std::vector<BasicMediaSite<Const>> sites;
  std::vector<std::size_t> picked;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    auto* request = std::get_if<model::ModelRequest>(&messages[m]);
    if (!request) continue;
    // Read first: a message none of whose sites is wanted is not made writable.
    picked.clear();
    const auto& shared = std::as_const(request->parts);
    for (std::size_t p = 0; p < shared.size(); ++p) {
      const auto site = site_at<true>(shared, m, p, which);
      if (site && (!wanted || (*wanted)(*site))) picked.push_back(p);
    }
    if (picked.empty()) continue;
    // Writable sites are the parts of this message alone: those it shares are copied first.
    auto& parts = parts_of<Const>(*request);
    for (const std::size_t p : picked) sites.push_back(*site_at<Const>(parts, m, p, which));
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

std::vector<MediaSite> media_sites(std::vector<model::ModelMessage>& messages, MediaSites which,
                                   const WantedMediaSite& wanted) {
  return collect_media_sites<false>(messages, which, &wanted);
}

}  // namespace quorvantis::filters

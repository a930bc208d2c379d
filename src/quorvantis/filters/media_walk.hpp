#pragma once
// The one walk the media filters share: the user prompts and tool returns of a request's messages,
// in order, each with whether its media are bound to their geometry. The admission, compression,
// preflight, split and upload filters take the parts that are not; the geometry admission takes
// the prompts that are.

#include <cstddef>
#include <functional>
#include <type_traits>
#include <vector>

#include "quorvantis/model/messages.hpp"

namespace quorvantis::filters {

// One user prompt or tool return (exactly one of the two is set) and where it stands.
template <bool Const>
struct BasicMediaSite {
  template <class T>
  using Pointer = std::conditional_t<Const, const T*, T*>;

  Pointer<model::UserPromptPart> prompt = nullptr;
  Pointer<model::ToolReturnPart> tool_return = nullptr;
  // Marked in the prompt's metadata or the tool return's private metadata.
  bool geometry_bound = false;
  std::size_t message_index = 0;
  std::size_t part_index = 0;
};

using MediaSite = BasicMediaSite<false>;
using ConstMediaSite = BasicMediaSite<true>;

enum class MediaSites {
  // Every user prompt and tool return.
  all,
  // Those whose media the filters may change.
  unbound,
  // Those bound to their geometry.
  geometry_bound,
};

// The sites of the request messages, in message and part order. The pointers stay valid while no
// message or part is added or removed.
std::vector<MediaSite> media_sites(std::vector<model::ModelMessage>& messages, MediaSites which);
std::vector<ConstMediaSite> media_sites(const std::vector<model::ModelMessage>& messages, MediaSites which);

// Of the sites, those `wanted` picks (read before any is written), writable: only the messages
// holding one are copied for writing, so a walk that changes a few parts of a long shared history
// copies only theirs.
using WantedMediaSite = std::function<bool(const ConstMediaSite&)>;
std::vector<MediaSite> media_sites(std::vector<model::ModelMessage>& messages, MediaSites which,
                                   const WantedMediaSite& wanted);

}  // namespace quorvantis::filters

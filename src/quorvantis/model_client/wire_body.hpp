#pragma once
// A provider's request body as built: its value, and the members kept apart from it until the
// request is written (the Responses input items, the Chat messages), so that a large tool result
// goes from its content into the text that is sent and into no value on the way.

#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/shared_json.hpp"
#include "quorvantis/model/http_request.hpp"
#include "quorvantis/providers/deferred_member.hpp"

namespace quorvantis::model_client {

struct WireBody {
  base::Json value;
  std::vector<providers::DeferredMember> deferred;

  // The whole value, the deferred members added: each one the value does not hold yet.
  base::Json whole() &&;
  // The body to send: when `value` is an object, with the deferred members it does not hold yet
  // written into its text from their parts, and its value read from that text only when a reader
  // needs it.
  base::SharedJson written() &&;
};

// The request's body with the deferred members it does not hold yet (extra body members win over
// them, as they win over any other member), its text written from its parts once for every attempt.
void attach_deferred(transport::types::HttpRequest& request, std::vector<providers::DeferredMember> deferred);

}  // namespace quorvantis::model_client

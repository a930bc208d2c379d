#pragma once
// An array member of a request body kept apart from the body's value until the body is written
// (the Responses input items, the Chat messages), whose elements may carry, as string members, the
// compact texts of shared values (a tool return's content): the model client writes the body's
// text with those texts escaped straight into it, and a megabyte text goes into no value on the way.

#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/shared_json.hpp"

namespace quorvantis::providers {

struct DeferredMember {
  struct Element {
    base::Json value;  // an object when it has texts
    std::vector<std::pair<std::string, base::SharedJson>> texts;  // key, value whose compact text it holds
  };
  std::string key;
  std::vector<Element> elements;
};

}  // namespace quorvantis::providers

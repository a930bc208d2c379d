#include "quorvantis/python/stub_registry.hpp"

#include <map>
#include <mutex>

#include "quorvantis/base/json.hpp"

namespace quorvantis::python {

namespace {

std::mutex stubs_mutex;
std::map<std::string, StubEntry>& stubs() {
  static std::map<std::string, StubEntry> entries;
  return entries;
}

std::string_view kind_name(StubKind kind) {
  switch (kind) {
    case StubKind::constructor: return "constructor";
    case StubKind::method: return "method";
    case StubKind::static_method: return "static_method";
    case StubKind::property: return "property";
    case StubKind::function: return "function";
  }
  return "function";
}

}  // namespace

void record_stub(std::string qualified_name, StubEntry entry) {
  std::lock_guard lock(stubs_mutex);
  stubs().insert_or_assign(std::move(qualified_name), std::move(entry));
}

std::string recorded_stubs_json() {
  std::lock_guard lock(stubs_mutex);
  base::Json all = base::Json::object();
  for (const auto& [name, entry] : stubs()) {
    all[name] = {
        {"kind", kind_name(entry.kind)}, {"parameters", entry.parameters}, {"returns", entry.returns}};
  }
  return all.dump();
}

}  // namespace quorvantis::python

// Probes of the skill classes: a `_native.EnvironmentProvider` over an in-memory provider holding
// skill files (its globs may be held back so a scan can be cancelled while it runs), and the
// conversion of the agents' `skills` argument.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/environment/virtual_provider.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"
#include "quorvantis/python/skills/skill_classes.hpp"

namespace quorvantis::python::testing {
namespace {

namespace env = quorvantis::environment;

// Globs that ran to the end after their delay, over every probe environment.
std::atomic<std::uint64_t> skill_probe_globs_finished{0};

class DelayedGlobProvider final : public env::VirtualEnvironmentProvider {
 public:
  DelayedGlobProvider(env::VirtualEnvironmentProvider base, std::chrono::milliseconds delay)
      : env::VirtualEnvironmentProvider(std::move(base)), delay_(delay) {}

  env::EnvironmentTask<std::vector<env::FileGlobMatch>> glob(std::string path, std::string pattern,
                                                             env::FileGlobOptions options) override {
    co_await async::sleep_for(delay_);
    auto matches = co_await env::VirtualEnvironmentProvider::glob(std::move(path), std::move(pattern), options);
    ++skill_probe_globs_finished;
    co_return matches;
  }

 private:
  std::chrono::milliseconds delay_;
};

constexpr auto kSkillEnvironment = signature("skill_environment", arg<Ref>("files"),
                                             arg<std::uint64_t>("glob_delay_ms", std::uint64_t{0}));

Ref skill_environment(Call call, Ref files_object, std::uint64_t glob_delay_ms) {
  auto files = conversion::py_to_json(call.state, files_object.get());
  if (!files) return nullptr;
  auto provider = env::VirtualEnvironmentProvider::create("skills");
  for (const auto& [path, text] : files->items()) provider = std::move(provider).with_file(path, text.get<std::string>());
  return wrap_environment_provider(
      call.state, std::make_shared<DelayedGlobProvider>(std::move(provider), std::chrono::milliseconds(glob_delay_ms)));
}

constexpr auto kSkillGlobsFinished = signature("skill_globs_finished");

Ref skill_globs_finished(Call) { return Ref::check(PyLong_FromUnsignedLongLong(skill_probe_globs_finished.load())); }

constexpr auto kExtractSkillRegistry = signature("extract_skill_registry", arg<Ref>("value"));

Ref extract_skill_registry_probe(Call call, Ref value) {
  std::optional<bundles::SkillRegistry> registry;
  if (!extract_skill_registry(call.state, value.get(), registry)) return nullptr;
  if (!registry) return Ref::borrow(Py_None);
  return json_result_to_py(registry->to_json());
}

}  // namespace

std::vector<FunctionDef> skills_functions() {
  return {
      function<kSkillEnvironment, skill_environment>(
          "An EnvironmentProvider over an in-memory provider holding the files ({path: text}); each glob "
          "waits glob_delay_ms first."),
      function<kSkillGlobsFinished, skill_globs_finished>("How many globs of those providers ran to the end."),
      function<kExtractSkillRegistry, extract_skill_registry_probe>(
          "The registry the agents would take from `value`, as a dict, or None."),
  };
}

}  // namespace quorvantis::python::testing

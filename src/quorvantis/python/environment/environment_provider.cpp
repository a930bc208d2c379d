#include "quorvantis/python/environment/environment_provider.hpp"

#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

using BoxedEnvironmentProvider = Boxed<PyEnvironmentProvider>;

Ref environment_provider_id(Call call) { return new_str(BoxedEnvironmentProvider::of(call.self).provider->id()); }

}  // namespace

Ref wrap_environment_provider(ModuleState& state, std::shared_ptr<environment::EnvironmentProvider> provider) {
  return BoxedEnvironmentProvider::create(state.type(ClassSlot::environment_provider),
                                          PyEnvironmentProvider{std::move(provider)});
}

Ref create_environment_provider_class(PyObject* module) {
  return TypeBuilder("quorvantis._native.EnvironmentProvider",
                     "A shared execution environment: files, searches and shell commands.")
      .holds<PyEnvironmentProvider>()
      .property<environment_provider_id>("id", "The provider's id.")
      .build(module, ClassSlot::environment_provider);
}

}  // namespace quorvantis::python

// Probes that put the argument parser, the type builder and the exception barrier in front of
// pytest, so their Python-visible behaviour is tested as users meet it.
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvantis/python/probes/probes_testing.hpp"

namespace quorvantis::python::testing {
namespace {

Ref build_tuple(const std::string& name, std::uint64_t count, double ratio,
                const std::optional<std::vector<std::string>>& tags, bool flag) {
  Ref tags_object = Ref::borrow(Py_None);
  if (tags) {
    tags_object = Ref::check(PyList_New(0));
    for (const std::string& tag : *tags) {
      Ref item = new_str(tag);
      if (!item || PyList_Append(tags_object.get(), item.get()) < 0) return nullptr;
    }
  }
  return Ref::check(Py_BuildValue("(sKdOO)", name.c_str(), static_cast<unsigned long long>(count), ratio,
                                  tags_object.get(), flag ? Py_True : Py_False));
}

consteval auto parse_signature(const char* name) {
  return signature(name, arg<std::string>("name"), arg<std::uint64_t>("count"), arg<double>("ratio", 1.5),
                   arg<std::optional<std::vector<std::string>>>("tags", none), arg<bool>("flag", false));
}

constexpr auto kParse = parse_signature("parse");
constexpr auto kParseNoted = parse_signature("parse_noted").noting_failures();

Ref parse(Call, std::string name, std::uint64_t count, double ratio, std::optional<std::vector<std::string>> tags,
          bool flag) {
  return build_tuple(name, count, ratio, tags, flag);
}

constexpr auto kKinds = signature("kinds", arg<std::int64_t>("a").positional_only(), arg<std::int64_t>("b"),
                                  arg<std::int64_t>("c", 0).keyword_only(), arg<std::int64_t>("d").keyword_only(),
                                  arg<double>("e", 1.0).keyword_only(), arg<std::string>("f", "it's").keyword_only());

Ref kinds(Call, std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, double e, std::string f) {
  return Ref::check(Py_BuildValue("(LLLLds)", static_cast<long long>(a), static_cast<long long>(b),
                                  static_cast<long long>(c), static_cast<long long>(d), e, f.c_str()));
}

// The same arguments with b, c and f gathered into one record, which takes b's place.
struct GatheredKinds {
  std::int64_t b;
  std::int64_t c;
  std::string f;
};

Ref gathered_kinds(Call, std::int64_t a, GatheredKinds record, std::int64_t d, double e) {
  return Ref::check(Py_BuildValue("(L(LLs)Ld)", static_cast<long long>(a), static_cast<long long>(record.b),
                                  static_cast<long long>(record.c), record.f.c_str(), static_cast<long long>(d), e));
}

constexpr auto kGathered = signature("gathered", arg<std::int64_t>("a").positional_only(), arg<std::int64_t>("b"),
                                     arg<std::int64_t>("c", 0).keyword_only(), arg<std::int64_t>("d").keyword_only(),
                                     arg<double>("e", 1.0).keyword_only(), arg<std::string>("f", "").keyword_only());

// Throws what an engine fault might: the barrier must turn each into a Python exception.
[[noreturn]] void fail_natively(const std::string& how) {
  if (how == "memory") throw std::bad_alloc();
  if (how == "runtime") throw std::runtime_error("engine fault: invariant broken");
  if (how == "invalid utf-8") throw std::runtime_error("bad byte \xff here");
  throw 42;  // not even an exception class
}

constexpr auto kFailNatively = signature("fail_natively", arg<std::string>("how"));

Ref fail_natively_function(Call, std::string how) { fail_natively(how); }

struct Counter {
  std::uint32_t value;
};
using BoxedCounter = Boxed<Counter>;

constexpr auto kCounter = signature("Counter", arg<std::uint32_t>("start", 0));

Ref counter_new(Call call, std::uint32_t start) {
  return BoxedCounter::create(reinterpret_cast<PyTypeObject*>(call.self), Counter{start});
}

constexpr auto kAdd = signature("add", arg<std::uint32_t>("amount"));

Ref counter_add(Call call, std::uint32_t amount) {
  BoxedCounter::of(call.self).value += amount;
  return Ref::check(PyLong_FromUnsignedLong(BoxedCounter::of(call.self).value));
}

constexpr auto kFail = signature("fail", arg<std::string>("how"));

Ref counter_fail(Call, std::string how) { fail_natively(how); }

// A static method reaches the module state through its class, as a factory must.
constexpr auto kStartingAt = signature("starting_at", arg<std::uint32_t>("start"));

Ref counter_starting_at(Call call, std::uint32_t start) {
  return BoxedCounter::create(call.state.type(ClassSlot::testing_counter), Counter{start});
}

// The instance's class comes back from the module state through the method's defining class.
constexpr auto kSameClass = signature("same_class");

Ref counter_same_class(Call call) {
  return Ref::borrow(Py_TYPE(call.self) == call.state.type(ClassSlot::testing_counter) ? Py_True : Py_False);
}

Ref counter_value(Call call) { return Ref::check(PyLong_FromUnsignedLong(BoxedCounter::of(call.self).value)); }

// A native object holding a Python callable, shared the way engine objects are (a tool held by a
// registry and by its Python wrapper).
struct NativeHolder {
  GilSafeRef callable;
  int traverse(visitproc visit, void* arg) const { return callable.visit(visit, arg); }
};

struct Holder {
  std::shared_ptr<NativeHolder> native;
  int traverse(visitproc visit, void* arg) const { return visit_sole_owned(native, visit, arg); }
  void clear() { native.reset(); }
};
using BoxedHolder = Boxed<Holder>;

// Extra native owners, as an engine registry would keep; the lock guards it.
std::vector<std::shared_ptr<NativeHolder>>& shared_natively() {
  static auto* owners = new std::vector<std::shared_ptr<NativeHolder>>();
  return *owners;
}

constexpr auto kHolder = signature("Holder", arg<Ref>("callable"));

Ref holder_new(Call call, Ref callable) {
  auto native = std::make_shared<NativeHolder>(NativeHolder{GilSafeRef(std::move(callable))});
  return BoxedHolder::create(reinterpret_cast<PyTypeObject*>(call.self), Holder{std::move(native)});
}

constexpr auto kHolderCall = signature("call");

Ref holder_call(Call call) {
  const auto& native = BoxedHolder::of(call.self).native;
  if (!native) return raise(PyExc_RuntimeError, "cleared");
  return Ref::check(PyObject_CallNoArgs(native->callable.get()));
}

constexpr auto kShare = signature("share");

Ref holder_share(Call call) {
  shared_natively().push_back(BoxedHolder::of(call.self).native);
  return Ref::borrow(Py_None);
}

constexpr auto kDropShared = signature("drop_shared");

Ref drop_shared(Call) {
  shared_natively().clear();
  return Ref::borrow(Py_None);
}

}  // namespace

std::vector<FunctionDef> capi_functions() {
  return {
      function<kParse, parse>("Parse."),
      function<kParseNoted, parse>("Parse, naming failures in a note."),
      function<kKinds, kinds>("Parse positional-only and keyword-only arguments."),
      function<kGathered, gathered<GatheredKinds, gathered_kinds, ValueRun<1, 2>, ValueRun<-1, 1>>>(
          "Parse the same, gathering b, c and f into one record."),
      function<kFailNatively, fail_natively_function>("Throw a C++ exception."),
      function<kDropShared, drop_shared>("Drop the native owners Holder.share added."),
  };
}

bool add_capi_classes(PyObject* module, PyObject* testing) {
  Ref module_name = Ref::check(PyModule_GetNameObject(testing));
  std::string_view prefix;
  if (!module_name || !utf8_view(module_name.get(), prefix)) return false;
  Ref counter = TypeBuilder(fmt::format("{}.Counter", prefix), "A counter for tests.")
                    .holds<Counter>()
                    .constructor<kCounter, counter_new>()
                    .method<kAdd, counter_add>("Add to the counter.")
                    .method<kFail, counter_fail>("Throw a C++ exception.")
                    .method<kSameClass, counter_same_class>("Whether the module state knows this class.")
                    .static_method<kStartingAt, counter_starting_at>("A counter made by a factory.")
                    .property<counter_value>("value", "The current value.")
                    .build(module, ClassSlot::testing_counter);
  if (!counter || PyModule_AddObjectRef(testing, "Counter", counter.get()) < 0) return false;
  Ref holder = TypeBuilder(fmt::format("{}.Holder", prefix), "Holds a callable in a native object.")
                   .holds<Holder>()
                   .constructor<kHolder, holder_new>()
                   .method<kHolderCall, holder_call>("Call the callable.")
                   .method<kShare, holder_share>("Give the native object a second, native owner.")
                   .build(module, ClassSlot::testing_holder);
  return holder && PyModule_AddObjectRef(testing, "Holder", holder.get()) == 0;
}

}  // namespace quorvantis::python::testing

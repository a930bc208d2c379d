#include "quorvantis/python/model/scripted_models.hpp"

#include <algorithm>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/shared_list.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/python/callbacks.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/gil_safe_ref.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/model/provider_model.hpp"
#include "quorvantis/python/model/responses.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::model_api {

namespace {

namespace asio = boost::asio;
using model::ModelError;
using OptionalText = std::optional<std::string>;

constexpr const char* kDefaultText = "ok";
constexpr const char* kNotAModel = "model must be a quorvantis.testing.TestModel, FunctionModel, or ProviderModel";

// ---- TestModel ----

struct TestModelValue {
  model::TestModel model;
};
using BoxedTestModel = Boxed<TestModelValue>;

// The script from the JSON form of `responses`; null with the converter's error or ValueError set.
std::optional<std::vector<model::ModelResponse>> script_of(ModuleState& state, PyObject* responses) {
  auto json = conversion::py_to_json(state, responses);
  if (!json) return std::nullopt;
  auto script = parse_response_list(std::move(*json));
  if (!script) {
    raise(PyExc_ValueError, "{}", script.error());
    return std::nullopt;
  }
  return std::move(*script);
}

Ref test_model_of(ModuleState& state, model::TestModel model) {
  return BoxedTestModel::create(state.type(ClassSlot::test_model), TestModelValue{std::move(model)});
}

constexpr auto kTestModel =
    signature("TestModel", arg<OptionalText>("text", none), arg<Ref>("responses", none)).noting_failures();

// `text` is converted first, so a bad one fails even when `responses` makes it unused.
Ref test_model_new(Call call, OptionalText text, Ref responses) {
  if (responses.get() == Py_None) return test_model_of(call.state, model::TestModel::with_text(text.value_or(kDefaultText)));
  auto script = script_of(call.state, responses.get());
  if (!script) return nullptr;
  return test_model_of(call.state, model::TestModel::with_responses(std::move(*script)));
}

constexpr auto kText = signature("text", arg<std::string>("text")).noting_failures();

Ref test_model_text(Call call, std::string text) {
  return test_model_of(call.state, model::TestModel::with_text(std::move(text)));
}

constexpr auto kResponses = signature("responses", arg<Ref>("responses")).noting_failures();

Ref test_model_responses(Call call, Ref responses) {
  auto script = script_of(call.state, responses.get());
  if (!script) return nullptr;
  return test_model_of(call.state, model::TestModel::with_responses(std::move(*script)));
}

constexpr auto kToolCallResponse = signature("tool_call_response", arg<Ref>("calls")).noting_failures();

// Checks nothing: a bad value fails when it is read as a response.
Ref tool_call_response(Call call, Ref calls) {
  auto json = conversion::py_to_json(call.state, calls.get());
  if (!json) return nullptr;
  return conversion::json_to_py(base::Json{{"tool_calls", std::move(*json)}});
}

constexpr auto kCapturedParams = signature("captured_params");
constexpr auto kCapturedMessages = signature("captured_messages");

template <typename Value>
Ref captured_params(Call call) {
  return conversion::serialize_to_py(Boxed<Value>::of(call.self).model.captured_params());
}

template <typename Value>
Ref captured_messages(Call call) {
  return conversion::record_to_py(Boxed<Value>::of(call.self).model.captured_messages());
}

// ---- FunctionModel ----

// The messages of a model's last request. A request sends the history of the one before it again,
// a few messages longer: each message equal (exactly) to the one at its place last time is not
// written again, and its Python value is not built again either, so a request writes and decodes
// only what is new in it. Requests of several runs may interleave; each replaces what the last one
// left.
class WrittenHistory {
 public:
  // One message: its JSON until the first request that sends it builds its Python value, then that
  // value, which every request copies (new dicts and lists over the same strings, so a long text
  // is decoded once). Both are read and changed only under the interpreter lock.
  struct Message {
    mutable base::Json json;
    // The large values `json` was written without, each crossing into Python once.
    conversion::SharedValues shared;
    mutable GilSafeRef python;
  };
  using Written = std::vector<std::shared_ptr<const Message>>;

  // Written without the interpreter lock: what is new is written, the rest taken from the last
  // request. Throws what the record writer throws.
  Written write(const model::MessageHistory& messages) const {
    model::MessageHistory last;
    Written written;
    {
      std::lock_guard lock(mutex_);
      last = last_;
      written = written_;
    }
    const std::size_t kept = std::min(last.size(), written.size());
    written.resize(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i < kept && written[i] && base::exact_equal(messages[i], last[i])) continue;
      auto message = std::make_shared<Message>();
      {
        conversion::SharedValues::Keeping keeping(message->shared);
        message->json = base::to_json(messages[i]);
      }
      written[i] = std::move(message);
    }
    return written;
  }

  // The messages as a list of the callback's own, kept as the last request's; the lock must be
  // held, so the Python values this drops are released at once. Null with an exception set.
  Ref list(model::MessageHistory messages, Written written) const {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(written.size())));
    if (!list) return nullptr;
    // The list handed out last time, when the callback kept none of it: what it holds of an
    // unchanged message is handed out again in place of a copy.
    PyObject* last = handed_.get() && Py_REFCNT(handed_.get()) == 1 ? handed_.get() : nullptr;
    for (std::size_t i = 0; i < written.size(); ++i) {
      const Message& message = *written[i];
      if (!message.python) {
        Ref built = conversion::json_to_py(message.json, message.shared);
        if (!built) return nullptr;
        message.python = GilSafeRef(std::move(built));
        message.json = base::Json();
      }
      Ref copy;
      if (last && i < handed_written_.size() && handed_written_[i] == written[i] &&
          static_cast<Py_ssize_t>(i) < PyList_GET_SIZE(last)) {
        PyObject* kept = PyList_GET_ITEM(last, static_cast<Py_ssize_t>(i));
        if (conversion::untouched_copy(kept, message.python.get())) copy = Ref::borrow(kept);
      }
      if (!copy) copy = conversion::copy_json_py(message.python.get());
      if (!copy) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), copy.release());
    }
    GilSafeRef dropped = std::exchange(handed_, GilSafeRef::borrow(list.get()));
    handed_written_ = written;
    std::lock_guard lock(mutex_);
    std::swap(last_, messages);
    std::swap(written_, written);
    return list;  // what was replaced goes after the mutex
  }

  // The list handed out last, for the collector of the model that holds this history.
  int traverse(visitproc visit, void* arg) const { return handed_.visit(visit, arg); }
  void clear() const {
    GilSafeRef dropped = std::move(handed_);
    handed_written_.clear();
  }

 private:
  mutable std::mutex mutex_;
  // A handle on the history, not a lent copy of it: the run goes on appending to it in place.
  mutable model::MessageHistory last_;
  mutable Written written_;
  // The list last handed out and the messages it was built from, read and changed only under the
  // interpreter lock.
  mutable GilSafeRef handed_;
  mutable Written handed_written_;
};

// The tool definitions of a model's last request as Python values. The registry offers one shared
// catalogue at every step of every run while its tools stay the same: a request whose list shares
// the store and length of the last one reuses their conversion and copies it, so the callback
// still gets lists and dicts of its own to change. Requests of several runs may interleave; each
// converted list replaces what the last one left.
class ConvertedCatalogue {
 public:
  using Tools = base::SharedList<model::ToolDefinition>;

  // What one request needs of the catalogue: the converted list when it is the last one, else the
  // written definitions. Throws what the record writer throws.
  struct Found {
    Tools tools;
    std::shared_ptr<const GilSafeRef> converted;
    std::optional<base::Json> written;
  };
  Found find(Tools tools) const {
    {
      std::lock_guard lock(mutex_);
      if (last_converted_ && last_tools_.shares(tools)) return {std::move(tools), last_converted_, std::nullopt};
    }
    base::Json written = base::to_json(tools);
    return {std::move(tools), nullptr, std::move(written)};
  }

  // The list for the callback. The lock must be held; null with an exception set.
  Ref list(Found found) const {
    if (found.converted) return conversion::copy_json_py(found.converted->get());
    Ref converted = conversion::json_to_py(*found.written);
    if (!converted) return nullptr;
    Ref fresh = conversion::copy_json_py(converted.get());
    if (!fresh) return nullptr;
    auto kept = std::make_shared<const GilSafeRef>(std::move(converted));
    {
      std::lock_guard lock(mutex_);
      std::swap(last_tools_, found.tools);
      std::swap(last_converted_, kept);
    }
    return fresh;  // what was replaced goes after the mutex
  }

 private:
  mutable std::mutex mutex_;
  mutable Tools last_tools_;
  mutable std::shared_ptr<const GilSafeRef> last_converted_;
};

// The callback of a FunctionModel and the loop its coroutines run on, shared by every copy of the
// model through its function.
struct PythonReply {
  explicit PythonReply(callbacks::HeldCallback callback) : held(std::move(callback)) {}

  callbacks::HeldCallback held;
  WrittenHistory history;
  ConvertedCatalogue catalogue;

  ModuleState& state() const { return held.state(); }
  int traverse(visitproc visit, void* arg) const {
    if (int visited = held.traverse(visit, arg)) return visited;
    return history.traverse(visit, arg);
  }
  void clear() const {
    held.clear();
    history.clear();
  }
};

// "Qualname: message" of the exception being raised, which is cleared.
std::string current_exception_text() {
  Ref exception = fetch_exception();
  return exception ? describe_exception(exception.get()) : std::string("unknown Python error");
}

constexpr const char* kParamsKey = "params";
constexpr const char* kToolsKey = "tools";

// The request info as the callback gets it, built before the lock is taken. A catalogue is left as
// null in its place and looked up in the model's converted one instead of written.
struct InfoJson {
  base::Json json;
  std::optional<ConvertedCatalogue::Found> catalogue;
};

std::expected<InfoJson, std::string> info_json(const ConvertedCatalogue& catalogue,
                                               const std::optional<model::ModelSettings>& settings,
                                               model::FunctionModelInfo info) {
  InfoJson result{base::Json::object(), std::nullopt};
  base::Json& json = result.json;
  try {
    ConvertedCatalogue::Tools tools = std::exchange(info.params.tools, {});
    json["context"] = info.context.to_json();
    json[kParamsKey] = base::to_json(info.params);
    // The key keeps its place among the others; its value is set under the lock.
    if (!tools.empty()) {
      json[kParamsKey][kToolsKey] = nullptr;
      result.catalogue = catalogue.find(std::move(tools));
    }
    json["settings"] = settings ? base::to_json(*settings) : base::Json();
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return result;
}

// The info as the callback gets it; null with an exception set.
Ref info_to_py(const ConvertedCatalogue& catalogue, InfoJson info) {
  Ref object = conversion::json_to_py(info.json);
  if (!object || !info.catalogue) return object;
  Ref tools = catalogue.list(std::move(*info.catalogue));
  if (!tools) return nullptr;
  PyObject* params = PyDict_GetItemString(object.get(), kParamsKey);
  if (!params || PyDict_SetItemString(params, kToolsKey, tools.get()) < 0) return nullptr;
  return object;
}

// The callback's value as a response: its JSON form read as a response value. The lock must be held.
model::ModelResult<model::ModelResponse> read_outcome(ModuleState& state, callbacks::Outcome outcome) {
  if (!outcome) return std::unexpected(ModelError::transport(describe_exception(outcome.error().exception.get())));
  auto json = conversion::py_to_json(state, outcome->get());
  if (!json) return std::unexpected(ModelError::response_parsing(current_exception_text()));
  auto response = parse_response(std::move(*json));
  if (!response) return std::unexpected(ModelError::response_parsing(fmt::format("ValueError: {}", response.error())));
  return std::move(*response);
}

// The reply function of every FunctionModel: `callback(messages, info)`, called on the worker
// under the lock with both converted in the same take of it; a coroutine it returns runs on the
// captured loop while this request waits without a thread. Abandoning the request cancels that
// coroutine. A value that cannot cross is a parsing failure, not the callback's.
model::ModelTask<model::ModelResponse> call_python_function_model(std::shared_ptr<const PythonReply> reply,
                                                                  model::MessageHistory messages,
                                                                  std::optional<model::ModelSettings> settings,
                                                                  model::FunctionModelInfo info) {
  auto info_value = info_json(reply->catalogue, settings, std::move(info));
  std::expected<WrittenHistory::Written, std::string> written;
  try {
    written = reply->history.write(messages);
  } catch (const std::exception& error) {
    written = std::unexpected(std::string(error.what()));
  }
  std::optional<ModelError> unconverted;
  auto arguments = [&]() -> Ref {
    // The exception stays set, so the call fails; `unconverted` says how the request does.
    auto failed = [&]() -> Ref {
      Ref exception = fetch_exception();
      unconverted = ModelError::response_parsing(exception ? describe_exception(exception.get())
                                                           : std::string("unknown Python error"));
      restore_exception(std::move(exception));
      return nullptr;
    };
    if (!info_value) {
      conversion::detail::serialize_failed(info_value.error().c_str());
      return failed();
    }
    if (!written) {
      conversion::detail::serialize_failed(written.error().c_str());
      return failed();
    }
    Ref messages_object = reply->history.list(std::move(messages), std::move(*written));
    if (!messages_object) return failed();
    Ref info_object = info_to_py(reply->catalogue, std::move(*info_value));
    if (!info_object) return failed();
    return Ref::check(PyTuple_Pack(2, messages_object.get(), info_object.get()));
  };
  ModuleState& state = reply->state();
  auto read = [&state](callbacks::Outcome outcome) { return read_outcome(state, std::move(outcome)); };
  auto calling = reply->held.call_read(std::move(arguments), callbacks::Schedule::if_awaitable, std::move(read));
  auto response = co_await std::move(calling);
  if (unconverted) co_return std::unexpected(std::move(*unconverted));
  co_return response;
}

struct FunctionModelValue {
  model::FunctionModel model;
  const PythonReply* reply;  // owned by the model's function

  // As `visit_sole_owned`: only while no copy of the model and no running request shares the
  // function are its callback and loop this object's to report.
  int traverse(visitproc visit, void* arg) const {
    if (model.function().use_count() != 1) return 0;
    return reply->traverse(visit, arg);
  }
  void clear() {
    if (model.function().use_count() == 1) reply->clear();
  }
};
using BoxedFunctionModel = Boxed<FunctionModelValue>;

constexpr auto kFunctionModel = signature("FunctionModel", arg<Ref>("callback"), arg<Ref>("event_loop"),
                                          arg<OptionalText>("model_name", none))
                                    .noting_failures();

Ref function_model_new(Call call, Ref callback, Ref event_loop, OptionalText model_name) {
  auto reply = std::make_shared<const PythonReply>(callbacks::HeldCallback(ModuleRef(call.state), GilSafeRef(std::move(callback)),
                                          GilSafeRef(std::move(event_loop))));
  const PythonReply* borrowed = reply.get();
  auto model = model::FunctionModel::sharing_history([reply = std::move(reply)](model::MessageHistory messages,
                                                                                std::optional<model::ModelSettings> settings,
                                                                                model::FunctionModelInfo info) {
    return call_python_function_model(reply, std::move(messages), std::move(settings), std::move(info));
  });
  if (model_name) model.set_model_name(std::move(*model_name));
  return BoxedFunctionModel::create(reinterpret_cast<PyTypeObject*>(call.self),
                                    FunctionModelValue{std::move(model), borrowed});
}

}  // namespace

Ref create_test_model_class(PyObject* module) {
  return TypeBuilder(qualified_class_name(module, "TestModel"),
                     "Deterministic test model for Python SDK tests and examples.")
      .holds<TestModelValue>()
      .constructor<kTestModel, test_model_new>()
      .static_method<kText, test_model_text>("A test model whose script is one text response.")
      .static_method<kResponses, test_model_responses>("A test model replaying the response values in order.")
      .static_method<kToolCallResponse, tool_call_response>("The response value {\"tool_calls\": calls}.")
      .method<kCapturedParams, captured_params<TestModelValue>>("The request parameters of every request so far.")
      .method<kCapturedMessages, captured_messages<TestModelValue>>("The messages of every request so far.")
      .build(module, ClassSlot::test_model);
}

Ref create_function_model_class(PyObject* module) {
  return TypeBuilder(qualified_class_name(module, "FunctionModel"), "Deterministic model backed by a Python callback.")
      .holds<FunctionModelValue>()
      .constructor<kFunctionModel, function_model_new>()
      .method<kCapturedParams, captured_params<FunctionModelValue>>("The request parameters of every request so far.")
      .method<kCapturedMessages, captured_messages<FunctionModelValue>>("The messages of every request so far.")
      .build(module, ClassSlot::function_model);
}

std::shared_ptr<const model::ModelAdapter> py_model_from_any(ModuleState& state, PyObject* object) {
  if (Py_IS_TYPE(object, state.type(ClassSlot::test_model))) {
    return std::make_shared<model::TestModel>(BoxedTestModel::of(object).model);
  }
  if (Py_IS_TYPE(object, state.type(ClassSlot::function_model))) {
    return std::make_shared<model::FunctionModel>(BoxedFunctionModel::of(object).model);
  }
  if (auto adapter = provider_model_adapter(state, object)) return adapter;
  return raise(PyExc_TypeError, "{}", kNotAModel);
}

}  // namespace quorvantis::python::model_api

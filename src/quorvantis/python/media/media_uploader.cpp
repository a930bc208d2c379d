#include "quorvantis/python/media/media_uploader.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "quorvantis/base/record.hpp"
#include "quorvantis/python/args.hpp"
#include "quorvantis/python/callbacks.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kNotAMapping = "media uploader must return a content-part mapping";
constexpr std::string_view kMetadataNotMapping = "media uploader metadata must be a mapping";
constexpr std::string_view kNoUploadForm = "media uploader result must include uri, url, data_url, or a serialized ContentPart";
constexpr std::string_view kNotAnUploader = "media_uploader must be a MediaUploader";
constexpr std::string_view kDefaultResourceType = "media";

// Removes `key` and gives its value when that is a string; any other value counts as absent.
std::optional<std::string> take_string(base::Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  std::optional<std::string> text;
  if (found->is_string()) text = found->get<std::string>();
  object.erase(found);
  return text;
}

// Immutable once built and shared by every agent given it; any number of uploads may run at once.
class PythonMediaUploader final : public filters::MediaUploader {
 public:
  PythonMediaUploader(ModuleRef module, GilSafeRef callback, GilSafeRef event_loop)
      : module_(std::move(module)), callback_(std::move(callback)), event_loop_(std::move(event_loop)) {}

  // `callback(payload)` must return a coroutine, handed to the loop untested; this call waits
  // without the lock, and dropping it cancels the coroutine.
  asio::awaitable<filters::MediaUploadResult> upload(filters::MediaUploadRequest request) override {
    std::optional<ModuleRef> module;
    GilSafeRef callback, loop;
    {
      RuntimeGil gil;
      callbacks::require(gil);
      module.emplace(module_.clone());
      callback = callback_.clone();
      loop = event_loop_.clone();
    }
    auto build_payload = [request = std::move(request)]() -> Ref {
      Ref data = Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(request.data.data()),
                                                      static_cast<Py_ssize_t>(request.data.size())));
      Ref media_type = data ? new_str(request.media_type) : Ref();
      Ref preflight = media_type ? conversion::serialize_to_py(request.preflight) : Ref();
      Ref payload = preflight ? Ref::check(PyDict_New()) : Ref();
      if (!payload || PyDict_SetItemString(payload.get(), "data", data.get()) < 0 ||
          PyDict_SetItemString(payload.get(), "media_type", media_type.get()) < 0 ||
          PyDict_SetItemString(payload.get(), "preflight", preflight.get()) < 0) {
        return nullptr;
      }
      return Ref::check(PyTuple_Pack(1, payload.get()));
    };
    ModuleState& state = module_.state();
    auto outcome = co_await callbacks::call(std::move(*module), std::move(callback), std::move(build_payload),
                                            std::move(loop), callbacks::Schedule::always);
    RuntimeGil gil;
    callbacks::require(gil);
    if (!outcome) co_return std::unexpected(describe_exception(outcome.error().exception.get()));
    auto json = conversion::py_to_json(state, outcome->get());
    if (!json) {
      Ref exception = fetch_exception();
      co_return std::unexpected(describe_exception(exception.get()));
    }
    co_return upload_result_to_content_part(std::move(*json));
  }

  int traverse(visitproc visit, void* arg) const {
    if (int failed = callback_.visit(visit, arg)) return failed;
    return event_loop_.visit(visit, arg);
  }
  void clear() const {
    callback_.reset();
    event_loop_.reset();
  }

 private:
  ModuleRef module_;
  // Cleared only by the collector, once nothing else shares the uploader.
  mutable GilSafeRef callback_;
  mutable GilSafeRef event_loop_;
};

struct PyMediaUploader {
  std::shared_ptr<PythonMediaUploader> uploader;

  int traverse(visitproc visit, void* arg) const { return visit_sole_owned(uploader, visit, arg); }
  void clear() {
    if (uploader && uploader.use_count() == 1) uploader->clear();
  }
};
using BoxedMediaUploader = Boxed<PyMediaUploader>;

constexpr auto kMediaUploader = signature("MediaUploader", arg<Ref>("callback"), arg<Ref>("event_loop"));

Ref media_uploader_new(Call call, Ref callback, Ref event_loop) {
  auto uploader = std::make_shared<PythonMediaUploader>(ModuleRef(call.state), GilSafeRef(std::move(callback)),
                                                        GilSafeRef(std::move(event_loop)));
  return BoxedMediaUploader::create(reinterpret_cast<PyTypeObject*>(call.self), PyMediaUploader{std::move(uploader)});
}

}  // namespace

std::expected<model::ContentPart, std::string> upload_result_to_content_part(base::Json result) {
  if (auto part = base::from_json<model::ContentPart>(result)) return std::move(*part);
  if (!result.is_object()) return std::unexpected(std::string(kNotAMapping));
  auto data_url = take_string(result, "data_url");
  auto uri = take_string(result, "uri");
  auto url = take_string(result, "url");
  auto media_type = take_string(result, "media_type");
  if (data_url) return model::ContentPart(model::DataUrl{.data_url = std::move(*data_url),
                                                             .media_type = media_type.value_or("")});
  if (uri) {
    auto resource_type = take_string(result, "resource_type");
    auto type = take_string(result, "type");
    base::JsonObject metadata;
    if (auto found = result.find("metadata"); found != result.end()) {
      if (!found->is_object()) return std::unexpected(std::string(kMetadataNotMapping));
      metadata = found->get<base::JsonObject>();
    }
    return model::ContentPart(model::ResourceRef{
        .uri = std::move(*uri),
        .media_type = media_type.value_or(""),
        .resource_type = resource_type ? std::move(*resource_type) : type.value_or(std::string(kDefaultResourceType)),
        .metadata = std::move(metadata)});
  }
  if (url) {
    if (!media_type || media_type->empty() || media_type->starts_with("image/")) {
      return model::ContentPart(model::ImageUrl{.url = std::move(*url)});
    }
    return model::ContentPart(model::FileUrl{.url = std::move(*url), .media_type = std::move(*media_type)});
  }
  return std::unexpected(std::string(kNoUploadForm));
}

bool extract_media_uploader(ModuleState& state, PyObject* value, filters::MediaUploaderPtr& out) {
  out.reset();
  if (!value || value == Py_None) return true;
  Ref native = native_instance(value, state.type(ClassSlot::media_uploader), kNotAnUploader);
  if (!native) return false;
  out = BoxedMediaUploader::of(native.get()).uploader;
  return true;
}

Ref create_media_uploader_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "MediaUploader"), "Python-visible media uploader wrapper.")
      .holds<PyMediaUploader>()
      .constructor<kMediaUploader, media_uploader_new>()
      .build(module, ClassSlot::media_uploader);
}

}  // namespace quorvantis::python

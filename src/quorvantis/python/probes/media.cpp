// Probe of the media uploader: one upload through a `MediaUploader`, as the media-upload filter
// makes it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/python/media/media_uploader.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"
#include "quorvantis/python/probes/operation_testing.hpp"

namespace quorvantis::python::testing {

namespace {

namespace asio = boost::asio;

asio::awaitable<std::expected<base::Json, std::string>> upload_as_json(filters::MediaUploaderPtr uploader,
                                                                       filters::MediaUploadRequest request) {
  auto part = co_await uploader->upload(std::move(request));
  if (!part) co_return base::forward_error(std::move(part));
  co_return base::to_json(*part);
}

constexpr auto kUploadMedia =
    signature("upload_media", arg<Ref>("uploader"), arg<Ref>("data"), arg<std::string>("media_type"),
              arg<Ref>("preflight"), arg<std::optional<std::uint64_t>>("abandon_after_ms", none));

Ref upload_media(Call call, Ref uploader_object, Ref data, std::string media_type, Ref preflight_object,
                 std::optional<std::uint64_t> abandon_after_ms) {
  filters::MediaUploaderPtr uploader;
  if (!extract_media_uploader(call.state, uploader_object.get(), uploader)) return nullptr;
  if (!uploader) return raise(PyExc_ValueError, "an uploader is required");
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.get(), &bytes, &size) < 0) return nullptr;
  auto preflight_json = conversion::py_to_json(call.state, preflight_object.get());
  if (!preflight_json) return nullptr;
  auto preflight = conversion::decode_record<model::MediaPreflight>(*preflight_json, "media preflight");
  if (!preflight) return nullptr;
  filters::MediaUploadRequest request{.preflight = std::move(*preflight),
                                      .data = std::vector<std::uint8_t>(bytes, bytes + size),
                                      .media_type = std::move(media_type)};
  auto operation = upload_as_json(uploader, std::move(request));
  return Ref::steal(bridge::spawn_py_future(
      call.state,
      run_probe_operation(std::move(uploader), std::move(operation), abandon_after_ms,
                          [](const std::string& message) { return base::Json(message); }),
      [](base::Json&& answer) { return conversion::json_to_py(answer); }));
}

}  // namespace

std::vector<FunctionDef> media_functions() {
  return {
      function<kUploadMedia, upload_media>(
          "Run one upload through a MediaUploader; resolves to {'ok': content part} or {'error': message}, or "
          "'abandoned' when dropped after abandon_after_ms."),
  };
}

}  // namespace quorvantis::python::testing

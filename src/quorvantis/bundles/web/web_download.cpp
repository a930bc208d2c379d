#include "quorvantis/bundles/web/web_download.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/uuid.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/bundles/web/web_fetch.hpp"
#include "quorvantis/bundles/web/web_http.hpp"
#include "quorvantis/bundles/web/web_media_class.hpp"
#include "quorvantis/bundles/web/web_results.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kDownloadTool = "download";
constexpr std::string_view kDownloadDescription = "Download files from URLs and save to the active environment.";

tools::ToolError binary_download_refusal(std::string_view url) {
  return tool_feedback(kDownloadTool,
                       fmt::format("binary download is not supported by the current text-only EnvironmentProvider for "
                                   "{}. Use fetch for inline media when possible, configure a binary resource "
                                   "EnvironmentProvider extension, or use a different tool/provider that can write "
                                   "binary files.",
                                   url));
}

// A C0 or C1 control character other than tab, line feed and carriage return among the first
// `kBinarySniffChars` characters of valid UTF-8 text.
bool download_has_control_prefix(std::string_view text) {
  std::size_t position = 0;
  for (std::size_t chars = 0; chars < kBinarySniffChars && position < text.size(); ++chars) {
    const auto byte = static_cast<unsigned char>(text[position]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return true;
    if (byte == 0x7F) return true;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (byte == 0xC2 && position + 1 < text.size() && static_cast<unsigned char>(text[position + 1]) <= 0x9F) {
      return true;
    }
    position += std::max<std::size_t>(base::utf8_sequence_length(text, position), 1);
  }
  return false;
}

// Extensions by which a desktop starts the file as a program or script when it is opened. Source
// texts of languages that need a chosen interpreter (js, sh, py, ps1) are not among them.
constexpr std::string_view kExecutableExtensions[] = {"app", "bat", "cmd", "com", "command", "cpl", "exe",
                                                      "hta", "jar", "jse", "lnk", "msi", "msp", "pif",
                                                      "reg", "scr", "vbe", "vbs", "wsf", "wsh"};

bool marks_executable(std::string_view extension) {
  return std::ranges::find(kExecutableExtensions, extension) != std::end(kExecutableExtensions);
}

}  // namespace

std::expected<std::string, tools::ToolError> safe_download_path(std::string_view save_dir, std::string_view file_name) {
  std::string directory(save_dir);
  std::ranges::replace(directory, '\\', '/');
  const std::size_t first = directory.find_first_not_of('/');
  if (first == std::string::npos) return std::string(file_name);
  directory = directory.substr(first, directory.find_last_not_of('/') - first + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = directory.find('/', start);
    const std::string_view segment = std::string_view(directory).substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return std::unexpected(tool_feedback(kDownloadTool, "invalid save_dir. Use a simple relative directory path "
                                                          "without '.', '..', empty path segments, or absolute path "
                                                          "separators."));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fmt::format("{}/{}", directory, file_name);
}

boost::asio::awaitable<std::expected<base::Json, tools::ToolError>> download_one(
    std::string url, std::string_view save_dir, const std::shared_ptr<environment::EnvironmentProvider>& provider,
    const tools::ToolContext& tool_context) {
  auto resource = co_await fetch_http_resource(kDownloadTool, url, kDownloadMaxBytes, tool_context, HttpMethod::get);
  if (!resource) co_return base::forward_error(std::move(resource));
  if (resource->status < 200 || resource->status > 399) {
    co_return std::unexpected(tool_feedback(
        kDownloadTool, fmt::format("HTTP {} returned for {}. Verify the URL, authentication, and whether the resource "
                                   "exists before retrying.",
                                   resource->status, resource->final_url)));
  }
  std::string text = resource->body ? std::move(*resource->body) : std::string();
  if (!base::utf8_valid(text)) co_return std::unexpected(binary_download_refusal(url));
  if (resource->content_type && !is_text_like(resource->content_type) && download_has_control_prefix(text)) {
    co_return std::unexpected(binary_download_refusal(url));
  }
  // Every body saved is text, so the URL's extension must not make it a program: such a name falls
  // back to the content type's extension.
  std::string extension;
  if (auto from_url = filename_extension(url); from_url && !marks_executable(*from_url)) {
    extension = std::move(*from_url);
  } else {
    extension = extension_for_content_type(resource->content_type).value_or("txt");
  }
  auto path = safe_download_path(save_dir, fmt::format("download-{}.{}", base::uuid_v4(), extension));
  if (!path) co_return base::forward_error(std::move(path));
  const std::uint64_t byte_size = text.size();
  auto written = co_await provider->write_text(*path, std::move(text));
  if (!written) co_return std::unexpected(tool_environment_error(kDownloadTool, written.error()));
  co_return base::Json{{"success", true},
                       {"url", url},
                       {"final_url", resource->final_url},
                       {"path", *path},
                       {"content_type", resource->content_type ? base::Json(*resource->content_type) : base::Json()},
                       {"byte_size", byte_size},
                       {"text", true}};
}

boost::asio::awaitable<tools::ToolOutcome> download(tools::ToolContext tool_context, DownloadArgs args) {
  auto provider = required_environment_provider(tool_context, kDownloadTool);
  if (!provider) co_return base::forward_error(std::move(provider));
  // One URL at a time, in order: a failure ends the call, files already written stay.
  base::Json downloads = base::Json::array();
  bool success = true;
  for (auto& url : args.urls) {
    auto entry = co_await download_one(std::move(url), args.save_dir, *provider, tool_context);
    if (!entry) co_return base::forward_error(std::move(entry));
    success = success && (*entry)["success"] == true;
    downloads.push_back(std::move(*entry));
  }
  co_return tools::ToolResult(
      base::Json{{"success", success}, {"save_dir", args.save_dir}, {"downloads", std::move(downloads)}});
}

tools::ToolPtr download_tool() {
  return static_tool_with_metadata<DownloadArgs>(std::string(kDownloadTool), std::string(kDownloadDescription),
                                                 tool_metadata(kHostIoBundle, false, false), download);
}

}  // namespace quorvantis::bundles

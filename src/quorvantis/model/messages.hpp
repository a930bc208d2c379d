#pragma once
// The conversation with a model: a list of requests sent and responses received, the unit of
// history that runs append to, filters rewrite, adapters translate and stores persist.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/shared_list.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/model/response_parts.hpp"
#include "quorvantis/usage/usage.hpp"

namespace quorvantis::model {

// The lifetime of a prompt-cache point, written "5m" and "1h".
enum class CachePointTtl { five_minutes, one_hour };
BOOST_DESCRIBE_ENUM(CachePointTtl, five_minutes, one_hour)

}  // namespace quorvantis::model

namespace quorvantis::base {

template <>
struct EnumJson<model::CachePointTtl> {
  static constexpr std::array<std::string_view, 2> names{"5m", "1h"};
};

}  // namespace quorvantis::base

namespace quorvantis::model {

struct CachePoint {
  static constexpr std::string_view kKind = "cache_point";
  std::optional<CachePointTtl> ttl{};
  bool operator==(const CachePoint&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("ttl", &CachePoint::ttl)); }
};

struct TextContent {
  static constexpr std::string_view kKind = "text";
  std::string text{};
  bool operator==(const TextContent&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("text", &TextContent::text)); }
};

struct ImageUrl {
  static constexpr std::string_view kKind = "image_url";
  std::string url{};
  bool operator==(const ImageUrl&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("url", &ImageUrl::url)); }
};

struct FileUrl {
  static constexpr std::string_view kKind = "file_url";
  std::string url{};
  std::string media_type{};
  bool operator==(const FileUrl&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("url", &FileUrl::url), field("media_type", &FileUrl::media_type));
  }
};

struct BinaryContent {
  static constexpr std::string_view kKind = "binary";
  std::vector<std::uint8_t> data{};
  std::string media_type{};
  bool operator==(const BinaryContent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("data", &BinaryContent::data),
                           field("media_type", &BinaryContent::media_type));
  }
};

struct ResourceRef {
  static constexpr std::string_view kKind = "resource_ref";
  std::string uri{};
  std::string media_type{};
  std::string resource_type{};
  base::JsonObject metadata{};
  bool operator==(const ResourceRef&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("uri", &ResourceRef::uri), field("media_type", &ResourceRef::media_type),
                           field("resource_type", &ResourceRef::resource_type),
                           field("metadata", &ResourceRef::metadata).defaulted().skip_if_empty());
  }
};

struct DataUrl {
  static constexpr std::string_view kKind = "data_url";
  std::string data_url{};
  std::string media_type{};
  bool operator==(const DataUrl&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("data_url", &DataUrl::data_url),
                           field("media_type", &DataUrl::media_type));
  }
};

// One piece of user content.
using ContentPart =
    std::variant<CachePoint, TextContent, ImageUrl, FileUrl, BinaryContent, ResourceRef, DataUrl>;

struct SystemPromptPart {
  static constexpr std::string_view kKind = "system_prompt";
  std::string text{};
  base::JsonObject metadata{};
  bool operator==(const SystemPromptPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("text", &SystemPromptPart::text),
                           field("metadata", &SystemPromptPart::metadata).defaulted().skip_if_empty());
  }
};

struct UserPromptPart {
  static constexpr std::string_view kKind = "user_prompt";
  std::vector<ContentPart> content{};
  std::optional<std::string> name{};
  base::JsonObject metadata{};
  bool operator==(const UserPromptPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("content", &UserPromptPart::content),
                           field("name", &UserPromptPart::name),
                           field("metadata", &UserPromptPart::metadata).defaulted().skip_if_empty());
  }
};

// Feedback asking the model to try again, about a tool call or the output as a whole.
struct RetryPromptPart {
  static constexpr std::string_view kKind = "retry_prompt";
  std::string text{};
  std::optional<std::string> tool_call_id{};
  base::JsonObject metadata{};
  bool operator==(const RetryPromptPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("text", &RetryPromptPart::text),
                           field("tool_call_id", &RetryPromptPart::tool_call_id),
                           field("metadata", &RetryPromptPart::metadata).defaulted().skip_if_empty());
  }
};

struct InstructionPart {
  static constexpr std::string_view kKind = "instruction";
  std::string text{};
  base::JsonObject metadata{};
  bool operator==(const InstructionPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("text", &InstructionPart::text),
                           field("metadata", &InstructionPart::metadata).defaulted().skip_if_empty());
  }
};

using ModelRequestPart =
    std::variant<SystemPromptPart, UserPromptPart, ToolReturnPart, RetryPromptPart, InstructionPart>;

// One message sent to a model.
struct ModelRequest {
  static constexpr std::string_view kKind = "request";
  // Shared between copies of the message: copying a history copies no part.
  base::SharedList<ModelRequestPart> parts{};
  std::optional<base::Timestamp> timestamp{};
  std::optional<std::string> instructions{};
  std::optional<core::RunId> run_id{};
  std::optional<core::ConversationId> conversation_id{};
  // Shared between copies of the message, like the parts.
  base::SharedJsonObject metadata{};

  bool operator==(const ModelRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using M = ModelRequest;
    return std::make_tuple(field("parts", &M::parts), field("timestamp", &M::timestamp),
                           field("instructions", &M::instructions), field("run_id", &M::run_id),
                           field("conversation_id", &M::conversation_id),
                           field("metadata", &M::metadata).defaulted().skip_if_empty());
  }
};

// One reply of a model.
struct ModelResponse {
  static constexpr std::string_view kKind = "response";
  // Shared between copies of the message: copying a history copies no part.
  base::SharedList<ModelResponsePart> parts{};
  usage::Usage usage{};
  std::optional<std::string> model_name{};
  std::optional<ProviderInfo> provider{};
  std::optional<FinishReason> finish_reason{};
  std::optional<base::Timestamp> timestamp{};
  std::optional<core::RunId> run_id{};
  std::optional<core::ConversationId> conversation_id{};
  // Shared between copies of the message, like the parts.
  base::SharedJsonObject metadata{};

  // A response of one text part and nothing else set.
  static ModelResponse text(std::string text);
  // The texts of the text and provider-text parts, joined without separator.
  std::string text_output() const;
  // Copies of the calls of the tool-call and provider-tool-call parts, in part order.
  std::vector<ToolCallPart> tool_calls() const;

  bool operator==(const ModelResponse&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using M = ModelResponse;
    return std::make_tuple(field("parts", &M::parts), field("usage", &M::usage).defaulted(),
                           field("model_name", &M::model_name), field("provider", &M::provider),
                           field("finish_reason", &M::finish_reason), field("timestamp", &M::timestamp),
                           field("run_id", &M::run_id), field("conversation_id", &M::conversation_id),
                           field("metadata", &M::metadata).defaulted().skip_if_empty());
  }
};

// An entry of a conversation history.
using ModelMessage = std::variant<ModelRequest, ModelResponse>;

using MessageList = std::vector<ModelMessage>;
using SharedMessages = std::shared_ptr<const MessageList>;
// A history held by value whose copies share the messages until one of them changes.
using MessageHistory = base::SharedList<ModelMessage>;

}  // namespace quorvantis::model

QUORVANTIS_DECLARE_RECORD(quorvantis::model::CachePoint);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::TextContent);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ImageUrl);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::FileUrl);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::BinaryContent);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ResourceRef);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::DataUrl);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ContentPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::SystemPromptPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::UserPromptPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::RetryPromptPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::InstructionPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ModelRequestPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ModelRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ModelResponse);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ModelMessage);

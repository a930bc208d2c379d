#include "quorvantis/filters/outside_turns.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/filters/compact_messages.hpp"
#include "quorvantis/filters/message.hpp"
#include "quorvantis/filters/text_cut.hpp"

namespace quorvantis::filters::context_injection {

std::string escape_xml_quoted(std::string_view text) {
  const auto escaped = escape_xml_text(text);
  std::string out;
  out.reserve(escaped.size());
  for (const char c : escaped) {
    if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

model::ModelRequestPart bus_message_part(std::string_view source, std::string_view text) {
  return user_text_part(fmt::format(kBusMessageText, escape_xml_quoted(source), text), kBusMessageSource);
}

std::string value_model_response_text(const base::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return base::dump_json(value);
}

std::string truncate_head_tail(std::string_view text, std::size_t limit) {
  const auto head = std::min(limit / 2, kHeadTailMaxChars);
  const auto tail = std::min(limit - head, kHeadTailMaxChars);
  auto cut = cut_head_tail(text, limit, head, tail);
  if (!cut) return std::string(text);
  return fmt::format(compact::messages::kHeadTailNote, cut->head, cut->omitted, cut->tail);
}

std::string format_stream(std::string_view name, std::string_view text) {
  // The size is judged in bytes, the cut made in characters.
  if (text.size() <= kStreamMaxBytes) return fmt::format(kStreamText, name, escape_xml_text(text));
  return fmt::format(kShortenedStreamText, name, escape_xml_text(base::utf8_prefix_scalars(text, kStreamMaxBytes)));
}

std::string background_status_line(const environment::ShellProcessSnapshot& snapshot) {
  return fmt::format(kStatusLineText, escape_xml_quoted(snapshot.process_id), base::enum_name(snapshot.status),
                     escape_xml_quoted(snapshot.command));
}

std::string format_completed_background_result(const environment::ShellProcessSnapshot& snapshot) {
  const std::string exit_code = snapshot.return_code ? std::to_string(*snapshot.return_code) : std::string();
  std::string result = fmt::format(kResultOpeningText, escape_xml_quoted(snapshot.process_id),
                                   escape_xml_quoted(snapshot.command), exit_code);
  if (!snapshot.stdout.empty()) result += '\n' + format_stream("stdout", snapshot.stdout);
  if (!snapshot.stderr.empty()) result += '\n' + format_stream("stderr", snapshot.stderr);
  result += '\n';
  result += kResultClosingText;
  return result;
}

namespace {

bool outside_turn_ends_with_request(const Messages& messages) {
  return !messages.empty() && std::holds_alternative<model::ModelRequest>(messages.back());
}

const base::Json* outside_turn_metadata_array(const base::JsonObject& metadata, std::string_view key) {
  auto found = metadata.find(std::string(key));
  return found != metadata.end() && found->second.is_array() ? &found->second : nullptr;
}

bool is_steering_message(const context::BusMessage& message) {
  auto topic = message.metadata.find(std::string(kBusTopicKey));
  return topic != message.metadata.end() && topic->second.is_string() &&
         topic->second.get_ref<const std::string&>() == kSteeringTopic;
}

base::Json bus_message_event_entry(const context::BusMessage& message) {
  return base::Json{{"id", message.id},
                    {"source", message.source},
                    {"target", message.target ? base::Json(*message.target) : base::Json(nullptr)},
                    {"content", message.content},
                    {"rendered_content", message.render_text()},
                    {"content_text", message.content_text()}};
}

std::vector<std::string> reported_process_ids(const context::StateStore& state) {
  std::vector<std::string> ids;
  const auto* stored = state.get(kBackgroundShellInjectedIdsKey);
  if (!stored || !stored->is_array()) return ids;
  for (const auto& id : *stored) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// The shell updates of the current listing: finished processes not yet reported (each reported
// once, with its event) and the status block of the running ones. Records the reported ids.
void add_listed_processes(const std::vector<environment::ShellProcessSnapshot>& snapshots,
                          context::AgentContext& context, std::vector<std::string>& updates) {
  auto reported = reported_process_ids(context.state);
  std::vector<std::string> status_lines;
  for (const auto& snapshot : snapshots) {
    if (snapshot.status == environment::ShellProcessStatus::running) {
      status_lines.push_back(background_status_line(snapshot));
      continue;
    }
    if (std::find(reported.begin(), reported.end(), snapshot.process_id) != reported.end()) continue;
    updates.push_back(format_completed_background_result(snapshot));
    const base::Json exit_code = snapshot.return_code ? base::Json(*snapshot.return_code) : base::Json(nullptr);
    context.publish_event(core::AgentEvent(
        std::string(kBackgroundShellCompleteEvent),
        base::Json{{"process_id", snapshot.process_id}, {"command", snapshot.command}, {"exit_code", exit_code}}));
    reported.push_back(snapshot.process_id);
  }
  if (!status_lines.empty()) updates.push_back(fmt::format(kStatusBlockText, fmt::join(status_lines, "\n")));
  context.state.set(std::string(kBackgroundShellInjectedIdsKey), base::Json(reported));
}

// The character count of `text` when it exceeds `limit`; a text within the limit in bytes is within
// it in characters too.
std::optional<std::size_t> cold_start_chars_over_limit(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::nullopt;
  const auto count = base::utf8_scalar_count(text);
  if (count <= limit) return std::nullopt;
  return count;
}

// Shortens one tool return of an earlier turn; false when it is within the limit.
bool shorten_cold_tool_return(model::ToolReturnPart& part, std::size_t limit) {
  const auto text = value_model_response_text(part.content);
  const auto count = cold_start_chars_over_limit(text, limit);
  if (!count) return false;
  part.content = truncate_head_tail(text, limit);
  if (part.user_content) {
    const auto user_text = value_model_response_text(*part.user_content);
    if (cold_start_chars_over_limit(user_text, limit)) part.user_content = truncate_head_tail(user_text, limit);
  }
  part.metadata.insert_or_assign(std::string(kTruncatedKey), true);
  part.metadata.insert_or_assign(std::string(kOriginalCharsKey), *count);
  return true;
}

}  // namespace

Messages bus_message_filter(const context::AgentRunState& run, context::AgentContext& context, Messages messages) {
  if (!outside_turn_ends_with_request(messages)) return messages;
  Parts parts;
  if (const auto* listed = outside_turn_metadata_array(run.metadata, kBusMessagesKey)) {
    for (const auto& element : *listed) {
      parts.push_back(bus_message_part(kMetadataBusSource, base::dump_json(element)));
    }
  }
  const auto taken = context.message_bus.consume_matching(
      context.agent_id.str(), [](const context::BusMessage& message) { return !is_steering_message(message); });
  if (!taken.empty()) {
    auto entries = base::Json::array();
    for (const auto& message : taken) {
      entries.push_back(bus_message_event_entry(message));
      parts.push_back(bus_message_part(message.source, message.render_text()));
    }
    context.publish_event(core::AgentEvent(std::string(kMessageReceivedEvent), base::Json{{"messages", entries}}));
  }
  auto& last = std::get<model::ModelRequest>(messages.back()).parts.mutate();
  last.insert(last.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  return messages;
}

boost::asio::awaitable<Messages> background_shell_filter(Messages messages, const context::AgentRunState& run,
                                                         context::AgentContext& context) {
  if (!outside_turn_ends_with_request(messages)) co_return messages;
  std::vector<std::string> updates;
  if (const auto* listed = outside_turn_metadata_array(run.metadata, kBackgroundShellKey)) {
    for (const auto& element : *listed) updates.push_back(fmt::format(kShellUpdateText, base::dump_json(element)));
  }
  const auto handle = context.dependencies.get<bundles::ProcessShellHandle>();
  if (handle && handle->provider) {
    // A failed listing leaves out this request's results and status, and the reported ids as they
    // are.
    auto snapshots = co_await handle->provider->list_processes();
    if (snapshots) add_listed_processes(*snapshots, context, updates);
  }
  if (!updates.empty()) {
    std::get<model::ModelRequest>(messages.back())
        .parts.push_back(user_text_part(fmt::format("{}", fmt::join(updates, "\n\n")), kBackgroundShellSource));
  }
  co_return messages;
}

Messages cold_start_filter(const context::AgentRunState& run, const context::AgentContext& context,
                           Messages messages) {
  const auto trim_seconds = context.model_config.cold_start_trim_seconds;
  if (trim_seconds == 0) return messages;
  auto newest = std::find_if(messages.rbegin(), messages.rend(), [](const model::ModelMessage& message) {
    return std::holds_alternative<model::ModelResponse>(message);
  });
  if (newest == messages.rend()) return messages;
  const auto& timestamp = std::get<model::ModelResponse>(*newest).timestamp;
  if (!timestamp) return messages;
  const auto elapsed = context.clock()->now() - *timestamp;
  if (elapsed.count() < 0) return messages;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (static_cast<std::uint64_t>(seconds) < trim_seconds) return messages;

  const std::size_t limit = message::metadata_count(run.metadata, kColdStartLimitKey)
                                .value_or(context.tool_config.cold_start_tool_return_limit);
  // Everything from the newest response on is the current turn and stays whole.
  const auto current_turn = static_cast<std::size_t>(std::distance(newest, messages.rend())) - 1;
  std::size_t shortened = 0;
  for (std::size_t i = 0; i < current_turn; ++i) {
    auto* request = std::get_if<model::ModelRequest>(&messages[i]);
    if (!request) continue;
    for (auto& part : request->parts.mutate()) {
      auto* tool_return = std::get_if<model::ToolReturnPart>(&part);
      if (tool_return && shorten_cold_tool_return(*tool_return, limit)) ++shortened;
    }
  }
  if (shortened != 0) message::request_metadata_mut(messages)[std::string(kColdStartTruncatedKey)] = shortened;
  return messages;
}

}  // namespace quorvantis::filters::context_injection

#pragma once
// What happened outside the model's turns, told to it once: messages waiting on the bus, and
// background processes that finished (the running ones are listed on every request). After a long
// pause, old tool results are shortened so they stop costing tokens. None of these filters fails;
// ill-typed metadata reads as absent.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/environment/types.hpp"
#include "quorvantis/filters/context_injection.hpp"

namespace quorvantis::filters::context_injection {

// Run-state metadata read here; never removed, so the values are delivered before every request.
inline constexpr std::string_view kBusMessagesKey = "quorvantis_bus_messages";
inline constexpr std::string_view kBackgroundShellKey = "quorvantis_background_shell";
inline constexpr std::string_view kColdStartLimitKey = "quorvantis_cold_start_tool_return_limit";

inline constexpr std::string_view kBusMessageSource = "bus_message";
inline constexpr std::string_view kBackgroundShellSource = "background_shell";
// The source of the bus blocks taken from the run metadata.
inline constexpr std::string_view kMetadataBusSource = "metadata";
// Bus messages on this topic reach the model through the run loop instead.
inline constexpr std::string_view kBusTopicKey = "quorvantis.topic";
inline constexpr std::string_view kSteeringTopic = "steering";

// State-store key: the process ids whose results were reported.
inline constexpr std::string_view kBackgroundShellInjectedIdsKey = "quorvantis_background_shell_injected_ids";

// Tool-return metadata of a shortened result, and the request's count of them.
inline constexpr std::string_view kTruncatedKey = "quorvantis_truncated";
inline constexpr std::string_view kOriginalCharsKey = "quorvantis_original_chars";
inline constexpr std::string_view kColdStartTruncatedKey = "quorvantis_cold_start_truncated_tool_returns";

inline constexpr std::string_view kMessageReceivedEvent = "message_received";
inline constexpr std::string_view kBackgroundShellCompleteEvent = "background_shell_complete";

inline constexpr std::string_view kBusMessageText = "<bus-message source=\"{}\">\n{}\n</bus-message>";
inline constexpr std::string_view kShellUpdateText = "<background-shell-update>{}</background-shell-update>";
inline constexpr std::string_view kStatusBlockText = "<background-status>\n{}\n</background-status>";
inline constexpr std::string_view kStatusLineText = "<process id=\"{}\" status=\"{}\" command=\"{}\" />";
inline constexpr std::string_view kResultOpeningText =
    "<background-result process-id=\"{}\" command=\"{}\" exit-code=\"{}\">";
inline constexpr std::string_view kResultClosingText = "</background-result>";
inline constexpr std::string_view kStreamText = "  <{0}>{1}</{0}>";
inline constexpr std::string_view kShortenedStreamText = "  <{0} truncated=\"true\">\n{1}\n...(truncated)\n  </{0}>";

// A stream longer than this many bytes keeps this many characters.
inline constexpr std::size_t kStreamMaxBytes = 20000;
// Each end of a shortened text keeps at most this many characters.
inline constexpr std::size_t kHeadTailMaxChars = 200;

// `escape_xml_text`, then `"` as "&quot;": the attribute escaping of these blocks.
std::string escape_xml_quoted(std::string_view text);

// The bus-message block of `text` from `source`.
model::ModelRequestPart bus_message_part(std::string_view source, std::string_view text);
// A JSON string's text; any other value as compact JSON.
std::string value_model_response_text(const base::Json& value);
// Unchanged within `limit` characters; otherwise at most 200 characters of each end around the
// count of those left out.
std::string truncate_head_tail(std::string_view text, std::size_t limit);
// One output stream of a finished process; longer than 20,000 bytes, its first 20,000 characters.
std::string format_stream(std::string_view name, std::string_view text);
std::string background_status_line(const environment::ShellProcessSnapshot& snapshot);
std::string format_completed_background_result(const environment::ShellProcessSnapshot& snapshot);

// Appends the run metadata's bus blocks and the messages taken for this agent (steering excluded)
// to the last request, and publishes the taken ones.
Messages bus_message_filter(const context::AgentRunState& run, context::AgentContext& context, Messages messages);

// Appends the run metadata's shell updates, the results of processes finished since they were last
// reported and the status of the running ones to the last request. Awaits the process listing.
boost::asio::awaitable<Messages> background_shell_filter(Messages messages, const context::AgentRunState& run,
                                                         context::AgentContext& context);

// Once the newest response is older than the context's trim interval, shortens the tool returns of
// the requests before it.
Messages cold_start_filter(const context::AgentRunState& run, const context::AgentContext& context,
                           Messages messages);

}  // namespace quorvantis::filters::context_injection

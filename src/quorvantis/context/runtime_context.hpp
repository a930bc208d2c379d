#pragma once
// The <runtime-context> block that tells the model where it stands (identity, time, context
// window, token usage, known agents, open tasks, note keys), followed by a reminder to manage the
// context when its window is filling up.

#include <cstdint>
#include <string>


namespace quorvantis::context {

class AgentContext;

// The block for the context; `detailed` adds task subjects as children, active forms and the note
// keys. The current time is read from the context's clock.
std::string render_runtime_context(const AgentContext& context, bool detailed);

// Decimal digits grouped by three with ",": 12345678 gives "12,345,678".
std::string format_u64_with_commas(std::uint64_t value);

}  // namespace quorvantis::context

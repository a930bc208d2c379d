#include "quorvantis/providers/openai_responses/replay_items.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/providers/content.hpp"
#include "quorvantis/providers/json_access.hpp"

namespace quorvantis::providers::openai_responses {

namespace {

constexpr std::string_view kOpenAi = "openai";

// Native items the provider accepts back in the input.
constexpr std::array<std::string_view, 9> kReplayableNativeTypes = {
    "mcp_call",           "mcp_list_tools",        "mcp_approval_request",  "web_search_call", "file_search_call",
    "tool_search_call",   "image_generation_call", "code_interpreter_call", "compaction",
};

bool is_openai_item(const model::ProviderPartInfo& provider) { return provider.provider_name == kOpenAi; }

std::string index_key(std::string_view type, std::string_view id) {
  std::string key;
  key.reserve(type.size() + 1 + id.size());
  key.append(type).push_back('\0');
  key.append(id);
  return key;
}

base::Json assistant_text(std::string text) {
  return json_object_of("role", "assistant", "content",
                        json_array_of(json_object_of("type", "output_text", "text", std::move(text))));
}

}  // namespace

OpenAiReplayOptions OpenAiReplayOptions::from_settings(const std::optional<model::ModelSettings>& settings) {
  OpenAiReplayOptions options;
  const bool thinking = settings && settings->thinking.has_value();
  const model::ProviderReplaySettings* replay =
      settings && settings->provider_replay ? &*settings->provider_replay : nullptr;
  if (replay != nullptr) {
    options.previous_response_id = replay->previous_response_id;
    options.conversation_id = replay->conversation_id;
    options.send_item_ids = replay->send_item_ids.value_or(true);
  }
  options.include_encrypted_reasoning =
      replay != nullptr && replay->include_encrypted_reasoning ? *replay->include_encrypted_reasoning
                                                               : options.send_item_ids && thinking;
  return options;
}

void ReplayItemList::push(base::Json item) {
  if (form_ == Form::json) {
    entries_.emplace_back(std::move(item));
    return;
  }
  // Written at once: the item changes no more, and its value goes while it is still fresh.
  base::Writer writer;
  writer.value(item);
  entries_.emplace_back(TextItem{keep_text(writer.text())});
}

ReplayItemList::Entry* ReplayItemList::find_openai_item_mut(std::string_view type, std::string_view id) {
  const auto it = merged_.find(ItemKey{type, id});
  return it == merged_.end() ? nullptr : &entries_[it->second];
}

void ReplayItemList::push_assistant_text(const std::string& text) {
  if (!text.empty()) push(assistant_text(text));
}

void ReplayItemList::push_tagged_thinking(const std::string& text) {
  if (!text.empty()) push(assistant_text(content::think_tagged(text)));
}

void ReplayItemList::push_function_call(const model::ToolCallPart& call, const model::ProviderPartInfo* provider,
                                        const OpenAiReplayOptions& replay) {
  base::Json item = json_object_of("type", "function_call", "call_id", call.id, "name", call.name, "arguments",
                                   call.arguments.wire_json_string());
  if (provider != nullptr && is_openai_item(*provider)) {
    auto& members = item.get_ref<base::JsonObject&>();
    if (replay.send_item_ids && provider->id) members.emplace("id", *provider->id);
    // Only a string: a completed item may carry "namespace": null, which the provider refuses as input.
    if (const auto* ns = json_member(provider->details, "namespace"); ns != nullptr && ns->is_string()) {
      members.emplace("namespace", *ns);
    }
    if (const auto* status = json_member(provider->details, "status")) members.emplace("status", *status);
  }
  push(std::move(item));
}

void ReplayItemList::push_native_replay_payload(const base::Json& payload) {
  const auto* type = json_member(payload, "type");
  if (type == nullptr || !type->is_string()) return;
  const auto* identity = json_member(payload, "id");
  if (identity == nullptr) identity = json_member(payload, "call_id");
  if (identity == nullptr) return;
  const auto& type_name = type->get_ref<const std::string&>();
  if (std::ranges::find(kReplayableNativeTypes, type_name) == kReplayableNativeTypes.end()) return;
  auto [it, inserted] = native_.try_emplace(index_key(type_name, base::dump_json(*identity)), entries_.size());
  if (inserted) push(payload);
}

void ReplayItemList::append_piece(PieceChain& chain, std::string_view text, const base::Json* annotations) {
  const std::size_t at = pieces_.size();
  pieces_.push_back(Piece{text, annotations, kNone});
  if (chain.last == kNone) {
    chain.first = at;
  } else {
    pieces_[chain.last].next = at;
  }
  chain.last = at;
}

void ReplayItemList::push_message_text(const std::string& text, const std::string& id,
                                       const base::JsonObject& details) {
  const auto* annotations = json_member(details, "annotations");
  if (auto* existing = find_openai_item_mut("message", id)) {
    append_piece(std::get<MessageItem>(*existing).content, text, annotations);
    changed(static_cast<std::size_t>(existing - entries_.data()));
    return;
  }
  MessageItem item{id, json_member(details, "phase"), {}, {}};
  append_piece(item.content, text, annotations);
  merged_.emplace(ItemKey{"message", id}, entries_.size());
  entries_.emplace_back(item);
  changed(entries_.size() - 1);
}

void ReplayItemList::push_reasoning(const model::ProviderThinkingPart& part, const std::string& id,
                                    const OpenAiReplayOptions& replay) {
  const base::Json* raw = json_member(part.provider.details, "raw_content");
  if (raw != nullptr && !raw->is_array()) raw = nullptr;
  const bool has_raw = raw != nullptr && std::ranges::any_of(*raw, [](const base::Json& e) { return e.is_string(); });
  const std::string* signature = nullptr;
  if (replay.include_encrypted_reasoning) {
    if (part.signature) {
      signature = &*part.signature;
    } else if (const auto* encrypted = json_member(part.provider.details, "encrypted_content");
               encrypted && encrypted->is_string()) {
      signature = &encrypted->get_ref<const std::string&>();
    }
  }
  if (signature == nullptr && part.text.empty() && !has_raw) return;
  if (auto* existing = find_openai_item_mut("reasoning", id)) {
    update_reasoning_replay_item(std::get<ReasoningItem>(*existing), part.text, signature, raw);
    changed(static_cast<std::size_t>(existing - entries_.data()));
    return;
  }
  ReasoningItem item{id, nullptr, {}, {}, {}};
  update_reasoning_replay_item(item, part.text, signature, raw);
  merged_.emplace(ItemKey{"reasoning", id}, entries_.size());
  entries_.emplace_back(item);
  changed(entries_.size() - 1);
}

void ReplayItemList::update_reasoning_replay_item(ReasoningItem& item, const std::string& text,
                                                  const std::string* signature, const base::Json* raw_content) {
  if (signature != nullptr) item.encrypted_content = signature;
  if (!text.empty()) append_piece(item.summary, text, nullptr);
  if (raw_content == nullptr) return;
  for (const auto& element : *raw_content) {
    if (element.is_string()) append_piece(item.content, element.get_ref<const std::string&>(), nullptr);
  }
}

void ReplayItemList::write_merged(base::Writer& writer, const Entry& entry) const {
  // Keys in byte order, as a value's objects hold them, so that both forms give the same text.
  const auto texts = [&](const PieceChain& chain, std::string_view type, bool annotated) {
    writer.begin_array();
    for (std::size_t at = chain.first; at != kNone; at = pieces_[at].next) {
      const Piece& piece = pieces_[at];
      writer.begin_object();
      if (annotated) {
        writer.key("annotations");
        if (piece.annotations != nullptr) {
          writer.value(*piece.annotations);
        } else {
          writer.begin_array();
          writer.end_array();
        }
      }
      writer.key("text");
      writer.value(piece.text);
      writer.key("type");
      writer.value(type);
      writer.end_object();
    }
    writer.end_array();
  };
  writer.begin_object();
  if (const auto* message = std::get_if<MessageItem>(&entry)) {
    writer.key("content");
    texts(message->content, "output_text", true);
    writer.key("id");
    writer.value(message->id);
    if (message->phase != nullptr) {
      writer.key("phase");
      writer.value(*message->phase);
    }
    writer.key("role");
    writer.value("assistant");
    writer.key("status");
    writer.value("completed");
    writer.key("type");
    writer.value("message");
  } else {
    const auto& reasoning = std::get<ReasoningItem>(entry);
    if (reasoning.content.first != kNone) {
      writer.key("content");
      texts(reasoning.content, "reasoning_text", false);
    }
    if (reasoning.encrypted_content != nullptr) {
      writer.key("encrypted_content");
      writer.value(*reasoning.encrypted_content);
    }
    writer.key("id");
    writer.value(reasoning.id);
    writer.key("summary");
    texts(reasoning.summary, "summary_text", false);
    writer.key("type");
    writer.value("reasoning");
  }
  writer.end_object();
}

ReplayItemList::Written* ReplayItemList::written_of(Entry& entry) {
  if (auto* message = std::get_if<MessageItem>(&entry)) return &message->written;
  if (auto* reasoning = std::get_if<ReasoningItem>(&entry)) return &reasoning->written;
  return nullptr;
}

const ReplayItemList::Written* ReplayItemList::written_of(const Entry& entry) {
  return written_of(const_cast<Entry&>(entry));
}

std::string_view ReplayItemList::keep_text(std::string_view text) {
  constexpr std::size_t kChunkBytes = 256 * 1024;
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < text.size()) {
    // Filled to its capacity at most, so a chunk's text never moves.
    chunks_.emplace_back().reserve(std::max(kChunkBytes, text.size()));
  }
  std::string& chunk = chunks_.back();
  const std::size_t at = chunk.size();
  chunk.append(text);
  written_bytes_ += text.size();
  return std::string_view(chunk).substr(at);
}

void ReplayItemList::changed(std::size_t at) {
  if (form_ != Form::text) return;
  auto* written = written_of(entries_[at]);
  written->current = false;
  if (written->queued) return;
  written->queued = true;
  changed_.push_back(at);
}

void ReplayItemList::write_changed_items() {
  for (const std::size_t at : changed_) {
    auto* written = written_of(entries_[at]);
    base::Writer writer;
    write_merged(writer, entries_[at]);
    written->text = TextItem{keep_text(writer.text())};
    written->current = true;
    written->queued = false;
  }
  changed_.clear();
}

std::vector<base::Json> ReplayItemList::take() && {
  std::vector<base::Json> items;
  items.reserve(entries_.size());
  for (auto& entry : entries_) {
    if (auto* value = std::get_if<base::Json>(&entry)) {
      items.push_back(std::move(*value));
    } else if (const auto* text = std::get_if<TextItem>(&entry)) {
      // Only a text-form list holds these, and it is written, not taken; read back all the same.
      auto parsed = base::parse_json_lenient(text->text);
      items.push_back(std::move(parsed).value_or(base::Json()));
    } else {
      base::Json& item = items.emplace_back();
      base::Writer writer(item);
      write_merged(writer, entry);
    }
  }
  return items;
}

void ReplayItemList::write_text(std::string& out) const {
  // Room for the whole list up front: a long body is then not copied as it grows.
  out.reserve(out.size() + written_bytes_ + entries_.size() + 2);
  out += '[';
  bool first = true;
  for (const auto& entry : entries_) {
    if (!first) out += ',';
    first = false;
    const TextItem* text = std::get_if<TextItem>(&entry);
    if (const auto* written = written_of(entry); written != nullptr && written->current) {
      text = &written->text;
    }
    if (text != nullptr) {
      out.append(text->text);
      continue;
    }
    base::Writer writer;
    if (const auto* value = std::get_if<base::Json>(&entry)) {
      writer.value(*value);
    } else {
      write_merged(writer, entry);
    }
    out += writer.text();
  }
  out += ']';
}

void push_response_replay_items(const model::ModelResponse& response, const OpenAiReplayOptions& replay,
                                ReplayItemList& items) {
  for (const auto& part : response.parts) {
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, model::TextPart>) {
            items.push_assistant_text(p.text);
          } else if constexpr (std::is_same_v<P, model::ProviderTextPart>) {
            if (p.text.empty()) return;
            if (p.provider.id && is_openai_item(p.provider) && replay.send_item_ids) {
              items.push_message_text(p.text, *p.provider.id, p.provider.details);
            } else {
              items.push_assistant_text(p.text);
            }
          } else if constexpr (std::is_same_v<P, model::ThinkingPart>) {
            items.push_tagged_thinking(p.text);
          } else if constexpr (std::is_same_v<P, model::ProviderThinkingPart>) {
            if (p.provider.id && is_openai_item(p.provider) && replay.send_item_ids) {
              items.push_reasoning(p, *p.provider.id, replay);
            } else {
              items.push_tagged_thinking(p.text);
            }
          } else if constexpr (std::is_same_v<P, model::ToolCallPart>) {
            items.push_function_call(p, nullptr, replay);
          } else if constexpr (std::is_same_v<P, model::ProviderToolCallPart>) {
            items.push_function_call(p.call, &p.provider, replay);
          } else if constexpr (std::is_same_v<P, model::NativeToolCallPart>) {
            if (replay.send_item_ids) items.push_native_replay_payload(p.payload);
          } else if constexpr (std::is_same_v<P, model::ProviderOpaquePart>) {
            if (replay.send_item_ids && is_openai_item(p.provider) && p.provider.id) {
              items.push_native_replay_payload(p.payload);
            }
          }
        },
        part);
  }
  // The response's merged items are written while its parts are still at hand.
  if (items.as_text()) items.write_changed_items();
}

std::vector<base::Json> response_replay_items(const model::ModelResponse& response,
                                              const std::optional<model::ModelSettings>& settings) {
  ReplayItemList items;
  push_response_replay_items(response, OpenAiReplayOptions::from_settings(settings), items);
  return std::move(items).take();
}

}  // namespace quorvantis::providers::openai_responses

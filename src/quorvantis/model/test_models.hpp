#pragma once
// Two models that answer without any network: a fixed script of replies, and a host function.
// Both record every request they receive, failed ones included.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/model/adapter.hpp"

namespace quorvantis::model {

namespace detail {
class RequestCaptures;
class ResponseScript;
}  // namespace detail

// What a model function learns about a request besides its messages and settings.
struct FunctionModelInfo {
  ModelRequestParameters params;
  ModelRequestContext context;

  std::string to_json_text() const;
};

inline constexpr std::string_view kTestProviderName = "test";
inline constexpr std::string_view kScriptExhausted = "test model script exhausted";

// Replays a fixed script of responses, one per request, whichever operation asks. Copies share
// the script and the captures.
class TestModel final : public ModelAdapter {
 public:
  static constexpr std::string_view kModelName = "test";

  static TestModel with_responses(std::vector<ModelResponse> responses);
  static TestModel with_text(std::string text);

  // The message list of every request so far, oldest first.
  std::vector<std::vector<ModelMessage>> captured_messages() const;
  // The parameters of every request so far, oldest first.
  std::vector<ModelRequestParameters> captured_params() const;

  std::string model_name() const override { return std::string(kModelName); }
  std::optional<std::string> provider_name() const override { return std::string(kTestProviderName); }
  ModelProfile profile() const override;
  std::optional<ModelSettings> default_settings() const override { return std::nullopt; }

  ModelTask<ModelResponse> request(ModelCall call) const override;
  ModelTask<ModelEvents> request_stream(ModelCall call) const override;
  ModelTask<ModelResponseEventStream> request_stream_incremental(ModelCall call) const override;

 private:
  TestModel(std::shared_ptr<detail::ResponseScript> script, std::shared_ptr<detail::RequestCaptures> captures);

  std::shared_ptr<detail::ResponseScript> script_;
  std::shared_ptr<detail::RequestCaptures> captures_;
};

// Asks a host function for each response. The function is called on the requesting task, from
// any thread, possibly concurrently; it is a coroutine so that a host may answer asynchronously
// without holding a worker thread.
class FunctionModel final : public ModelAdapter {
 public:
  static constexpr std::string_view kModelName = "function";

  using Function = std::function<ModelTask<ModelResponse>(std::vector<ModelMessage>, std::optional<ModelSettings>,
                                                          FunctionModelInfo)>;
  using BlockingFunction = std::function<ModelResult<ModelResponse>(
      std::vector<ModelMessage>, std::optional<ModelSettings>, FunctionModelInfo)>;
  // A function that reads the request's history where the request holds it, without a copy.
  using SharingFunction =
      std::function<ModelTask<ModelResponse>(MessageHistory, std::optional<ModelSettings>, FunctionModelInfo)>;

  // The function gets a copy of the history of its own.
  explicit FunctionModel(Function function);
  // A function that answers at once (it must not wait on anything: it runs on a worker thread).
  static FunctionModel from_blocking(BlockingFunction function);
  static FunctionModel sharing_history(SharingFunction function);

  std::vector<std::vector<ModelMessage>> captured_messages() const;
  std::vector<ModelRequestParameters> captured_params() const;

  // The name is the owner's to choose ("function" until then); copies keep the name they had.
  void set_model_name(std::string name) { model_name_ = std::move(name); }
  // The shared function: its owner count tells whether copies or running requests hold it too.
  const std::shared_ptr<const SharingFunction>& function() const { return function_; }

  std::string model_name() const override { return model_name_; }
  std::optional<std::string> provider_name() const override { return std::string(kTestProviderName); }
  ModelProfile profile() const override;
  std::optional<ModelSettings> default_settings() const override { return std::nullopt; }

  ModelTask<ModelResponse> request(ModelCall call) const override;
  ModelTask<ModelEvents> request_stream(ModelCall call) const override;
  ModelTask<ModelResponseEventStream> request_stream_incremental(ModelCall call) const override;

 private:
  explicit FunctionModel(std::shared_ptr<const SharingFunction> function);

  // The function's answer as the events of a stream: one final result.
  ModelTask<ModelEvents> stream_function(MessageHistory messages, std::optional<ModelSettings> settings,
                                         FunctionModelInfo info) const;

  std::shared_ptr<const SharingFunction> function_;
  std::shared_ptr<detail::RequestCaptures> captures_;
  std::string model_name_{kModelName};
};

}  // namespace quorvantis::model

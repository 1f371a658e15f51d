#pragma once
// The agent: one user question as a loop of streamed model steps and tool calls, with a step
// budget and an honest wrap-up, folding of large old tool outputs, a stop that ends the turn at
// once, condensing through a cheaper model, and the cost of every call in exact cents.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/costs.h"
#include "agent/responses.h"
#include "agent/tool_host.h"
#include "core/util/json_store.h"
#include "core/version.h"

namespace kelvory::loop {

inline constexpr int MAX_TOOL_TURNS = 30;      // default step budget of a question
inline constexpr int DIGEST_TOOL_TURNS = 12;   // step budget of a digest
inline constexpr size_t COLLAPSE_OVER = 2000;  // longer tool outputs (characters) are folded
inline constexpr std::string_view DEFAULT_MODEL = "gpt-5.6-terra";

// The user message of the wrap-up step, when the budget is spent while the model still wants tools.
inline constexpr std::string_view WRAP_UP =
    "Лимит шагов исчерпан. Больше не вызывай инструменты. Подведи итог: что удалось найти "
    "(с метками источников), где ты искал и чего НЕ нашёл — честно, без догадок.";

// Instructions of the condensing call.
inline constexpr std::string_view SUMMARY_INSTRUCTIONS =
    "Сожми переписку под вопрос пользователя. Сохраняй даты, имена, суммы, сроки и решения. "
    "Отдельным блоком с заголовком «Ждут ответа от пользователя» перечисли все обращения к "
    "пользователю (вопрос, просьба, \"‼️Я\"), на которые он ещё не ответил: кто, когда, дословная "
    "цитата и язык сообщения — по ним строятся черновики ответов. Сообщения от \"Я\" — это сам "
    "пользователь. Рядом с каждым фактом из помеченного сообщения оставляй его метку ⟨cN⟩: метки "
    "становятся ссылками на источник. Без преамбулы. Если ничего существенного нет — одна строка "
    "«ничего существенного».";

inline constexpr std::string_view LIMIT_STATUS = "достигнут лимит шагов";
inline constexpr std::string_view CANCELLED_OUTPUT = R"({"error": "cancelled_by_user"})";
// The output of a call inside a cut (incomplete) response: it is not run, its arguments may be cut.
inline constexpr std::string_view CUT_CALL_OUTPUT = R"({"error": "not_run: the response was cut before this call was complete"})";
// The reason an answer is kept as incomplete when its stream broke off.
inline constexpr std::string_view INCOMPLETE_STREAM = "stream";

// The interface text (i18n key) that says why an answer is incomplete: "answer_cut_filter" for
// the provider's content filter, "answer_cut_stream" for a stream that broke off, and
// "answer_cut_length" for the length limit and any other reason.
std::string_view incomplete_key(std::string_view reason);

// Tool arguments that are not valid JSON, mended when the fault is mechanical: a code fence
// around the object, strings in single quotes, trailing commas before "}" or "]". The object, or
// nullopt when the mended text still is no JSON object (the call then gets `bad_arguments`).
std::optional<json> repair_arguments(std::string_view raw);

class Agent {
 public:
  using TextFn = std::function<void(const std::string&)>;

  // Constructor arguments after the toolbox, in their order.
  struct Options {
    std::string instructions;                 // the system prompt (or the role prompt)
    std::string api_key;                      // "none" when empty
    std::optional<std::string> base_url;      // the back-end; nullopt = the provider directly
    std::string model = std::string(DEFAULT_MODEL);
    std::optional<std::string> summary_model = std::string(DEFAULT_MODEL);  // nullopt = `model`
    TextFn on_text;                           // default: print the fragment
    TextFn on_status;                         // default: the toolbox's progress line
    std::string user_context;
    std::function<std::string()> token_provider;  // the bearer before each request, or empty
    std::optional<json> tools;                // default: the toolbox's catalogue
    std::optional<std::string> role;          // employee role key; nullopt = the main agent
    std::vector<std::string> roles;           // hired core roles, for the back-end prompt
    // Where the provider is reached when base_url is nullopt; empty = the OPENAI_BASE_URL setting.
    std::string provider_url;
    // A step's stream fails after this many seconds without a byte; a condensing call after this
    // many seconds in all.
    double timeout = responses::TIMEOUT;
    // The user's own model server: when set it is the one address of every call (base_url and
    // provider_url are not used), with its key only (token_provider is not asked) and its dialect.
    std::optional<responses::OwnServer> own_server;
  };

  Agent(std::shared_ptr<ToolHost> toolbox, Options o);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs one question and returns the whole answer text (every streamed fragment of every
  // step). `max_turns` nullopt = MAX_TOOL_TURNS; `effort` nullopt = no reasoning field.
  std::string ask(const std::string& user_text, std::optional<int> max_turns = std::nullopt,
                  std::optional<std::string> effort = std::nullopt);

  // Folds every tool output longer than COLLAPSE_OVER characters in the history.
  void collapse_old_outputs();

  // The request of the next step (body and headers; the bearer is added when it is sent).
  responses::Call request_kwargs() const;

  // The toolbox's condensing call: one plain request to the summary model. Thread-safe.
  std::string summarize(const std::string& text, const std::string& question);

  // The stop request (any thread): sets `cancelled` and closes the current stream.
  void stop();
  bool cancelled() const { return cancelled_.load(); }

  costs::Cents spent_cents() const;
  // Sets the running total to 0 (an employee carried to a new main agent: its earlier spend is
  // already in the run's total).
  void reset_spent();

  // Why the last question's answer is incomplete: "" when it is whole; the model's reason of an
  // incomplete response ("max_output_tokens", "content_filter", ...), its step ending there; or
  // "stream" when the answer stream broke off after some text (ask() then throws). Read by the
  // thread that called ask().
  const std::string& incomplete() const { return incomplete_; }
  // The answer text streamed so far in the running (or last) question; the thread of ask().
  const std::string& answer() const { return answer_; }

  // The conversation in Responses API item form. The reference is for the thread that runs
  // ask() and for setting up an agent nobody else sees yet; every other thread (feedback,
  // status) reads history_copy(), which the worker's changes never race with.
  std::vector<json>& history() { return history_; }
  const std::vector<json>& history() const { return history_; }
  std::vector<json> history_copy() const;
  size_t history_size() const;
  // Appends one item under the history lock (any thread, between questions or from ask()).
  void add_history(json item);

  ToolHost& toolbox() { return *toolbox_; }
  std::shared_ptr<ToolHost> toolbox_ptr() const { return toolbox_; }
  const std::string& model() const { return model_; }
  const std::string& summary_model() const { return summary_model_; }
  bool via_proxy() const { return via_proxy_; }
  bool own_server() const { return own_server_; }
  const json& tools() const { return tools_; }
  const std::optional<std::string>& role() const { return role_; }

 private:
  responses::Call _request(bool with_input) const;
  std::vector<json> _step();
  void _run_calls(const std::vector<json>& calls);
  void _account(const std::string& model, const json& usage);
  std::string _bearer() const;
  void _text(const std::string& fragment);

  std::shared_ptr<ToolHost> toolbox_;
  std::string instructions_;
  responses::Client client_;
  bool via_proxy_;
  bool own_server_;
  std::string user_context_;
  json tools_;
  std::optional<std::string> role_;
  std::vector<std::string> roles_;
  std::string model_, summary_model_;
  TextFn on_text_, on_status_;
  std::function<std::string()> token_provider_;

  std::vector<json> history_;
  mutable std::mutex history_mu_;   // taken by the worker's changes and by other threads' reads
  mutable std::mutex spend_mu_;
  costs::Cents spent_;
  std::atomic<bool> cancelled_{false};
  std::mutex stream_mu_;
  std::shared_ptr<responses::Stream> current_;
  std::optional<std::string> effort_;
  bool tools_allowed_ = true;
  std::string answer_, last_fragment_;   // of the running question
  std::string step_text_;                // text streamed by the running step
  std::string incomplete_;
  // What the toolbox's callbacks reach; emptied when the agent goes, should the toolbox stay.
  std::shared_ptr<std::atomic<Agent*>> self_;
};

}  // namespace kelvory::loop

namespace kelvory {
using loop::Agent;
}

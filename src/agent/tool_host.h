#pragma once
// What the agent needs from its toolbox: the tool schemas it offers the model, running one call,
// the progress line, and the wiring of the condensing call and the stop flag into long tools.
#include <functional>
#include <string>

#include "core/util/json_store.h"

namespace kelvory {

class ToolHost {
 public:
  // Condenses a rendered transcript for a question (text, question) -> summary.
  using Summarize = std::function<std::string(const std::string& text, const std::string& question)>;

  virtual ~ToolHost() = default;

  // The tools offered to the model by default: a JSON array of function-tool schemas.
  virtual json tool_schemas() const = 0;

  // Runs one tool with its argument object. Always returns text (failures as {"error": ...});
  // never throws.
  virtual std::string dispatch(const std::string& name, const json& args) = 0;

  // One progress line of the running turn ("→ tool(...)", "✓ tool · 3 с").
  virtual void progress(const std::string& line) = 0;

  // Set by the agent once: its condensing call and its stop flag, which long tools consult.
  virtual void connect(Summarize summarize, std::function<bool()> cancelled) = 0;

  // Start of a question: web searches made so far back to 0, and how many are allowed.
  virtual void start_question(int web_limit) = 0;

  // Label -> message reference of the conversation's citation book.
  virtual json cites() const { return json::object(); }
};

}  // namespace kelvory

#include "support/fake_model.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace kelvory::testkit {

// Holds stalls and pauses; release() ends the current ones, stop() every present and later one.
struct StallGate {
  std::mutex m;
  std::condition_variable cv;
  long generation = 0;
  bool stopped = false;

  void wait(double seconds) {
    std::unique_lock lock(m);
    long g = generation;
    cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopped || generation != g; });
  }
  void release() {
    std::lock_guard lock(m);
    ++generation;
    cv.notify_all();
  }
  void stop() {
    std::lock_guard lock(m);
    stopped = true;
    cv.notify_all();
  }
};

ojson usage(long long input, long long output, long long cached) {
  ojson u = ojson::object();
  u["input_tokens"] = input;
  u["input_tokens_details"] = {{"cached_tokens", cached}};
  u["output_tokens"] = output;
  u["output_tokens_details"] = {{"reasoning_tokens", 0}};
  u["total_tokens"] = input + output;
  return u;
}

// ---- Turn ----

Turn& Turn::text(const std::string& s) { return deltas(std::vector<std::string>{s}); }
Turn& Turn::deltas(const std::vector<std::string>& pieces) {
  Item it{Item::Text};
  it.pieces = pieces;
  items.push_back(std::move(it));
  return *this;
}
Turn& Turn::call(const std::string& name, const std::string& arguments, const std::string& call_id) {
  Item it{Item::Call};
  it.name = name;
  it.arguments = arguments;
  it.call_id = call_id;
  items.push_back(std::move(it));
  return *this;
}
Turn& Turn::reasoning(const std::string& encrypted) {
  Item it{Item::Reasoning};
  it.arguments = encrypted;
  items.push_back(std::move(it));
  return *this;
}
Turn& Turn::wait(double seconds) {
  Item it{Item::Wait};
  it.seconds = seconds;
  items.push_back(std::move(it));
  return *this;
}
Turn& Turn::noise() {
  items.push_back(Item{Item::Noise});
  return *this;
}
Turn& Turn::error_failed(const std::string& c, const std::string& m) {
  end = End::ErrorFailed;
  code = c;
  message = m;
  return *this;
}
Turn& Turn::incomplete(const std::string& r, const ojson& u) {
  end = End::Incomplete;
  reason = r;
  usage_ = u;
  return *this;
}
Turn& Turn::done(const ojson& u) {
  end = End::Done;
  usage_ = u;
  return *this;
}
Turn& Turn::error(const std::string& c, const std::string& m) {
  end = End::Error;
  code = c;
  message = m;
  return *this;
}
Turn& Turn::failed(const std::string& c, const std::string& m) {
  end = End::Failed;
  code = c;
  message = m;
  return *this;
}
Turn& Turn::cut() {
  end = End::Cut;
  return *this;
}
Turn& Turn::drop() {
  end = End::Drop;
  return *this;
}
Turn& Turn::reset() {
  end = End::Reset;
  return *this;
}
Turn& Turn::stall(double seconds) {
  end = End::Stall;
  stall_seconds = seconds;
  return *this;
}
Turn& Turn::status(int s, const std::string& m) {
  end = End::Status;
  http_status = s;
  message = m;
  return *this;
}
Turn& Turn::model(const std::string& m) {
  model_ = m;
  return *this;
}

// ---- FakeModel ----

FakeModel::FakeModel() : gate_(std::make_shared<StallGate>()) {
  http_.on("POST", ".*/responses", [this](const httplib::Request& q, httplib::Response& r) { handle(q, r); });
}

FakeModel::~FakeModel() {
  gate_->stop();
  http_.stop();
}

void FakeModel::script(std::vector<Turn> turns) {
  std::lock_guard lock(mu_);
  for (auto& t : turns) queue_.push_back(std::move(t));
}

void FakeModel::on_request(std::function<Turn(const Recorded&, const ojson&)> f) {
  std::lock_guard lock(mu_);
  dynamic_ = std::move(f);
}

size_t FakeModel::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void FakeModel::release() { gate_->release(); }

std::vector<Recorded> FakeModel::requests() const { return http_.requests("POST", ".*/responses"); }

std::vector<ojson> FakeModel::bodies() const {
  std::vector<ojson> out;
  for (auto& r : requests()) out.push_back(r.json());
  return out;
}

void FakeModel::clear() { http_.clear(); }

namespace {

void json_error(httplib::Response& res, int status, const std::string& message, const std::string& type,
                const ojson& code = nullptr) {
  ojson e = {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}};
  res.status = status;
  res.set_content(e.dump(), "application/json");
}

std::string sse(const ojson& ev) {
  return "event: " + ev["type"].get<std::string>() + "\ndata: " + ev.dump() + "\n\n";
}

// The API's own check: every function call in the input needs its output.
std::string unpaired_call(const ojson& input) {
  if (!input.is_array()) return {};
  std::set<std::string> outputs;
  for (auto& it : input)
    if (it.is_object() && it.value("type", "") == "function_call_output") outputs.insert(it.value("call_id", ""));
  for (auto& it : input)
    if (it.is_object() && it.value("type", "") == "function_call" && !outputs.count(it.value("call_id", "")))
      return it.value("call_id", "");
  return {};
}

struct Action {
  enum Kind { Write, Pause, Drop } kind;
  std::string data;
  double seconds = 0;
};

}  // namespace

ojson FakeModel::response_object(const Turn& t, const ojson& body, const std::string& rid, const ojson& output,
                                 const std::string& status) const {
  ojson r = ojson::object();
  r["id"] = rid;
  r["object"] = "response";
  r["created_at"] = 1741944600;
  r["status"] = status;
  r["error"] = nullptr;
  r["model"] = t.model_ ? *t.model_ : body.value("model", "");
  r["output"] = output;
  r["store"] = body.value("store", true);
  r["usage"] = status == "completed" || status == "incomplete" ? t.usage_ : ojson(nullptr);
  if (status == "incomplete") r["incomplete_details"] = {{"reason", t.reason}};
  return r;
}

void FakeModel::handle(const httplib::Request& req, httplib::Response& res) {
  ojson body = ojson::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    json_error(res, 400, "We could not parse the JSON body of your request.", "invalid_request_error");
    return;
  }
  if (!body.contains("model") || !body.contains("input")) {
    json_error(res, 400, "Missing required parameter: 'model' or 'input'.", "invalid_request_error");
    return;
  }
  if (strict_) {
    std::string missing = unpaired_call(body["input"]);
    if (!missing.empty()) {
      json_error(res, 400, "No tool output found for function call " + missing + ".", "invalid_request_error");
      return;
    }
  }

  std::optional<Turn> picked;
  std::function<Turn(const Recorded&, const ojson&)> dyn;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      picked = std::move(queue_.front());
      queue_.pop_front();
    } else {
      dyn = dynamic_;
    }
  }
  if (!picked && dyn) {
    Recorded rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (auto& [k, v] : req.headers) {
      std::string l = k;
      std::transform(l.begin(), l.end(), l.begin(), ::tolower);
      rec.headers[l] = v;
    }
    rec.body = req.body;
    picked = dyn(rec, body);
  }
  if (!picked) {
    json_error(res, 500, "fake model: no scripted turn left", "server_error");
    return;
  }
  const Turn t = std::move(*picked);
  if (t.end == Turn::End::Status) {
    json_error(res, t.http_status, t.message, t.http_status >= 500 ? "server_error" : "invalid_request_error");
    return;
  }

  const int n = ++seq_;
  const std::string rid = "resp_" + std::to_string(n);
  std::vector<Action> actions;
  int seqno = 0;
  auto emit = [&](ojson ev) {
    ev["sequence_number"] = seqno++;
    actions.push_back({Action::Write, sse(ev)});
  };
  ojson output = ojson::array();

  emit({{"type", "response.created"}, {"response", response_object(t, body, rid, ojson::array(), "in_progress")}});
  emit({{"type", "response.in_progress"}, {"response", response_object(t, body, rid, ojson::array(), "in_progress")}});
  int index = 0;
  for (auto& it : t.items) {
    const std::string suffix = std::to_string(n) + "_" + std::to_string(index);
    if (it.kind == Turn::Item::Wait) {
      actions.push_back({Action::Pause, {}, it.seconds});
      continue;
    }
    if (it.kind == Turn::Item::Noise) {
      emit({{"type", "response.queued"}, {"response", response_object(t, body, rid, ojson::array(), "queued")}});
      emit({{"type", "response.reasoning_summary_text.delta"}, {"item_id", "rs_x"}, {"output_index", index},
            {"summary_index", 0}, {"delta", "**Thinking**"}, {"obfuscation", "k2Jd"}});
      emit({{"type", "response.kind_from_the_future"}, {"payload", {{"x", 1}}}});
      continue;
    }
    if (it.kind == Turn::Item::Text) {
      const std::string id = "msg_" + suffix;
      std::string whole;
      for (auto& p : it.pieces) whole += p;
      ojson added = {{"id", id}, {"type", "message"}, {"status", "in_progress"}, {"content", ojson::array()},
                     {"role", "assistant"}};
      emit({{"type", "response.output_item.added"}, {"output_index", index}, {"item", added}});
      emit({{"type", "response.content_part.added"}, {"item_id", id}, {"output_index", index}, {"content_index", 0},
            {"part", {{"type", "output_text"}, {"annotations", ojson::array()}, {"text", ""}}}});
      for (auto& p : it.pieces)
        emit({{"type", "response.output_text.delta"}, {"item_id", id}, {"output_index", index}, {"content_index", 0},
              {"delta", p}, {"logprobs", ojson::array()}, {"obfuscation", "xQ3v9"}});
      emit({{"type", "response.output_text.done"}, {"item_id", id}, {"output_index", index}, {"content_index", 0},
            {"text", whole}, {"logprobs", ojson::array()}});
      ojson part = {{"type", "output_text"}, {"annotations", ojson::array()}, {"logprobs", ojson::array()}, {"text", whole}};
      emit({{"type", "response.content_part.done"}, {"item_id", id}, {"output_index", index}, {"content_index", 0},
            {"part", part}});
      ojson item = {{"id", id}, {"type", "message"}, {"status", "completed"}, {"content", ojson::array({part})},
                    {"role", "assistant"}};
      emit({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
      output.push_back(item);
    } else if (it.kind == Turn::Item::Call) {
      const std::string id = "fc_" + suffix;
      const std::string call_id = it.call_id.empty() ? "call_" + suffix : it.call_id;
      ojson added = {{"id", id}, {"type", "function_call"}, {"status", "in_progress"}, {"arguments", ""},
                     {"call_id", call_id}, {"name", it.name}};
      emit({{"type", "response.output_item.added"}, {"output_index", index}, {"item", added}});
      emit({{"type", "response.function_call_arguments.delta"}, {"item_id", id}, {"output_index", index},
            {"delta", it.arguments}});
      emit({{"type", "response.function_call_arguments.done"}, {"item_id", id}, {"output_index", index},
            {"arguments", it.arguments}});
      ojson item = added;
      item["status"] = "completed";
      item["arguments"] = it.arguments;
      emit({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
      output.push_back(item);
    } else {
      const std::string id = "rs_" + suffix;
      const std::string enc = it.arguments.empty() ? "gAAAAB-encrypted-" + suffix : it.arguments;
      emit({{"type", "response.output_item.added"}, {"output_index", index},
            {"item", {{"id", id}, {"type", "reasoning"}, {"summary", ojson::array()}}}});
      ojson item = {{"id", id}, {"type", "reasoning"}, {"summary", ojson::array()}, {"encrypted_content", enc}};
      emit({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
      output.push_back(item);
    }
    ++index;
  }

  const bool streaming = body.value("stream", false) == true;
  switch (t.end) {
    case Turn::End::Done:
      emit({{"type", "response.completed"}, {"response", response_object(t, body, rid, output, "completed")}});
      break;
    case Turn::End::Error:
      emit({{"type", "error"}, {"code", t.code}, {"message", t.message}, {"param", nullptr}});
      break;
    case Turn::End::Failed:
    case Turn::End::ErrorFailed: {
      if (t.end == Turn::End::ErrorFailed)
        emit({{"type", "error"}, {"code", t.code}, {"message", t.message}, {"param", nullptr}});
      ojson r = response_object(t, body, rid, output, "failed");
      r["error"] = {{"code", t.code}, {"message", t.message}};
      emit({{"type", "response.failed"}, {"response", r}});
      break;
    }
    case Turn::End::Incomplete: {
      ojson out = output;
      if (!out.empty()) out.back()["status"] = "incomplete";
      emit({{"type", "response.incomplete"}, {"response", response_object(t, body, rid, out, "incomplete")}});
      break;
    }
    case Turn::End::Stall:
      actions.push_back({Action::Pause, {}, t.stall_seconds});
      break;
    case Turn::End::Drop:
      actions.push_back({Action::Drop});
      break;
    case Turn::End::Reset:
      actions.assign(1, Action{Action::Drop});
      break;
    default:
      break;
  }

  if (!streaming) {
    for (auto& a : actions)
      if (a.kind == Action::Pause) gate_->wait(a.seconds);
    if (t.end == Turn::End::Done) {
      res.set_content(response_object(t, body, rid, output, "completed").dump(), "application/json");
    } else {
      json_error(res, 500, t.message.empty() ? "The server had an error while processing your request." : t.message,
                 "server_error", t.code.empty() ? ojson(nullptr) : ojson(t.code));
    }
    return;
  }

  auto state = std::make_shared<std::pair<std::vector<Action>, size_t>>(std::move(actions), 0);
  auto gate = gate_;
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream", [state, gate](size_t, httplib::DataSink& sink) -> bool {
    auto& [acts, i] = *state;
    if (i >= acts.size()) {
      sink.done();
      return true;
    }
    const Action& a = acts[i++];
    switch (a.kind) {
      case Action::Write:
        return sink.write(a.data.data(), a.data.size());
      case Action::Pause:
        gate->wait(a.seconds);
        return true;
      case Action::Drop:
        return false;
    }
    return false;
  });
}

}  // namespace kelvory::testkit

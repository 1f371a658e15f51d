/*
 * Tests the streaming model-API client against a local FakeModel server. The SSE parser must
 * produce the same events however the byte stream is split. A Client must send the exact request
 * and retry only failures that happen before any event arrives. Closing a Stream handle must
 * cancel a silent read at once, and helper functions build provider URLs and clean output items.
 * The ResponsesClient fixture builds a Client aimed at the fake server and a streaming Call, and
 * read() collects every event while joining text deltas. Each test first scripts the server's
 * turns, then runs the client, then checks the recorded requests and how many turns were served or
 * left pending.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <thread>

#include "agent/responses.h"
#include "core/util/errors.h"
#include "support/fake_model.h"

namespace kelvory::responses {
namespace {

using testkit::FakeModel;
using testkit::turn;
using testkit::usage;

// Feeds the stream in slices of `piece` bytes, so the parser must carry partial lines and partial
// events across feed calls; events come out as (event name, data) pairs.
std::vector<std::pair<std::string, std::string>> parse_all(const std::string& stream, size_t piece) {
  SseParser p;
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < stream.size(); i += piece)
    p.feed(std::string_view(stream).substr(i, piece),
           [&](std::string_view ev, std::string_view data) { out.emplace_back(ev, data); });
  return out;
}

TEST(ResponsesSse, SameEventsWhateverTheChunking) {
  const std::string stream =
      ": keep-alive\n\n"
      "event: response.output_text.delta\ndata: {\"delta\":\"При\"}\n\n"
      "event: x\r\ndata: line one\r\ndata: line two\r\n\r\n"
      "data:{\"no_space\":1}\n\n"
      "event: response.completed\ndata: {\"cut\":";  // cut off: never delivered
  // The keep-alive comment yields nothing, CRLF endings count as line ends, two data lines join
  // with "\n", an event without an "event:" line gets an empty name, and the final block never
  // reaches its blank line, so it is absent here.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"response.output_text.delta", "{\"delta\":\"При\"}"},
      {"x", "line one\nline two"},
      {"", "{\"no_space\":1}"},
  };
  // With slices of 3 or 7 bytes, CRLF pairs and the two-byte Cyrillic letters fall across slice
  // boundaries; with a slice of 1, every field is split; all four must give the same list.
  for (size_t piece : {size_t(1), size_t(3), size_t(7), stream.size()}) EXPECT_EQ(parse_all(stream, piece), want) << piece;
}

class ResponsesClient : public ::testing::Test {
 protected:
  // The base URL gets a trailing slash, yet the request path checked below is exactly
  // "/v1/responses"; the short retry delay keeps the retry tests fast, and the default header must
  // reach every request.
  Client client(int retries = MAX_RETRIES) {
    Options o;
    o.base_url = model.base_url() + "/";
    o.api_key = "sk-test";
    o.max_retries = retries;
    o.retry_delay = 0.01;
    o.default_headers = {{"X-App-Version", "0.4.98"}};
    return Client(o);
  }
  // With streaming false, the body has no "stream" field, which the plain-request test checks on
  // the wire.
  static Call call(bool streaming = true) {
    Call c;
    c.body["model"] = "gpt-5.6-terra";
    c.body["input"] = json::array({json{{"role", "user"}, {"content", "Привет"}}});
    if (streaming) c.body["stream"] = true;
    return c;
  }
  // The reader returns true to keep reading; text deltas are appended to *text as they arrive, so
  // a caller can see what streamed before an exception.
  std::vector<json> read(const Client& cl, Call c, std::string* text = nullptr) {
    Stream s;
    std::vector<json> events;
    cl.stream(c, s, [&](const json& ev) {
      events.push_back(ev);
      if (text && ev["type"] == "response.output_text.delta") *text += ev["delta"].get<std::string>();
      return true;
    });
    return events;
  }
  FakeModel model;
};

TEST_F(ResponsesClient, StreamsEventsAndSendsExactRequest) {
  // One turn yields a reasoning item, two text deltas, a function call and usage whose third
  // figure appears as cached_tokens 100 below.
  model.script({turn().reasoning("enc-1").text({"Добрый ", "день"}).call("list_chats", R"({"source":"all"})", "call_a")
                    .done(usage(120, 30, 100))});
  Call c = call();
  c.bearer = "ms-id-token";
  c.headers = {{"X-Role", "analyst"}};
  std::string text;
  auto events = read(client(), c, &text);

  EXPECT_EQ(text, "Добрый день");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["type"], "response.created");
  const json& done = events.back();
  ASSERT_EQ(done["type"], "response.completed");
  const json& out = done["response"]["output"];
  // Three output items in order: reasoning with its encrypted content, the message that
  // output_text reads back, and the function call.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["encrypted_content"], "enc-1");
  EXPECT_EQ(output_text(done["response"]), "Добрый день");
  EXPECT_EQ(out[2]["call_id"], "call_a");
  EXPECT_EQ(done["response"]["usage"]["input_tokens_details"]["cached_tokens"], 100);

  auto reqs = model.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/responses");
  // A Call with a bearer sends it instead of the API key; per-call headers are added beside the
  // default ones.
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer ms-id-token");  // the call's bearer, not the key
  EXPECT_EQ(reqs[0].header("X-App-Version"), "0.4.98");
  EXPECT_EQ(reqs[0].header("X-Role"), "analyst");
  EXPECT_EQ(reqs[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].json(), c.body);
}

TEST_F(ResponsesClient, PlainRequestUsesTheKeyAndReturnsTheResponse) {
  model.script({turn().text("Сводка").done(usage(10, 2))});
  json r = client().create(call(false));
  EXPECT_EQ(output_text(r), "Сводка");
  EXPECT_EQ(r["usage"]["output_tokens"], 2);
  // With no bearer on the Call, the API key itself becomes the bearer.
  EXPECT_EQ(model.requests()[0].header("Authorization"), "Bearer sk-test");
  EXPECT_FALSE(model.bodies()[0].contains("stream"));
}

TEST_F(ResponsesClient, RetriesOnceAndOnlyBeforeTheFirstByte) {
  // A 500 before any byte is retried once and then succeeds.
  model.script({turn().status(500), turn().text("ok").done()});
  std::string text;
  read(client(), call(), &text);
  EXPECT_EQ(text, "ok");
  // Two requests: the 500 and its single retry.
  EXPECT_EQ(model.count(), 2u);

  // Two failures in a row: the second one is raised.
  model.clear();
  model.script({turn().status(503, "overloaded"), turn().status(503, "overloaded")});
  try {
    read(client(), call());
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 503);
    // The message joins the status and the server's body text.
    EXPECT_EQ(std::string(e.what()), "model API error 503: overloaded");
  }
  EXPECT_EQ(model.count(), 2u);

  // A connection lost after text has streamed is not retried: the text would come twice.
  model.clear();
  // The first turn streams text and then drops the connection; the second, successful turn must
  // stay unused.
  model.script({turn().text("половина").drop(), turn().text("половина").done()});
  text.clear();
  EXPECT_THROW(read(client(), call(), &text), HttpError);
  EXPECT_EQ(text, "половина");
  EXPECT_EQ(model.count(), 1u);
  // One turn was served and one is left, proving that no retry was sent after text had arrived.
  EXPECT_EQ(model.pending(), 1u);

  // A client error is not retried (a retry would find no scripted turn and count).
  model.clear();
  // Without this read, the 400 test would be served the leftover text turn instead of its own.
  read(client(), call());  // uses up the turn left over above
  model.clear();
  model.script({turn().status(400, "bad input")});
  EXPECT_THROW(read(client(), call()), HttpError);
  // A 400 is raised after a single request.
  EXPECT_EQ(model.count(), 1u);
}

TEST_F(ResponsesClient, ConnectionLostBeforeAnyEventIsRetriedOnce) {
  model.script({turn().reset(), turn().text("ok").done()});
  std::string text;
  read(client(), call(), &text);
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(model.count(), 2u);

  model.clear();
  // Two resets in a row exhaust the single retry, so the third turn is never requested.
  model.script({turn().reset(), turn().reset(), turn().text("never").done()});
  EXPECT_THROW(read(client(), call()), HttpError);
  EXPECT_EQ(model.count(), 2u);
}

TEST_F(ResponsesClient, ClosingTheHandleEndsASilentStreamAtOnce) {
  // After one delta the server goes silent, so stream() can only end when the handle is closed
  // from another thread.
  model.script({turn().text("Начинаю").stall(30)});
  Client cl = client();
  Stream s;
  std::string text;
  std::atomic<bool> got_text{false};
  std::atomic<std::chrono::steady_clock::time_point> closed_at{};
  // The stopper waits until text has arrived, so the close lands while the client is blocked on a
  // silent connection, not before the request.
  std::thread stopper([&] {
    while (!got_text.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Stamped just before close(), so `took` measures only the time from close to stream()
    // throwing.
    closed_at = std::chrono::steady_clock::now();
    s.close();
  });
  EXPECT_THROW(cl.stream(call(), s,
                         [&](const json& ev) {
                           if (ev["type"] == "response.output_text.delta") {
                             text += ev["delta"].get<std::string>();
                             got_text = true;
                           }
                           return true;
                         }),
               Cancelled);
  auto ended = std::chrono::steady_clock::now();
  stopper.join();
  auto took = ended - closed_at.load();
  EXPECT_EQ(text, "Начинаю");
  // Under 200 ms from close to exit shows that the client does not wait out the stall.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 200);
}

TEST_F(ResponsesClient, ErrorThrownByTheReaderPropagates) {
  model.script({turn().text("a").done()});
  Stream s;
  EXPECT_THROW(client().stream(call(), s,
                               [](const json& ev) -> bool {
                                 // The reader's own exception type must reach the caller of
                                 // stream() unchanged.
                                 if (ev["type"] == "response.output_text.delta") throw ApiError("reader");
                                 return true;
                               }),
               ApiError);
}

TEST(ResponsesHelpers, ProviderUrlAndCleanItem) {
  EXPECT_EQ(provider_url({}), "https://api.openai.com/v1");
  // The environment variable overrides the default, and its trailing slash is dropped.
  EXPECT_EQ(provider_url({{"OPENAI_BASE_URL", "http://127.0.0.1:9/v1/"}}), "http://127.0.0.1:9/v1");
  json item = {{"id", "fc_1"}, {"type", "function_call"}, {"status", "completed"}, {"arguments", "{}"},
               {"call_id", "c1"}, {"name", "x"}, {"namespace", nullptr},
               {"content", json::array({json{{"text", "t"}, {"logprobs", nullptr}}})}};
  // clean_item drops "status" and every null field, also inside content entries, and keeps all
  // other fields.
  EXPECT_EQ(clean_item(item), (json{{"id", "fc_1"}, {"type", "function_call"}, {"arguments", "{}"}, {"call_id", "c1"},
                                    {"name", "x"}, {"content", json::array({json{{"text", "t"}}})}}));
}

// The cheap one-shot call: model, fields and role header by mode, and its cost.
TEST(ResponsesCheapModel, BackendAndDirectModes) {
  FakeModel model;
  for (bool backend : {true, false}) {
    model.clear();
    model.script({turn().text("находки").done(usage(1000000, 0, 500000))});
    // BREVANT_BASE_URL selects backend mode, and OPENAI_BASE_URL selects direct mode.
    config::Env env = backend ? config::Env{{"BREVANT_BASE_URL", model.base_url() + "/"}}
                              : config::Env{{"OPENAI_BASE_URL", model.base_url()}};
    std::vector<costs::Cents> spent;
    CheapModel cheap({env, [] { return std::string("bearer-1"); }, [&](costs::Cents c) { spent.push_back(c); }});
    EXPECT_EQ(cheap.ask("Найди важное", "дельта", std::string("facts")), "находки");
    auto r = model.requests().at(0);
    json want = {{"model", "gpt-5.6-luna"}, {"store", false}, {"instructions", "Найди важное"}, {"input", "дельта"}};
    // Only backend mode adds this body field and the X-Role header taken from ask's third
    // argument.
    if (backend) want["x_use_server_prompt"] = false;
    EXPECT_EQ(r.json(), want) << backend;
    EXPECT_EQ(r.header("X-Role"), backend ? "facts" : "") << backend;
    // In both modes the bearer comes from the callback, and the app-version header is added
    // without being configured here.
    EXPECT_EQ(r.header("Authorization"), "Bearer bearer-1");
    EXPECT_EQ(r.header("X-App-Version"), "0.4.98");
    ASSERT_EQ(spent.size(), 1u);
    // The cost callback fires once per ask, with the amount computed from the usage (a million
    // input tokens, half of them cached, no output) and shown with six decimals.
    EXPECT_EQ(spent[0].str(), "11.000000");
  }
}

}  // namespace
}  // namespace kelvory::responses

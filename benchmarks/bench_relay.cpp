// The phone relay: sealing and opening of requests and raw pieces, and a phone's GET /api/state
// through the reference relay on loopback into a real local server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "relay/relay.h"
#include "relay/relay_link.h"
#include "server/server.h"
#include "support/fake_relay.h"
#include "support/temp_home.h"

using namespace kelvory;

namespace {

void seal_open(benchmark::State& st, size_t size) {
  auto keys = relay::derive_keys(std::string(32, 's'));
  std::string plain(size, 'x');
  for (auto _ : st) {
    std::string blob = relay::seal(keys["c2s"], plain);
    benchmark::DoNotOptimize(relay::open_(keys["c2s"], blob));
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(size));
}

}  // namespace

// Requests of 2 KB: items per second is seal+open pairs per second.
static void BM_RelaySealOpenRequest(benchmark::State& st) { seal_open(st, 2048); }
BENCHMARK(BM_RelaySealOpenRequest);

// Raw pieces of BIN_CHUNK bytes: bytes per second through seal+open.
static void BM_RelaySealOpenPiece(benchmark::State& st) { seal_open(st, relay::BIN_CHUNK); }
BENCHMARK(BM_RelaySealOpenPiece);

// A phone's GET /api/state: sealed by the phone, through the relay, answered by the local
// server, sealed back and opened by the phone. Manual time = one round trip; p50 as a counter.
static void BM_RelayPhoneState(benchmark::State& st) {
  testkit::TempHome home;
  testkit::FakeRelay fake;
  ::setenv("BREVANT_BASE_URL", fake.base_url().c_str(), 1);
  server::State state(server::Options{.single_instance = false, .start_background = false});
  int port = state.start_background_server();
  auto [secret, mac] = relay::ensure_pairing(state.cfg);
  relay::RelayLink::Options o;
  o.token = server::TOKEN();
  o.local_port = [port] { return port; };
  o.bearer = [] { return std::string("bench"); };
  o.env = [&] { return config::Env{{"BREVANT_BASE_URL", fake.base_url()}}; };
  o.mac_id = [mac = mac] { return mac; };
  relay::RelayLink link(o);
  link.start();
  if (!fake.wait_for([&] { return link.connected() && fake.mac_connected(); }, 10000)) {
    st.SkipWithError("the link did not connect");
    ::unsetenv("BREVANT_BASE_URL");
    return;
  }
  testkit::PhoneSim phone(secret);
  fake.phone_open(1);
  std::vector<double> ms;
  int n = 0;
  for (auto _ : st) {
    fake.clear();
    auto t0 = std::chrono::steady_clock::now();
    fake.phone_send(1, phone.seal_request({{"req_id", ++n}, {"path", "/api/state"}}));
    bool ok = fake.wait_for([&] { return !fake.received().empty(); }, 10000);
    if (ok) benchmark::DoNotOptimize(phone.open_frame(fake.received()[0]));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(s);
    ms.push_back(s * 1000);
    if (!ok) {
      st.SkipWithError("no answer");
      break;
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) st.counters["p50_ms"] = ms[ms.size() / 2];
  link.stop();
  state.stop();
  ::unsetenv("BREVANT_BASE_URL");
}
BENCHMARK(BM_RelayPhoneState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

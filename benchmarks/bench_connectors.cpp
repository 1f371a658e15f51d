// The business connectors against their loopback fakes.
//
// BM_ZendeskStale500     the stale report over 500 open tickets of 60 people (5 search pages, one
//                        names batch, the groups): the "requests" counter is per report.
// BM_PipedrivePipeline500  the pipeline report over 500 open deals (5 pages) with the stage labels
//                        read anew every time (cold cache: 7 requests).
// BM_ListingCached       the settings listing of the four connections with cached statuses (no
//                        network): the answer the status endpoint adds every 15 seconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "connectors/net.h"
#include "connectors/pipedrive.h"
#include "connectors/registry.h"
#include "connectors/zendesk.h"
#include "core/config.h"
#include "core/util/log.h"
#include "core/util/timefmt.h"
#include "support/fake_business.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

void BM_ZendeskStale500(benchmark::State& state) {
  log::set_quiet(true);
  testkit::TempHome home;
  testkit::FakeZendesk zd;
  ::setenv("ZENDESK_BASE_URL", zd.origin().c_str(), 1);
  for (long long u = 1; u <= 60; ++u) zd.users[u] = "Person " + std::to_string(u);
  zd.groups = {{1, "L1"}, {2, "L2"}};
  for (int i = 1; i <= 500; ++i)
    zd.add_ticket(i, i % 7 ? "open" : "new", 10 + i % 90, i % 70, i % 3 ? 1 + i % 30 : 0, 31 + i % 30, 1 + i % 2);
  connectors::save("zendesk", {{"subdomain", "acme"}, {"email", zd.email}, {"token", zd.token}});
  auto c = connectors::zendesk::creds();
  size_t before = zd.http.requests().size(), runs = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(connectors::zendesk::stale(c));
    ++runs;
  }
  state.counters["requests"] = double(zd.http.requests().size() - before) / double(runs);
  ::unsetenv("ZENDESK_BASE_URL");
}
BENCHMARK(BM_ZendeskStale500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipedrivePipeline500(benchmark::State& state) {
  log::set_quiet(true);
  testkit::TempHome home;
  testkit::FakePipedrive pd;
  ::setenv("PIPEDRIVE_BASE_URL", pd.origin().c_str(), 1);
  pd.pipelines = {{{"id", 1}, {"name", "Sales"}}, {{"id", 2}, {"name", "Partners"}}};
  for (int s = 1; s <= 8; ++s) pd.stages.push_back({{"id", s}, {"name", "Stage " + std::to_string(s)}, {"pipeline_id", 1 + s % 2}});
  for (int i = 1; i <= 500; ++i)
    pd.deals.push_back({{"id", i}, {"title", "Deal " + std::to_string(i)}, {"status", "open"}, {"value", i * 100},
                        {"currency", "EUR"}, {"stage_id", 1 + i % 8}, {"user_id", {{"id", 7}, {"name", "Boris"}}},
                        {"org_name", "Org " + std::to_string(i % 50)},
                        {"add_time", timefmt::local_date(timefmt::now() - (i % 120) * 86400.0) + " 10:00:00"},
                        {"stage_change_time", nullptr}});
  connectors::pipedrive::Creds c{"acme", pd.token};
  size_t before = pd.http.requests().size(), runs = 0;
  for (auto _ : state) {
    connectors::pipedrive::clear_stage_cache();
    benchmark::DoNotOptimize(connectors::pipedrive::pipeline(c, 30));
    ++runs;
  }
  state.counters["requests"] = double(pd.http.requests().size() - before) / double(runs);
  ::unsetenv("PIPEDRIVE_BASE_URL");
}
BENCHMARK(BM_PipedrivePipeline500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListingCached(benchmark::State& state) {
  log::set_quiet(true);
  testkit::TempHome home;
  testkit::FakeZendesk zd;
  testkit::FakePipedrive pd;
  testkit::FakeJira jr;
  testkit::FakeEngine en;
  ::setenv("ZENDESK_BASE_URL", zd.origin().c_str(), 1);
  ::setenv("PIPEDRIVE_BASE_URL", pd.origin().c_str(), 1);
  connectors::save("zendesk", {{"subdomain", "acme"}, {"email", zd.email}, {"token", zd.token}});
  connectors::save("pipedrive", {{"domain", "acme"}, {"token", pd.token}});
  connectors::save("jira", {{"base_url", jr.base_url()}, {"email", jr.email}, {"token", jr.token}});
  connectors::save("engine", {{"url", en.url()}, {"token", en.token}});
  for (const auto& n : connectors::ORDER()) connectors::status(n, true);
  for (auto _ : state) benchmark::DoNotOptimize(connectors::listing());
  ::unsetenv("ZENDESK_BASE_URL");
  ::unsetenv("PIPEDRIVE_BASE_URL");
}
BENCHMARK(BM_ListingCached)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvory

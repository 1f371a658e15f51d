// The recording tools: the local mirror of the voice recorder's meetings (catalogue, content
// search, one transcript). Nothing here touches the network: the mirror is kept fresh by the
// server's hourly sync.
#include <algorithm>

#include "agent/tools.h"
#include "connectors/plaud.h"
#include "connectors/plaud_store.h"
#include "core/i18n.h"
#include "core/util/text.h"

namespace kelvory {

using namespace tools;

namespace {

long long int_arg(const json& a, const char* key, long long def) {
  if (!a.contains(key) || a[key].is_null()) return def;
  const json& v = a[key];
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  long long n;
  if (v.is_string() && text::parse_int(text::strip(v.get<std::string>()), n)) return n;
  return def;
}

std::string str_arg(const json& a, const char* key) {
  if (!a.contains(key)) return {};
  const json& v = a[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();  // an id the model wrote as a number
  return {};
}

}  // namespace

std::string Toolbox::t_list_recordings(const json& a) {
  if (!plaud::connected()) return err("plaud_not_connected");
  progress(i18n::t("st_plaud"));
  long long days = int_arg(a, "days", 14);
  std::optional<int> window;
  if (days > 0) window = int(std::min<long long>(days, 36500));
  std::optional<std::string> query;
  if (std::string q = text::strip(str_arg(a, "query")); !q.empty()) query = q;
  return dump(json{{"recordings", plaud_store::catalog(window, query)}, {"total_local", plaud_store::count()}});
}

std::string Toolbox::t_search_recordings(const json& a) {
  if (!plaud::connected()) return err("plaud_not_connected");
  progress(i18n::t("st_plaud"));
  int k = int(std::clamp<long long>(int_arg(a, "k", plaud_store::SEARCH_DEFAULT), 1, plaud_store::SEARCH_MAX));
  return dump(json{{"hits", plaud_store::search(str_arg(a, "query"), k)}});
}

std::string Toolbox::t_recording_transcript(const json& a) {
  if (!plaud::connected()) return err("plaud_not_connected");
  progress(i18n::t("st_plaud"));
  std::string id = text::strip(str_arg(a, "id"));
  if (auto rec = plaud_store::transcript(id)) return dump(*rec);
  return err("recording " + id + " not found in local mirror");
}

}  // namespace kelvory

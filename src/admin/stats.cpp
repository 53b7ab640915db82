// stats.cpp: download statistics answers and their caches.
#include "admin/stats.hpp"

#include "admin/admin_api.hpp"
#include "app/responses.hpp"
#include "counters/stats_cache.hpp"
#include "model/control_docs.hpp"
#include "model/names.hpp"

namespace marlith::admin {

namespace asio = boost::asio;
using counters::DayMap;
using counters::WindowCounts;

namespace {

// Answers download statistics for the whole index and for one package. A handler checks read
// access first and the metric name second, then takes its days from the counters' cached summary
// or window and passes them to a body builder. The builders work only on their arguments, and
// nothing here writes to storage.
constexpr std::string_view kMetric = "downloads";

}  // namespace

std::string stats_body(const DayMap& days) {
  JsonValue::Object day_totals;
  std::uint64_t total = 0;
  for (const auto& [day, summary] : days) {
    day_totals[day] = JsonValue{summary.total};
    add_count(total, summary.total);
  }
  // The total above covers every project; only this list is cut. resize keeps the front, so it
  // relies on the ranking placing the largest counts first.
  auto ranked = counters::rank_download_counts(days);
  if (ranked.size() > kStatsTop) ranked.resize(kStatsTop);
  JsonValue::Object top;
  // The object sorts by project name, so the rank is lost in the answer and a client that wants it
  // must sort by count.
  for (auto& [project, n] : ranked) top[project] = JsonValue{n};
  JsonValue::Object o;
  o["days"] = JsonValue{std::move(day_totals)};
  o["metric"] = JsonValue{std::string(kMetric)};
  o["top"] = JsonValue{std::move(top)};
  o["total"] = JsonValue{total};
  return write_json(JsonValue{std::move(o)});
}

std::string package_stats_body(std::string_view package, const counters::PackageDays& days) {
  JsonValue::Object by_day;
  std::uint64_t total = 0;
  for (const auto& [day, files] : days) {
    std::map<std::string, std::uint64_t> versions;
    for (const auto& [file, n] : files) {
      // Files of one version are summed: an sdist with 3 and a wheel with 4 downloads give 7.
      // Names without a readable version share "unknown".
      add_count(versions[version_from_filename(file).value_or("unknown")], n);
      add_count(total, n);
    }
    JsonValue::Object v;
    for (auto& [version, n] : versions) v[version] = JsonValue{n};
    by_day[day] = JsonValue{std::move(v)};
  }
  JsonValue::Object o;
  o["days"] = JsonValue{std::move(by_day)};
  o["metric"] = JsonValue{std::string(kMetric)};
  o["package"] = JsonValue{std::string(package)};
  o["total"] = JsonValue{total};
  return write_json(JsonValue{std::move(o)});
}

asio::awaitable<http::Response> handle_stats(std::shared_ptr<const AdminApiServices> state, http::Request& request) {
  if (!state->gates->may_read(request.headers())) co_return unauthorized_response();
  if (request.param("metric").value_or("") != kMetric) co_return not_found_response("not a metric");
  auto days = co_await counters::cached_summary(*state->pages.views, state->pages.download_counters.get());
  co_return json_no_store_response(200, stats_body(*days));
}

asio::awaitable<http::Response> handle_package_stats(std::shared_ptr<const AdminApiServices> state,
                                                     http::Request& request) {
  if (!state->gates->may_read(request.headers())) co_return unauthorized_response();
  if (request.param("metric").value_or("") != kMetric) co_return not_found_response("not a metric");
  auto name = validated_project_name(request.param("package").value_or(""));
  if (!name) co_return not_found_response("not a package");
  auto window = co_await counters::cached_window(*state->pages.views, state->pages.download_counters.get());
  counters::PackageDays days;
  for (const auto& [day, counts] : *window)
    for (auto it = counts.lower_bound(name->str() + "/"); it != counts.end(); ++it) {
      std::string_view key = it->first;
      // Keys are sorted, so the first one outside the package ends the scan. The slash test keeps
      // "foo" from taking in "foo0/x".
      if (!key.starts_with(name->view()) || key.size() <= name->view().size() || key[name->view().size()] != '/') break;
      add_count(days[day][std::string(key.substr(name->view().size() + 1))], it->second);
    }
  // A valid name without downloads gets a 200 with no days and a total of 0.
  co_return json_no_store_response(200, package_stats_body(name->view(), days));
}

}  // namespace marlith::admin

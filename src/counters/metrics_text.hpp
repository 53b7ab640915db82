// metrics_text.hpp: the Prometheus text exposition (format 0.0.4) of the metrics
// registry, as GET /metrics answers it.
#pragma once

#include <cstdint>
#include <string>

#include "app/metrics.hpp"
#include "worker/view_state.hpp"

namespace marlith::counters {

// Every family with its "# HELP" and "# TYPE" lines, then its samples. Project
// labels only when the registry's switch is on, the inventory gauges once
// filled, the age gauges while their cell is set, the bucket and replication
// families with two or more buckets. `now_unix` turns the stamps into ages; the view
// writers' counters read 0 without `views`. Never fails; reads only memory.
std::string render_metrics(const Metrics& metrics, std::uint64_t now_unix, const worker::ViewCounters* views = nullptr);
std::string render_metrics(const Metrics& metrics, const worker::ViewCounters* views = nullptr);

}  // namespace marlith::counters

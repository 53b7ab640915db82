// metrics_text.hpp: the Prometheus text exposition (format 0.0.4) of the metrics
// registry, as GET /metrics answers it.
#pragma once

#include <cstdint>
#include <string>

#include "app/metrics.hpp"

namespace marlith::counters {

// Every family with its "# HELP" and "# TYPE" lines, then its samples. Project
// labels only when the registry's switch is on, the inventory gauges once
// filled, the age gauges while their cell is set, the bucket and replication
// families with two or more buckets. `now_unix` turns the stamps into ages.
// Never fails; reads only memory.
std::string render_metrics(const Metrics& metrics, std::uint64_t now_unix);
std::string render_metrics(const Metrics& metrics);

}  // namespace marlith::counters

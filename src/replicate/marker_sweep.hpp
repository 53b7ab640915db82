// marker_sweep.hpp: the marker sweep over every warm bucket, as the worker runs it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "replicate/drivers.hpp"
#include "replicate/services.hpp"

namespace marlith::replicate {

// Drains the notes of every warm configured bucket at once and sets the backlog gauges;
// answers the merged backlog. Fenced: "bucket topology mismatch; replication writes are
// fenced". Drain failures are logged and leave their notes.
[[nodiscard]] boost::asio::awaitable<Result<MarkerBacklog>> replication_marker_sweep(
    const ReplicationServices& services);

}  // namespace marlith::replicate

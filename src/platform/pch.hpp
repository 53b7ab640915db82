// pch.hpp: heavy headers shared by most translation units, precompiled once.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <expected>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exception_text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

namespace marlith::platform {
namespace {

template <typename E>
std::exception_ptr thrown(E e) {
  try {
    throw e;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(DescribeException, TellsCancellationFromFailureAndNamesWhatWasThrown) {
  struct Case {
    const char* name;
    std::exception_ptr e;
    bool cancelled;
    std::string what;
  };
  const Case cases[] = {
      {"aborted operation", thrown(boost::system::system_error(boost::asio::error::operation_aborted)), true,
       boost::system::system_error(boost::asio::error::operation_aborted).what()},
      {"other system error", thrown(boost::system::system_error(boost::asio::error::connection_reset)), false,
       boost::system::system_error(boost::asio::error::connection_reset).what()},
      {"standard exception", thrown(std::runtime_error("disk full")), false, "disk full"},
      {"not an exception", thrown(42), false, "unknown exception"},
      {"nothing", nullptr, false, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = describe_exception(c.e);
    EXPECT_EQ(got.cancelled, c.cancelled);
    EXPECT_EQ(got.what, c.what);
  }
}

}  // namespace
}  // namespace marlith::platform

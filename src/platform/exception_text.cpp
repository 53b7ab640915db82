// exception_text.cpp: turning a caught exception into text.
#include "platform/exception_text.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace marlith::platform {

ExceptionText describe_exception(std::exception_ptr e) noexcept {
  ExceptionText out;
  try {
    out.what = "unknown exception";
    if (!e) return out;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      out.cancelled = se.code() == boost::asio::error::operation_aborted;
      out.what = se.what();
    } catch (const std::exception& ex) {
      out.what = ex.what();
    } catch (...) {
    }
  } catch (...) {
    // Out of memory while copying the text: the caller still gets an answer.
  }
  return out;
}

}  // namespace marlith::platform

// upload_handler.hpp: the legacy upload API: who may upload, the form, the checks and the store,
// on the five POST upload routes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/http_server/message.hpp"
#include "app/route_handlers.hpp"
#include "publish/form.hpp"
#include "publish/services.hpp"

namespace marlith {

// One upload from the request to its reply: the caller class, the upload permission
// (upload_permission_refusal: 401 without a valid credential, 403 with one that may not upload),
// the form, the checks and store_upload. The spool is gone when this completes.
[[nodiscard]] boost::asio::awaitable<UploadReply> legacy_upload(std::shared_ptr<const UploadServices> state,
                                                                platform::http::Request& request);

// legacy_upload's reply as a plain-text answer.
[[nodiscard]] boost::asio::awaitable<platform::http::Response> handle_upload(
    std::shared_ptr<const UploadServices> state, platform::http::Request& request);

// POST "/legacy", "/legacy/", "/", "/simple" and "/simple/".
void add_upload_handlers(RouteHandlers& handlers, std::shared_ptr<const UploadServices> state);

}  // namespace marlith

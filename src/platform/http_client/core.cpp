// core.cpp: the multi handle's socket and timer callbacks, and pooled connections' close.
#include "platform/http_client/core.hpp"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <mutex>

#include "platform/http_client/transfer.hpp"
#include "platform/log.hpp"

namespace marlith::platform::http_client_detail {

namespace {

// Lets an Asio strand play the event loop that libcurl's multi interface expects. Curl says
// through on_socket() which descriptors it wants watched and through on_timer() when it wants to
// be called back. Readiness or expiry enters curl again through act(), which then passes the
// results of finished transfers to their Transfer. The map `watches` ties a descriptor to its Asio
// wrapper; the wrapper only borrows it, so it is released and not closed when curl is finished
// with it.
constexpr std::string_view kLogTarget = "marlith::http_client";

}  // namespace

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Core::~Core() {
  // Runs while `watches` still exists, since close_socket() calls forget() on this object.
  if (multi) curl_multi_cleanup(multi);  // closes pooled connections through close_socket()
  for (auto& [fd, w] : watches) {
    w->want = 0;
    (void)w->d.release();  // never let Asio close a descriptor curl owns
  }
  watches.clear();
}

Result<void> Core::init() {
  // A PEM text that does not parse fails before the multi handle exists, so the destructor has no
  // handle to clean up.
  if (options.extra_ca_pem) {
    auto certs = parse_pem_certificates(*options.extra_ca_pem);
    if (!certs) return fail(std::move(certs.error()));
    extra_cas = std::move(*certs);
  }
  if (options.proxy == ProxyMode::Environment) proxy_env = ProxyEnv::read();
  multi = curl_multi_init();
  if (!multi) return fail("building the HTTP client: curl_multi_init failed");
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.max_connections_per_host);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, options.http2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  return {};
}

void Core::forget(curl_socket_t fd) {
  auto it = watches.find(fd);
  if (it == watches.end()) return;
  // This copy keeps the Watch alive past the erase, so its descriptor can still be released.
  auto w = it->second;
  watches.erase(it);
  w->want = 0;
  (void)w->d.release();  // cancels its waits; the descriptor stays open for curl
}

void Core::arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
  if (w->want & CURL_POLL_IN) arm_one(fd, w, true);
  if (w->want & CURL_POLL_OUT) arm_one(fd, w, false);
}

// Asio's reactor is edge-triggered while curl expects level-triggered readiness,
// so a descriptor that is ready already is handed to curl without waiting.
void Core::arm_one(curl_socket_t fd, const std::shared_ptr<Watch>& w, bool read) {
  // One wait per direction at most: curl may report the same descriptor repeatedly, and the wait
  // already pending reads the current `want` when it fires.
  bool& busy = read ? w->reading : w->writing;
  if (busy) return;
  busy = true;
  auto done = [weak = weak_from_this(), fd, w, read](boost::system::error_code ec) {
    (read ? w->reading : w->writing) = false;
    auto self = weak.lock();
    if (!self || ec) return;
    auto it = self->watches.find(fd);
    // The descriptor number may have been closed and reused during the wait; comparing the Watch
    // itself tells the old connection from the new.
    if (it == self->watches.end() || it->second != w) return;
    int bit = read ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(w->want & bit)) return;
    self->act(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    // Looked up again because act() can run on_socket() or close_socket(), which change the map
    // and may invalidate the iterator.
    it = self->watches.find(fd);
    if (it != self->watches.end() && it->second == w) self->arm(fd, w);
  };
  pollfd p{fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
  if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
    // Posted rather than called, because arm_one() also runs inside curl's socket callback, where
    // curl must not be entered again.
    asio::post(strand, [done]() mutable { done({}); });
  } else {
    w->d.async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                    asio::bind_executor(strand, std::move(done)));
  }
}

int Core::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* core = static_cast<Core*>(userp);
  if (what == CURL_POLL_REMOVE) {
    core->forget(fd);
    return 0;
  }
  auto it = core->watches.find(fd);
  if (it == core->watches.end()) {
    auto w = std::make_shared<Watch>(core->strand);
    boost::system::error_code ec;
    w->d.assign(fd, ec);
    if (ec) {
      log::warn(kLogTarget, "cannot watch a connection's socket", {{"error", ec.message()}});
      return 0;
    }
    it = core->watches.emplace(fd, std::move(w)).first;
  }
  // `what` is a bit mask: CURL_POLL_INOUT is 3, IN (1) plus OUT (2), so arm() then starts both
  // waits.
  it->second->want = what;
  core->arm(fd, it->second);
  return 0;
}

int Core::on_timer(CURLM*, long ms, void* userp) {
  auto* core = static_cast<Core*>(userp);
  if (ms < 0) {
    core->timer.cancel();
    return 0;
  }
  // Setting a new expiry cancels the wait before it, so one timeout is pending at a time. A delay
  // of 0 also goes through the strand instead of calling curl from its own callback.
  core->timer.expires_after(std::chrono::milliseconds(ms));
  core->timer.async_wait(
      asio::bind_executor(core->strand, [weak = core->weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
      }));
  return 0;
}

int Core::close_socket(void* userp, curl_socket_t fd) {
  // Asio must let go before the close: the system may give the number to a new socket at once,
  // which would then meet the old entry.
  static_cast<Core*>(userp)->forget(fd);
  return ::close(fd);
}

void Core::act(curl_socket_t fd, int bits) {
  int running = 0;
  curl_multi_socket_action(multi, fd, bits, &running);
  check_done();
}

void Core::check_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* e = m->easy_handle;
    CURLcode rc = m->data.result;
    Transfer* t = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &t);
    if (t) t->complete(rc);
  }
}

}  // namespace marlith::platform::http_client_detail

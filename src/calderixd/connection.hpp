// One connection of either listener, once admitted: its one request read
// under the head, field, buffer and body limits, handed to the listener's
// router, answered, and the exchange ended so that closing does not reset
// an answer the peer has not read yet; and the short refusals written
// without any routing, which wait for the refused peer to finish. Each task
// holds a permit for its whole life: its connection permit, or one of those
// of connections that wait for their peer. Holds Asio types: included only
// by the daemon's own sources.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "api/http.hpp"
#include "calderixd/daemon.hpp"
#include "platform/permits.hpp"
#include "platform/task.hpp"

namespace calderix::daemon {

// An accepted connection of either listener.
using Stream = boost::asio::generic::stream_protocol::socket;

// One attempt to hand over the bytes without waiting; whatever does not fit
// is dropped, and so is what the peer already sent. The caller closes the
// socket.
void write_once(int fd, const std::string& bytes);

// Serves the connection's one request with the router and closes it.
// `local` is true on the Unix socket, where a peer whose request was read
// whole and that sent nothing more needs no wait for its own close. An
// answer given before the whole request was read waits for the peer on
// either listener. Just before the answer goes out, the connection permit
// is traded for one of `lingering` when one is free: a peer that has its
// answer may connect again at once, and must find the permit back.
platform::Task<void> serve_connection(std::shared_ptr<Stream> stream, std::shared_ptr<api::Router> router,
                                      ServeLimits limits, bool local, platform::Permits::Permit permit,
                                      std::shared_ptr<platform::Permits> lingering);

// Writes the whole refusal, ends our side, and reads and drops what the
// peer still sends, at most `drain` bytes, until it closes; then closes the
// connection. The caller bounds the task's time and closes the connection
// when it aborts the task.
platform::Task<void> linger_refusal(std::shared_ptr<Stream> stream, std::string bytes, std::size_t drain,
                                    platform::Permits::Permit lingering);

}  // namespace calderix::daemon

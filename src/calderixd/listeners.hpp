// The daemon's two listeners and the files beside them: the record that
// binding fills (the API's Unix socket, the browser UI's loopback listener,
// the operator files and what is needed to recognise them again), and the
// clean-up that removes those files when the record goes, while they are
// still the daemon's own. Holds the Asio acceptors: included only by the
// daemon's own sources, never by wider headers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/sessions.hpp"
#include "calderixd/application.hpp"
#include "calderixd/daemon.hpp"

namespace calderix::daemon {

struct Daemon::Impl {
  Impl(boost::asio::local::stream_protocol::acceptor unix, boost::asio::ip::tcp::acceptor browser);
  // Removes the files the daemon made, leaving any that another process
  // replaced or rewrote meanwhile; every error is ignored.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  boost::asio::local::stream_protocol::acceptor unix_listener;
  boost::asio::ip::tcp::acceptor browser_listener;
  std::filesystem::path socket_path;
  std::string origin;
  std::string ui_url;
  std::filesystem::path pairing_file;
  std::filesystem::path endpoint_file;
  std::vector<std::uint32_t> operator_uids;
  std::optional<std::uint32_t> operator_gid;
  std::shared_ptr<Application> application;
  std::optional<api::BrowserSessions> sessions;
  // The socket file as bound: only this file is removed at the end.
  struct stat socket_identity {};
};

}  // namespace calderix::daemon

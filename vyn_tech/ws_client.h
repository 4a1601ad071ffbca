// The relay's secure WebSocket connection, shared by the one-shot requests and
// the session windows. The WebSocket and TLS machinery stays in ws_client.cpp.
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace vyn::ws {

// A failure with the text it is shown with (what()); may be empty.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Url {
  std::string host;  // without brackets for an IPv6 literal
  std::string port;  // "443" when the address names none
  std::string path;  // "/" when the address names none
};
// Only wss:// addresses; throws Error for anything else.
Url parse_url(std::string_view url);

// The HTTPS proxy of the environment (https_proxy, then HTTPS_PROXY), unless
// no_proxy / NO_PROXY names the host (a name, a domain suffix, or "*").
struct Proxy {
  std::string host;
  std::string port;
};
std::optional<Proxy> proxy_for(const Url& url);

struct Options {
  using ms = std::chrono::milliseconds;
  ms open_timeout{10000};   // TCP, proxy tunnel, TLS and the WebSocket handshake together
  ms close_timeout{10000};  // the closing handshake
  // Zero: no idle limit. With keep_alive_pings a ping goes out every
  // idle_timeout / 2, and the connection fails when nothing at all arrives
  // within idle_timeout / 2 of a ping.
  ms idle_timeout{0};
  bool keep_alive_pings = false;
  std::uint64_t max_message = 1048576;
};

struct Message {
  bool binary = false;
  std::string data;
};

// One client connection. Every method is called on the thread that runs the
// io_context, and every callback runs there. The connection may be dropped
// while operations are pending; they complete with errors.
class Client {
 public:
  using Done = std::function<void(std::exception_ptr)>;
  // Exactly one of the two is set: the message, or why no more will come.
  using OnMessage = std::function<void(std::exception_ptr, std::optional<Message>)>;

  Client(boost::asio::io_context& io, Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Resolve, connect (through the proxy when one applies), TLS with the
  // host name verified, WebSocket handshake offering permessage-deflate.
  void open(const Url& url, Done done);
  // One message; call again for the next one.
  void read(OnMessage on_message);
  // Queued; one write in flight at a time, in the order of the calls.
  void write_text(std::string text, Done done = {});
  // A normal closure (1000). Does nothing more when already closing or closed.
  void close(Done done = {});

  // After a read has reported the end: whether the connection ended by a
  // closing handshake with code 1000, 1001 or none, or by our own close.
  bool ended_normally() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vyn::ws

/*
 * Opens a TLS WebSocket, directly or through a CONNECT proxy, and moves whole messages over it
 * with callbacks. Client is a thin handle on a shared Impl, and the asynchronous handlers hold
 * references to that Impl, so it outlives the handle while work is pending. Opening runs as one
 * coroutine under a single deadline; after it, reads gather chunks in rbuf while writes drain a
 * queue one at a time. The closing and we_closed flags, shared by the read and close paths, decide
 * which handler drops the socket and whether the end counts as normal.
 */
#include "vyn_tech/ws_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <deque>
#include <utility>

namespace vyn::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::exception_ptr failure(const error_code& ec) { return std::make_exception_ptr(Error(ec.message())); }

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can have, hence the
  // cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string env(const char* a, const char* b) {
  const char* v = std::getenv(a);
  // An empty first variable counts as unset, so the second one is still consulted.
  if (!v || !*v) v = std::getenv(b);
  return v ? v : "";
}

// "host", "host:port", "[v6]" or "[v6]:port" into host and port.
std::pair<std::string, std::string> split_host_port(std::string_view hp, std::string_view default_port) {
  std::string host, port(default_port);
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) throw Error("invalid address: " + std::string(hp));
    // "[::1]:8443" gives host "::1" and port "8443"; the brackets are dropped here and put back
    // wherever an address is written out.
    host = hp.substr(1, end - 1);
    if (end + 1 < hp.size() && hp[end + 1] == ':') port = hp.substr(end + 2);
  } else if (auto colon = hp.rfind(':'); colon != std::string_view::npos) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  } else {
    host = hp;
  }
  // Also rejects a colon with nothing after it: "host:" does not fall back to the default port.
  if (host.empty() || port.empty()) throw Error("invalid address: " + std::string(hp));
  return {host, port};
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool no_proxy_matches(const Url& url) {
  const std::string list = env("no_proxy", "NO_PROXY");
  const std::string host = lower(url.host);
  std::size_t pos = 0;
  // The last entry sets pos to list.size() + 1, which ends the loop; an empty list makes one pass
  // with an empty entry and matches nothing.
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = lower(list.substr(pos, comma - pos));
    pos = comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    std::string subject = host;
    if (entry.find(':') != std::string::npos && entry.front() != '[') subject = host + ":" + url.port;
    // The added dot keeps the match on a label boundary: "example.com" covers "relay.example.com"
    // but not "badexample.com". An entry with a port, such as "example.com:8443", is compared with
    // host and port together.
    if (subject == entry || (subject.size() > entry.size() && subject.ends_with("." + entry))) return true;
  }
  return false;
}

}  // namespace

Url parse_url(std::string_view url) {
  constexpr std::string_view scheme = "wss://";
  if (url.size() < scheme.size() || lower(std::string(url.substr(0, scheme.size()))) != scheme)
    throw Error("not a wss:// address: " + std::string(url));
  url.remove_prefix(scheme.size());
  auto slash = url.find('/');
  // Without a slash the count is npos, and the whole rest is the authority.
  std::string_view authority = url.substr(0, slash);
  Url u;
  std::tie(u.host, u.port) = split_host_port(authority, "443");
  u.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  return u;
}

std::optional<Proxy> proxy_for(const Url& url) {
  std::string p = env("https_proxy", "HTTPS_PROXY");
  if (p.empty() || no_proxy_matches(url)) return std::nullopt;
  if (auto s = p.find("://"); s != std::string::npos) p.erase(0, s + 3);
  if (auto at = p.rfind('@'); at != std::string::npos) p.erase(0, at + 1);
  if (auto slash = p.find('/'); slash != std::string::npos) p.erase(slash);
  auto [host, port] = split_host_port(p, "80");
  return Proxy{host, port};
}

// The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR apply); the peer
// must present a certificate that it trusts, over TLS 1.2 or later. Streams
// take these settings when they are made.
ssl::context client_tls() {
  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) throw Error("cannot require TLS 1.2");
  return tls;
}

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // Members are built in declaration order, so tls has to stay declared before ws, which is made
  // from it.
  Impl(asio::io_context& io, Options o) : opts(o), tls(client_tls()), resolver(io), deadline(io), ws(io, tls) {}

  Options opts;
  ssl::context tls;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;

  // closing is set by either side of our own shutdown, close() or too_big(); we_closed only by
  // close(). timed_out lets open() report the deadline instead of the error that closing the
  // socket caused.
  bool open = false, closing = false, we_closed = false, normal_end = false, timed_out = false;
  std::string rbuf;
  // Refers to rbuf and exists only while a message is being read; it is reset before rbuf is moved
  // out or replaced.
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> rdyn;
  // The front entry stays here until its write completes, since async_write only borrows its
  // bytes.
  std::deque<std::pair<std::string, Done>> out;
  bool writing = false;

  asio::awaitable<void> tunnel(const Url& url) {
    const std::string target =
        (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + url.port;
    http::request<http::empty_body> req{http::verb::connect, target, 11};
    req.set(http::field::host, target);
    auto& sock = beast::get_lowest_layer(ws);
    co_await http::async_write(sock, req, asio::use_awaitable);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> res;
    res.skip(true);  // a reply to CONNECT has no body
    co_await http::async_read_header(sock, buf, res, asio::use_awaitable);
    if (res.get().result() != http::status::ok)
      throw Error("Tunnel connection failed: " + std::to_string(res.get().result_int()) + " " +
                  std::string(res.get().reason()));
    // Bytes already read past the header sit in buf, where the TLS layer would not see them, so
    // going on would lose them.
    if (buf.size() != 0) throw Error("Tunnel connection failed: unexpected data from the proxy");
  }

  // The url is taken by value because the coroutine runs on after open() has returned and the
  // caller's object may be gone.
  asio::awaitable<void> connect(Url url) {
    const std::optional<Proxy> proxy = proxy_for(url);
    const std::string& host = proxy ? proxy->host : url.host;
    const std::string& port = proxy ? proxy->port : url.port;
    auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
    if (proxy) co_await tunnel(url);

    auto& tls_stream = ws.next_layer();
    tls_stream.set_verify_mode(ssl::verify_peer);
    // OpenSSL checks the name itself, so that a mismatch has a verify result
    // of its own to report like any other.
    SSL* const s = tls_stream.native_handle();
    // A certificate lists addresses apart from names, so a literal is checked as an address, and
    // no server name is sent for it because SNI carries host names only.
    const bool ip = is_ip_literal(url.host);
    if (ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), url.host.c_str()) != 1
           : SSL_set_tlsext_host_name(s, url.host.c_str()) != 1 || SSL_set1_host(s, url.host.c_str()) != 1)
      throw Error(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()).message());
    auto [tls_err] = co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tls_err) {
      // "certificate verify failed" alone does not say what was wrong with it.
      const long verdict = SSL_get_verify_result(s);
      if (verdict != X509_V_OK)
        throw Error("certificate verify failed: " + std::string(X509_verify_cert_error_string(verdict)));
      throw boost::system::system_error(tls_err);
    }

    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    ws.set_option(deflate);
    ws.read_message_max(0);  // see read_more
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();  // the opening deadline covers it
    t.idle_timeout = opts.idle_timeout.count() > 0
                         ? std::chrono::duration_cast<websocket::stream_base::duration>(opts.idle_timeout)
                         : websocket::stream_base::none();
    t.keep_alive_pings = opts.keep_alive_pings;
    ws.set_option(t);
    std::string host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    // The default port is left out of the Host header: port 443 gives "relay.example", port 8443
    // gives "relay.example:8443".
    if (url.port != "443") host_header += ":" + url.port;
    co_await ws.async_handshake(host_header, url.path, asio::use_awaitable);
    t.handshake_timeout = opts.close_timeout;  // from now on it bounds the closing handshake
    ws.set_option(t);
  }

  // The size limit is kept here rather than by the stream: the stream fails an
  // oversized message by tearing the connection down, and what reaches the
  // reader is then a TLS error about the teardown instead of the message's size.
  void read_more(std::shared_ptr<OnMessage> cb) {
    // Room is what remains plus one byte, so that an oversized message can be noticed below. With
    // a limit of 1048576 and 1048000 bytes held, it is 577. The inner min keeps the unsigned
    // subtraction from wrapping, and a single read is capped at 1 MiB.
    const std::size_t room = opts.max_message - std::min<std::uint64_t>(rbuf.size(), opts.max_message) + 1;
    ws.async_read_some(*rdyn, std::min<std::size_t>(room, 1 << 20),
                       [self = shared_from_this(), cb](error_code ec, std::size_t) {
                         if (ec) return self->ended(ec, *cb);
                         // Checked before is_message_done, so a message that is complete but one
                         // byte too long is refused as well.
                         if (self->rbuf.size() > self->opts.max_message) return self->too_big(*cb);
                         if (!self->ws.is_message_done()) return self->read_more(cb);
                         self->rdyn.reset();
                         (*cb)(nullptr, Message{self->ws.got_binary(), std::move(self->rbuf)});
                       });
  }

  // The stream keeps its idle timer running after a failure; stop it and drop
  // the socket so that nothing holds the event loop any longer.
  void finish() {
    ws.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // Setting closing first makes a later close() return without starting a second closing
  // handshake. The reader hears of the size only once the handshake has finished or failed, and
  // its outcome is ignored.
  void too_big(const OnMessage& cb) {
    rdyn.reset();
    rbuf = std::string();
    closing = true;
    ws.async_close(websocket::close_code::too_big, [self = shared_from_this(), cb](error_code) {
      self->open = false;
      self->finish();
      cb(failure(websocket::error::message_too_big), std::nullopt);
    });
  }

  void ended(error_code ec, const OnMessage& cb) {
    rdyn.reset();
    open = false;
    // While a close is under way its own handler calls finish(); dropping the socket here would
    // cut that handshake short.
    if (!closing) finish();
    std::exception_ptr e = failure(ec);
    // A close frame is judged by its code, and a missing code counts as normal. Code 1011 with
    // reason "oops" gives "received close code 1011 (oops)". After other errors the end is normal
    // only if close() was called.
    if (ec == websocket::error::closed) {
      const auto code = ws.reason().code;
      normal_end = we_closed || code == websocket::close_code::normal || code == websocket::close_code::going_away ||
                   code == websocket::close_code::none;
      if (!normal_end) {
        std::string text = "received close code " + std::to_string(code);
        if (!ws.reason().reason.empty())
          text += " (" + std::string(ws.reason().reason.data(), ws.reason().reason.size()) + ")";
        e = std::make_exception_ptr(Error(text));
      }
    } else {
      normal_end = we_closed;
    }
    cb(e, std::nullopt);
  }

  void start_write() {
    // The stream allows one write at a time; a call made during a write leaves its text in the
    // queue for the handler to pick up.
    if (writing || out.empty()) return;
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(out.front().first), [self = shared_from_this()](error_code ec, std::size_t) {
      Done done = std::move(self->out.front().second);
      self->out.pop_front();
      self->writing = false;
      // The next write starts before done is called, so a text queued from inside done goes behind
      // those already waiting. After an error the rest of the queue is still tried, and each entry
      // gets its own result.
      self->start_write();
      if (done) done(ec ? failure(ec) : nullptr);
    });
  }
};

Client::Client(asio::io_context& io, Options opts) : impl_(std::make_shared<Impl>(io, opts)) {}
Client::~Client() = default;

void Client::open(const Url& url, Done done) {
  auto im = impl_;
  im->deadline.expires_after(im->opts.open_timeout);
  im->deadline.async_wait([im](error_code ec) {
    // An error here means that the timer was cancelled because connect has finished.
    if (ec) return;
    im->timed_out = true;
    // Cancelling covers the name lookup and closing the socket covers the later steps; the pending
    // operation then fails and the coroutine ends.
    im->resolver.cancel();
    error_code ignored;
    beast::get_lowest_layer(im->ws).socket().close(ignored);
  });
  asio::co_spawn(im->ws.get_executor(), im->connect(url), [im, done = std::move(done)](std::exception_ptr e) {
    im->deadline.cancel();
    if (e && im->timed_out) e = failure(beast::error::timeout);
    if (!e) {
      im->open = true;
    } else {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& se) {
        e = failure(se.code());  // the code's own text, without the "what: " decoration
      } catch (...) {
      }
    }
    done(e);
  });
}

void Client::read(OnMessage on_message) {
  // Starts each message with an empty buffer. Only one read may be pending, as a second call would
  // replace the buffer under the first.
  impl_->rbuf = std::string();
  impl_->rdyn.emplace(impl_->rbuf);
  impl_->read_more(std::make_shared<OnMessage>(std::move(on_message)));
}

void Client::write_text(std::string text, Done done) {
  impl_->out.emplace_back(std::move(text), std::move(done));
  impl_->start_write();
}

void Client::close(Done done) {
  auto im = impl_;
  if (!im->open || im->closing) {
    // Posted rather than called at once, so done does not run inside the caller's own call to
    // close().
    if (done) asio::post(im->ws.get_executor(), [done = std::move(done)] { done(nullptr); });
    return;
  }
  // Set before the handshake starts, so that a read ending meanwhile leaves the socket to this
  // handler and counts the end as normal.
  im->closing = im->we_closed = true;
  im->ws.async_close(websocket::close_code::normal, [im, done = std::move(done)](error_code ec) {
    im->open = false;
    im->finish();
    if (done) done(ec ? failure(ec) : nullptr);
  });
}

bool Client::ended_normally() const { return impl_->normal_end; }

}  // namespace vyn::ws

/*
 * Opens a connection, sends one message and waits for one reply, all in handlers on a private
 * event loop. The handlers leave their outcome in locals, which are judged only after the loop has
 * run out of work.
 */
#include "vyn_tech/relay_call.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "vyn_tech/ws_client.h"

namespace vyn {

json relay_call(const json& msg, double timeout, std::string_view url) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout));
  ws::Options opts;
  opts.open_timeout = limit;
  opts.close_timeout = std::chrono::seconds(10);
  opts.max_message = 1048576;
  opts.keep_alive_pings = false;

  const ws::Url where = ws::parse_url(url);
  const std::string text = dump(msg);
  boost::asio::io_context io;
  ws::Client conn(io, opts);
  boost::asio::steady_timer reply_timer(io);
  std::exception_ptr err;
  std::optional<ws::Message> reply;
  bool timed_out = false;

  conn.open(where, [&](std::exception_ptr e) {
    if (e) {
      err = e;
      return;
    }
    conn.write_text(text, [&](std::exception_ptr e) {
      if (e && !err) err = e;
    });
    // The reply gets its own full period from here: with timeout 15, opening may take 15 s and the
    // reply another 15 s.
    reply_timer.expires_after(limit);
    reply_timer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      timed_out = true;
      conn.close();
    });
    conn.read([&](std::exception_ptr e, std::optional<ws::Message> m) {
      reply_timer.cancel();
      // After a timeout the failed read merely reflects the close made by the timer, so its error
      // is not kept.
      if (m) reply = std::move(m);
      else if (!timed_out) err = e;
      conn.close();
    });
  });
  io.run();

  if (reply) return parse_json(reply->data);
  if (timed_out) throw ws::Error("");
  if (!err) throw ws::Error("the connection ended without a reply");
  std::rethrow_exception(err);
}

}  // namespace vyn

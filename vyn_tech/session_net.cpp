/*
 * Runs one session's relay connection on a detached thread and exchanges data with the UI thread.
 * Screen images go through a single slot that holds the newest one, status texts through a queue
 * that keeps them in order, each under its own mutex. Input and close requests travel the other
 * way as tasks posted to the network loop, so the connection itself is used only on the network
 * thread. The loop ends with the connection, after which a last status line is queued.
 */
#include "vyn_tech/session_net.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "vyn_tech/ws_client.h"

namespace vyn {

namespace asio = boost::asio;

namespace {
constexpr const char* ack = R"({"type":"ack"})";

std::string text_of_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}
}  // namespace

// The strand is built from io's executor, so io must stay declared first.
struct SessionNet::Loop {
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
};

SessionNet::SessionNet(std::shared_ptr<AppLink> app, std::string relay_url, Timing timing)
    : app_(std::move(app)), url_(std::move(relay_url)), timing_(timing), loop_(std::make_unique<Loop>()) {}

// Tasks still queued on a loop that has finished are destroyed here, unrun.
SessionNet::~SessionNet() = default;

void SessionNet::start(const json& first_msg) {
  // The thread's shared pointer keeps this object alive until net_main returns, even if the window
  // has dropped its own. The object must therefore already be owned by a shared_ptr.
  std::thread([self = shared_from_this(), first = first_msg] { self->net_main(first); }).detach();
}

void SessionNet::net_main(const json& first) {
  loop_set_ = true;
  // The closing text if nothing more specific replaces it before the connection ends.
  end_msg_ = "Disconnected.";
  ws::Options opts;
  opts.open_timeout = timing_.open;
  opts.close_timeout = timing_.close;
  opts.idle_timeout = timing_.idle;
  opts.keep_alive_pings = true;
  opts.max_message = timing_.max_message;
  ws::Client conn(loop_->io, opts);
  try {
    conn.open(ws::parse_url(url_), [this, &conn, &first](std::exception_ptr e) {
      if (e) {
        end_msg_ = "Connection failed: " + text_of_error(e);
        return;
      }
      // ws before closed, against close_connection's closed before ws: one of
      // the two sides sees the other and closes.
      ws_ = &conn;
      if (closed_) {
        conn.close();
        return;
      }
      conn.write_text(dump(first));
      read_next();
    });
    loop_->io.run();
  } catch (const std::exception& e) {  // an address that is not wss://
    end_msg_ = std::string("Connection failed: ") + e.what();
  }
  // conn dies when this function returns, so the pointer is cleared first; send and
  // close_connection then find no connection and post nothing.
  ws_ = nullptr;
  live_ = false;
  status("■ " + end_msg_);
  app_->refresh_later();
}

// Keeps one read outstanding at a time: the next starts only after the current message has been
// dealt with.
void SessionNet::read_next() {
  ws::Client& conn = *ws_.load();
  conn.read([this, &conn](std::exception_ptr e, std::optional<ws::Message> m) {
    if (!m) {
      // A normal end keeps the text set earlier, for example by "host_left" or "error".
      if (!conn.ended_normally()) end_msg_ = "Connection failed: " + text_of_error(e);
      conn.close();
      return;
    }
    if (m->binary) {
      {
        std::lock_guard lk(lock_);
        // An image the UI has not taken yet is overwritten, so a slow window skips images instead
        // of falling behind.
        latest_ = std::move(m->data);
      }
      // The next read waits until the acknowledgement has gone out.
      conn.write_text(ack, [this](std::exception_ptr) { read_next(); });
      return;
    }
    try {
      on_text(m->data);
    } catch (const std::exception& x) {
      end_msg_ = std::string("Connection failed: ") + x.what();
      conn.close();
      return;
    }
    read_next();
  });
}

void SessionNet::on_text(const std::string& text) {
  const json m = parse_json(text);
  if (!m.is_object()) throw ws::Error("the relay sent a message that is not a JSON object");
  const auto type = m.find("type");
  // Messages without a text type are ignored, as are types that no branch below names.
  if (type == m.end() || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "waiting") {
    status("Waiting for the customer to click Allow…");
  } else if (t == "session_start") {
    // From here on send lets input through; before this it is dropped.
    live_ = true;
    status("Connected — click the screen to send keystrokes.");
  } else if (t == "screen_info") {
    for (const char* k : {"w", "h"})
      if (!m.contains(k)) throw ws::Error(std::string("screen_info without ") + k);
    const std::string size = text_of(m["w"]) + "×" + text_of(m["h"]);
    if (m.contains("view_only") && truthy(m["view_only"])) {
      const std::string device = m.contains("device") && truthy(m["device"]) ? text_of(m["device"]) : "iPhone";
      status("Connected — " + device + " screen " + size +
             ". VIEW ONLY: Apple does not allow remote control of iPhones/iPads.");
    } else {
      status("Connected — remote screen " + size + ". Click the screen to type.");
    }
  } else if (t == "error") {
    // Kept as the closing text too, so it appears again after "■ " when the connection ends.
    // Reading goes on until then.
    end_msg_ = m.contains("message") ? text_of(m["message"]) : "Error";
    status(end_msg_);
    if (m.contains("code") && m["code"] == "need_yubikey") app_->need_key();
  } else if (t == "host_left") {
    end_msg_ = "The remote PC disconnected.";
  }
}

void SessionNet::send(const json& m) {
  if (!live_ || !loop_set_ || !ws_) return;
  // The message is turned into text on the calling thread, so the task holds no reference to m.
  asio::post(loop_->strand, [this, text = dump(m)]() mutable {
    // Runs on the network thread inside its loop, where ws is the live connection or none.
    if (ws::Client* c = ws_.load()) c->write_text(std::move(text));
  });
}

void SessionNet::close_connection() {
  // If the connection is still being opened, nothing is posted; the open handler finds closed_ set
  // and closes it.
  closed_ = true;
  if (loop_set_ && ws_) {
    asio::post(loop_->strand, [this] {
      if (ws::Client* c = ws_.load()) c->close();
    });
  }
}

std::optional<std::string> SessionNet::take_latest() {
  std::lock_guard lk(lock_);
  std::optional<std::string> out = std::move(latest_);
  // Moving out of an optional leaves it engaged, so without the reset the next call would return a
  // moved-from string instead of nothing.
  latest_.reset();
  return out;
}

std::optional<std::string> SessionNet::next_status() {
  std::lock_guard lk(q_m_);
  if (ui_q_.empty()) return std::nullopt;
  std::string s = std::move(ui_q_.front());
  ui_q_.pop_front();
  return s;
}

void SessionNet::status(std::string text) {
  std::lock_guard lk(q_m_);
  ui_q_.push_back(std::move(text));
}

}  // namespace vyn

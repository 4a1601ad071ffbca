/*
 * Exercises the bundled libraries one after another and writes a line per check, then an overall
 * result, to a report file. A check passes by returning, with an optional detail text, and fails
 * by throwing; the runner catches the exception, so later checks still run. The WebSocket check
 * plays both server and client on one event loop in the calling thread. Failed checks only change
 * the return value, while a report that cannot be written is thrown to the caller.
 */
#include "vyn_tech/selftest.h"

#include <cxxabi.h>
#include <turbojpeg.h>
#undef DLLEXPORT  // turbojpeg.h and tcl.h both define it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/json.h"
#include "base/platform.h"
#include "base/tk.h"
#include "qmrnupd/update_client.h"
#include "vyn_tech/settings.h"

namespace vyn {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Works only inside a catch block; with no exception being handled it returns "unknown".
std::string current_error_kind() {
  std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && name ? name.get() : t->name();
  // Drop namespaces, not the template arguments.
  size_t cut = full.find('<');
  // The search for the last "::" starts at the first '<', so "vyn::AssertionError" becomes
  // "AssertionError" and "a::B<c::D>" becomes "B<c::D>".
  size_t colon = full.rfind("::", cut == std::string::npos ? std::string::npos : cut);
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

namespace {

// Compresses a 64 by 48 image of one colour and decompresses it again. Only the library's return
// codes decide; the pixels are not compared, as JPEG is lossy.
void jpeg() {
  const int w = 64, h = 48;
  std::vector<unsigned char> rgb(static_cast<size_t>(w * h * 3));
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 200, rgb[i + 1] = 100, rgb[i + 2] = 40;
  std::unique_ptr<void, int (*)(tjhandle)> enc(tjInitCompress(), &tjDestroy);
  if (!enc) throw std::runtime_error(tjGetErrorStr2(nullptr));
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // libjpeg's own defaults: quality 75, 4:2:0.
  if (tjCompress2(enc.get(), rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 75, 0) != 0)
    throw std::runtime_error(tjGetErrorStr2(enc.get()));
  // The copy lets the library's buffer be freed at once, so a throw in the decoding steps cannot
  // leak it.
  std::vector<unsigned char> copy(buf, buf + size);
  tjFree(buf);
  std::unique_ptr<void, int (*)(tjhandle)> dec(tjInitDecompress(), &tjDestroy);
  int dw = 0, dh = 0, sub = 0, space = 0;
  if (!dec || tjDecompressHeader3(dec.get(), copy.data(), copy.size(), &dw, &dh, &sub, &space) != 0)
    throw std::runtime_error(tjGetErrorStr2(dec.get()));
  std::vector<unsigned char> out(static_cast<size_t>(dw * dh * 3));
  if (tjDecompress2(dec.get(), copy.data(), copy.size(), out.data(), dw, 0, dh, TJPF_RGB, 0) != 0)
    throw std::runtime_error(tjGetErrorStr2(dec.get()));
}

// The stream is taken by value so that the coroutine's frame owns it for as long as the echo loop
// runs.
asio::awaitable<void> echo(websocket::stream<beast::tcp_stream> ws) {
  co_await ws.async_accept(asio::use_awaitable);
  for (;;) {
    beast::flat_buffer buf;
    try {
      co_await ws.async_read(buf, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      co_return;  // the connection closed
    }
    // The answer keeps the text or binary kind of the message received; the client checks for
    // text.
    ws.text(ws.got_text());
    co_await ws.async_write(buf.data(), asio::use_awaitable);
  }
}

// Here the refusal is the success: only UpdateError counts as one. Any other exception leaves this
// function and is reported as a failure, as is a manifest that verify accepts.
std::optional<std::string> crypto() {
  const auto product = std::string(UPD_PRODUCT);
  json m{{"product", product},
         {"version", "1.0.0"},
         {"url", qmrnupd::FEEDS.at(product).url + "x.exe"},
         {"sha256", std::string(64, '0')},
         {"size", 1},
         {"min_edition", "lite"},
         {"notes", ""},
         {"sig", "AAAA"}};
  try {
    qmrnupd::verify(product, m);
  } catch (const qmrnupd::UpdateError&) {
    return "forged manifest refused";
  }
  throw AssertionError("a forged manifest was accepted");
}

void ui() {
  tk::Interp in;
  // Hidden before the first update, so the main window does not appear during the test.
  in({"wm", "withdraw", "."});
  {
    // The inner scope ends the photo while the application still exists, before "." is destroyed.
    std::vector<unsigned char> black(8 * 8 * 3, 0);
    tk::Photo photo(in);
    photo.put_rgb(black.data(), 8, 8, 8 * 3);
  }
  in({"ttk::notebook", ".nb"});
  // Handles the pending events, so the notebook's geometry and drawing work is done rather than
  // left in the queue.
  in.update();
  in({"destroy", "."});
}

std::optional<std::string> asset(const char* name) {
  std::filesystem::path p = platform::program_dir() / "assets" / name;
  // With an error code the query returns false instead of throwing, so an unreadable path is
  // reported like a missing file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec))
    throw MissingFileError(std::string("assets\\") + name + " is not in the build");
  return p.string();
}

}  // namespace

std::string ws_loopback() {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back for the client; the listener is
  // bound before either coroutine starts.
  tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  unsigned short port = server.local_endpoint().port();
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto peer = co_await server.async_accept(asio::use_awaitable);
        co_await echo(websocket::stream<beast::tcp_stream>(std::move(peer)));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        websocket::stream<beast::tcp_stream> ws(io);
        co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                           asio::use_awaitable);
        co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", asio::use_awaitable);
        ws.text(true);
        // The temporary string lives until the whole co_await expression ends, so the buffer stays
        // valid during the write.
        co_await ws.async_write(asio::buffer(std::string("qmrn")), asio::use_awaitable);
        beast::flat_buffer buf;
        co_await ws.async_read(buf, asio::use_awaitable);
        bool echoed = ws.got_text() && beast::buffers_to_string(buf.data()) == "qmrn";
        co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
        server.close();
        if (!echoed) throw AssertionError("");
      },
      [&](std::exception_ptr e) {
        failure = e;
        // A client that fails before connecting would leave the accept pending and io.run() would
        // never return; closing the acceptor cancels it. After a good run this is a harmless
        // second close.
        server.close();
      });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return "Boost.Beast " + std::to_string(BOOST_BEAST_VERSION) + " round trip ok";
}

int selftest(const std::filesystem::path& out_file) {
  std::vector<std::string> lines;
  bool ok = true;
  // Turns the outcome of one check into a report line, such as "ok    logo  (True)". The kind of
  // error is read inside the handlers, where the exception is still current.
  auto check = [&](const std::string& name, const std::function<std::optional<std::string>()>& fn) {
    try {
      auto detail = fn();
      lines.push_back("ok    " + name + (detail && !detail->empty() ? "  (" + *detail + ")" : ""));
    } catch (const std::exception& e) {
      ok = false;
      lines.push_back("FAIL  " + name + ": " + current_error_kind() + ": " + e.what());
    } catch (...) {
      ok = false;
      lines.push_back("FAIL  " + name + ": " + current_error_kind() + ": ");
    }
  };
  // Adapts a step that returns nothing to the signature that check expects.
  auto none = [](auto step) {
    return [step]() -> std::optional<std::string> {
      step();
      return std::nullopt;
    };
  };
  check("version " + std::string(VERSION), [] { return std::nullopt; });
  check("JPEG decode", none(jpeg));
  check("websocket connection", [] { return ws_loopback(); });
  check("update signature check", crypto);
  check("window (Tk + images)", none(ui));
  check("window icon", [] { return asset("vyntech.ico"); });
  check("logo", [] {
    asset("qmrn_banner.png");
    return std::optional<std::string>("True");
  });
  lines.push_back(ok ? "RESULT: OK" : "RESULT: FAILED");

  auto cannot_write = [&] {
    // Streams need not set errno, so a failure that left it at 0 is reported as EIO.
    return std::system_error(errno ? errno : EIO, std::generic_category(),
                             "cannot write the self-test report " + out_file.string());
  };
  errno = 0;
  std::ofstream f(out_file, std::ios::out | std::ios::trunc);  // text mode: CR LF on Windows
  if (!f) throw cannot_write();
  for (const auto& line : lines) f << line << '\n';
  // After a failed write, close is skipped and errno keeps what that write left. A stream still
  // good here can fail in close, hence the second test below.
  if (f) {
    errno = 0;
    f.close();  // the last of it is written here
  }
  if (!f) throw cannot_write();
  return ok ? 0 : 1;
}

}  // namespace vyn

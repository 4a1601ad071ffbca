// Program entry: the self-test form of the command line, or the main window.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "base/platform.h"
#include "vyn_config.h"
#include "vyn_tech/selftest.h"
#include "vyn_tech/tech_app.h"

#ifdef VYN_DEMO
// The relay fixture listens on whatever port was free; whoever started it says which.
static std::string demo_relay_url() {
  const char* port = std::getenv("VYN_DEMO_RELAY_PORT");
  const std::string_view p = port ? port : "";
  int n = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (ec != std::errc() || end != p.data() + p.size() || n < 1 || n > 65535)
    throw std::runtime_error("VYN_DEMO_RELAY_PORT must name the relay fixture's port");
  return "wss://localhost:" + std::to_string(n) + "/vyn/";
}
#endif

int main(int argc, char** argv) {
  vyn::platform::ensure_std_streams();
  vyn::platform::set_app_user_model_id(vyn::config::app_user_model_id);
  int status = 0;
  try {
    if (argc >= 3 && std::strcmp(argv[1], "--selftest") == 0) {
      status = vyn::selftest(argv[2]);
    } else {
      vyn::TechAppOptions opts;
#ifdef VYN_DEMO
      opts.relay_url = demo_relay_url();
#endif
      vyn::TechApp app(std::move(opts));
      app.run();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vyn_tech: %s\n", e.what());
    status = 1;
  } catch (...) {
    status = 1;
  }
  // Workers and session threads may still run: end without waiting for them.
  std::fflush(nullptr);
  _exit(status);
}

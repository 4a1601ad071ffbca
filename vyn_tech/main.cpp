// Program entry: the self-test form of the command line, or the main window.
#include <cstdio>
#include <exception>
#include <unistd.h>

#include <cstring>

#include "base/platform.h"
#include "qmrnupd/selftest.h"
#include "tech_app.h"
#include "vyn_config.h"

int main(int argc, char** argv) {
  vyn::platform::ensure_std_streams();
  vyn::platform::set_app_user_model_id(vyn::config::app_user_model_id);
  int status = 0;
  try {
    if (argc >= 3 && std::strcmp(argv[1], "--selftest") == 0) {
      status = qmrnupd::selftest(argv[2]);
    } else {
      vyn::TechAppOptions opts;
#ifdef VYN_DEMO_RELAY_URL
      opts.relay_url = VYN_DEMO_RELAY_URL;  // the console built for the local relay fixture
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

// Program entry: the self-test form of the command line, or the main window.
#include <cstdio>
#include <exception>
#include <unistd.h>

#include "base/platform.h"
#include "tech_app.h"
#include "vyn_config.h"

int main(int, char**) {
  vyn::platform::ensure_std_streams();
  vyn::platform::set_app_user_model_id(vyn::config::app_user_model_id);
  int status = 0;
  try {
    vyn::TechApp app;
    app.run();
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

// The console against a relay that streams screens (the relay fixture): one
// session window opened at once, as joining by code opens it. From the first
// picture drawn it counts SECONDS and then prints the frames the window drew
// in that time and the process's CPU share; it ends when the session does.
//
// usage: stream_console RELAY_URL SECONDS   (SSL_CERT_FILE trusts the relay)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "vyn_tech/session_net.h"
#include "vyn_tech/session_window.h"
#include "vyn_tech/tech_app.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Watch {
  vyn::TechApp& app;
  std::weak_ptr<vyn::SessionWindow> win;
  double seconds;
  Clock::time_point t0, end_by;
  int frames0 = 0;
  double cpu0 = 0;
  bool started = false, reported = false;

  void tick() {
    auto w = win.lock();
    const auto now = Clock::now();
    if (!w || now > end_by) return finish(w.get());
    if (!started && w->frames_shown() > 0) {
      started = true;
      t0 = now, frames0 = w->frames_shown(), cpu0 = cpu_seconds();
    }
    if (started && !reported && now - t0 >= std::chrono::duration<double>(seconds)) {
      const double s = std::chrono::duration<double>(now - t0).count();
      const int n = w->frames_shown() - frames0;
      std::printf("shown %d frames in %.1f s: %.1f a second; CPU %.0f%% of one core\n", n, s, n / s,
                  100 * (cpu_seconds() - cpu0) / s);
      std::fflush(stdout);
      reported = true;
    }
    // The relay closes the session after its stream: then the count is complete.
    if (reported && w->status().rfind("\u25a0", 0) == 0) return finish(w.get());
    app.tk().after(20, [this] { tick(); });
  }
  void finish(vyn::SessionWindow* w) {
    if (!reported) std::printf("the stream ended before %.0f s of pictures%s\n", seconds, w ? "" : " (no window)");
    if (w) std::printf("session: %s\n", w->status().c_str());
    std::fflush(stdout);
    app.tk()({"destroy", "."});
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RELAY_URL SECONDS\n", argv[0]);
    return 2;
  }
  vyn::TechAppOptions opts;
  opts.relay_url = argv[1];
  opts.assets_dir = VYN_ASSETS;
  opts.start_jobs = false;
  vyn::TechApp app(std::move(opts));
  const auto& link = app.link();
  auto net = std::make_shared<vyn::SessionNet>(link, link->relay_url());
  auto win =
      vyn::SessionWindow::open(app.tk(), "Stream", link->tech_msg("join", vyn::json{{"code", "1234567890"}}), net);
  const double seconds = std::stod(argv[2]);
  Watch watch{app,
              win,
              seconds,
              {},
              Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 60))};
  app.tk().after(20, [&] { watch.tick(); });
  app.run();
  std::fflush(nullptr);
  _exit(0);  // the session's thread may still run
}

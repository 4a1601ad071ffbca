// The session window's frame path per frame, side by side with the bare
// TurboJPEG decode of the same frames and (from a file of results) the Pillow
// + ImageTk pipeline.
//
// usage: frame_bench FRAMEDIR ITER PILLOW_RESULTS WxH...
// FRAMEDIR holds WxH-N.jpg; PILLOW_RESULTS has "pillow WxH MS" lines (or is "-").
#include <turbojpeg.h>
#undef DLLEXPORT

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/tk.h"
#include "vyn_tech/frame.h"

namespace {

constexpr int CW = 1280, CH = 771;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<Bytes> load(const std::filesystem::path& dir, const std::string& size) {
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(size + "-", 0) == 0) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> out;
  for (const auto& p : paths) {
    std::ifstream f(p, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s FRAMEDIR ITER PILLOW_RESULTS WxH...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int iters = std::stoi(argv[2]);
  std::map<std::string, double> pillow;
  if (std::string(argv[3]) != "-") {
    std::ifstream f(argv[3]);
    std::string word, size;
    double v;
    while (f >> word >> size >> v) pillow[size] = v;
  }

  vyn::tk::Interp tk;
  tk({"canvas", ".c", "-width", CW, "-height", CH, "-background", "black", "-highlightthickness", 0});
  tk({"pack", ".c"});
  tk.update();
  vyn::tk::Photo photo(tk);
  vyn::FrameDecoder dec;
  tjhandle tj = tjInitDecompress();
  Bytes rgb;
  bool item = false;

  std::printf("per-frame medians in ms, %d frames each, into a %dx%d canvas\n", iters, CW, CH);
  std::printf("%-10s %8s %10s %8s %8s %8s | %12s %12s\n", "screen", "bare", "dec+scale", "put", "drawn", "pillow",
              "dec+sc/bare", "drawn/pillow");
  int status = 0;
  for (int a = 4; a < argc; ++a) {
    const std::string size = argv[a];
    const auto frames = load(dir, size);
    if (frames.empty()) {
      std::fprintf(stderr, "no frames %s-*.jpg in %s\n", size.c_str(), dir.c_str());
      return 2;
    }
    std::vector<double> bare, decscale, put, drawn;
    for (int i = 0; i < iters; ++i) {
      const Bytes& f = frames[static_cast<std::size_t>(i) % frames.size()];
      int w = 0, h = 0, samp = 0, cs = 0;
      auto t0 = Clock::now();
      tjDecompressHeader3(tj, f.data(), f.size(), &w, &h, &samp, &cs);
      rgb.resize(static_cast<std::size_t>(w) * h * 3);
      if (tjDecompress2(tj, f.data(), f.size(), rgb.data(), w, w * 3, h, TJPF_RGB, 0) != 0) return 1;
      bare.push_back(ms(Clock::now() - t0));
    }
    for (int i = 0; i < iters; ++i) {
      const Bytes& f = frames[static_cast<std::size_t>(i) % frames.size()];
      auto t0 = Clock::now();
      if (!dec.decode({f.data(), f.size()})) return 1;
      auto box = vyn::fit_box(dec.width(), dec.height(), CW, CH);
      auto v = dec.render(box->dw, box->dh);
      auto t1 = Clock::now();
      photo.put_rgbx(v.px, v.w, v.h, v.pitch);
      auto t2 = Clock::now();
      if (!item) {
        tk({".c", "create", "image", box->ox, box->oy, "-anchor", "nw", "-image", photo, "-tags", "img"});
        item = true;
      } else {
        tk({".c", "coords", "img", box->ox, box->oy});
        tk({".c", "itemconfigure", "img", "-image", photo});
      }
      tk({"update", "idletasks"});
      auto t3 = Clock::now();
      decscale.push_back(ms(t1 - t0));
      put.push_back(ms(t2 - t1));
      drawn.push_back(ms(t3 - t0));
    }
    const double b = median(bare), ds = median(decscale), d = median(drawn);
    const auto p = pillow.find(size);
    char pil[32] = "-", ratio[32] = "-";
    if (p != pillow.end()) {
      std::snprintf(pil, sizeof pil, "%.2f", p->second);
      std::snprintf(ratio, sizeof ratio, "%.3f", d / p->second);
    }
    std::printf("%-10s %8.2f %10.2f %8.2f %8.2f %8s | %12.3f %12s\n", size.c_str(), b, ds, median(put), d, pil,
                ds / b, ratio);
    if (size == "1920x1080") {
      const bool ok_dec = ds <= 1.5 * b, ok_pil = p == pillow.end() || d <= 0.25 * p->second;
      std::printf("  targets for %s: dec+scale <= 1.5 x bare: %s; drawn <= 0.25 x pillow: %s\n", size.c_str(),
                  ok_dec ? "met" : "MISSED", p == pillow.end() ? "not measured" : ok_pil ? "met" : "MISSED");
      if (!ok_dec || !ok_pil) status = 1;
    }
  }
  tjDestroy(tj);
  return status;
}

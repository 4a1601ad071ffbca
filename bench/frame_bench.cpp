// The session window's frame path per frame, side by side with bare TurboJPEG
// decodes of the same frames and with the Pillow + ImageTk pipeline, in
// rounds: each round runs a batch of every pipeline, so that the ratios of
// one round are taken at one moment of a busy machine.
//
// usage: frame_bench FRAMEDIR ROUNDS BATCH [PILLOW_COMMAND...]
// FRAMEDIR holds KIND-WxH-N.jpg (KIND full: every frame another screen;
// still: one screen in which little changes). PILLOW_COMMAND (if given)
// starts bench/pillow_frame.py on the same folder.
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#undef DLLEXPORT

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/tk.h"
#include "vyn_tech/frame.h"

// Passed to posix_spawnp, so the child gets this process's environment.
extern char** environ;

namespace {

constexpr int CW = 1280, CH = 771;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using Times = std::vector<double>;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's order stays. {3, 1, 2} gives 2, {4, 1, 3, 2} gives (2 + 3) /
// 2 = 2.5, and an empty list gives 0.
double median(Times v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The first number in the file is the one-minute average. If it cannot be read, the result is 0.
double load_average() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

// Frames of one kind and size, used as a ring: with three frames take gives 0, 1, 2, 0. The
// position is shared by the pipelines that call take, so each goes on where the last one stopped.
// There must be at least one frame, as load ensures.
struct Stream {
  std::string kind, size;
  std::vector<Bytes> frames;
  std::size_t next = 0;
  const Bytes& take() {
    const Bytes& f = frames[next];
    next = (next + 1) % frames.size();
    return f;
  }
  std::string name() const { return kind + " " + size; }
};

std::vector<Stream> load(const std::filesystem::path& dir) {
  // The inner map is keyed by the frame number, so frame 10 follows frame 9 whatever order the
  // directory lists them in.
  std::map<std::pair<std::string, std::string>, std::map<int, Bytes>> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().stem().string();  // KIND-WxH-N
    // "still-1920x1080-12" has its hyphens at 5 and 15, which gives the kind "still", the size
    // "1920x1080" and the number 12. A name with fewer than two hyphens is skipped.
    const auto a = n.find('-'), b = n.rfind('-');
    if (e.path().extension() != ".jpg" || a == std::string::npos || a == b) continue;
    std::ifstream f(e.path(), std::ios::binary);
    found[{n.substr(0, a), n.substr(a + 1, b - a - 1)}][std::stoi(n.substr(b + 1))] =
        Bytes(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<Stream> out;
  for (auto& [key, frames] : found) {
    Stream s{key.first, key.second, {}, 0};
    for (auto& [i, bytes] : frames) s.frames.push_back(std::move(bytes));
    out.push_back(std::move(s));
  }
  // full before still, then by the number of pixels
  std::sort(out.begin(), out.end(), [](const Stream& x, const Stream& y) {
    // stol stops at the "x", so "1920x1080" gives 1920 * 1080 = 2073600. Comparing the text would
    // put "1280x720" before "640x480".
    auto px = [](const std::string& s) { return std::stol(s) * std::stol(s.substr(s.find('x') + 1)); };
    return std::pair{x.kind, px(x.size)} < std::pair{y.kind, px(y.size)};
  });
  return out;
}

// The Pillow pipeline in a process of its own, fed one batch at a time.
class Pillow {
 public:
  // One pipe feeds the child's standard input and the other reads its standard output. The parent
  // keeps the opposite ends as buffered streams.
  explicit Pillow(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child closes the original descriptors once they are duplicated. If it kept the writing
    // end of its own input, it would never see that input end.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends, so that reading reaches end of file when the child exits
    // instead of waiting forever.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  // Sends an empty line and closes the pipes, then waits for the child to exit so that no zombie
  // is left.
  ~Pillow() {
    std::fputs("\n", to_);
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // Sends one line such as "full 1920x1080 20" and expects one line with 20 times in return. The
  // call blocks until the child has finished its batch, so the pipelines do not run at the same
  // time.
  Times batch(const Stream& s, int n) {
    std::fprintf(to_, "%s %s %d\n", s.kind.c_str(), s.size.c_str(), n);
    // Without the flush the request could stay in the buffer while both processes wait for each
    // other.
    std::fflush(to_);
    std::string line;
    // End of file also ends the line, so a child that died gives too few numbers and the count
    // check below throws.
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line += static_cast<char>(c);
    std::istringstream in(line);
    Times t{std::istream_iterator<double>(in), {}};
    if (static_cast<int>(t.size()) != n) throw std::runtime_error("the Pillow pipeline gave no times");
    return t;
  }

 private:
  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// What one pipeline gave in one round.
struct Round {
  // Each list gets one time in ms per frame. drawn spans the whole frame, so it includes dec_scale
  // and put as well as the redraw.
  Times bare_rgb, bare_yuv, dec_scale, put, drawn, pillow;
  long rows_put = 0, rows = 0;
};

struct Bench {
  // Declared before photo because members are destroyed in reverse: the photo's destructor still
  // needs the interpreter.
  vyn::tk::Interp tk;
  std::unique_ptr<vyn::tk::Photo> photo;
  vyn::FrameDecoder dec;
  tjhandle tj = tjInitDecompress();
  Bytes rgb;
  std::array<Bytes, 3> planes;
  // Where the image item now lies; empty until the item exists.
  std::optional<vyn::Box> shown;

  Bench() {
    tk({"canvas", ".c", "-width", CW, "-height", CH, "-background", "black", "-highlightthickness", 0});
    tk({"pack", ".c"});
    // Handles the pending window events now, so that this work does not fall into the first timed
    // frame.
    tk.update();
    photo = std::make_unique<vyn::tk::Photo>(tk);
  }
  ~Bench() { tjDestroy(tj); }

  // As the session window does it: decode for the canvas, scale, put what
  // changed, move the one image item only when its box moves, draw.
  void ours(Stream& s, int n, Round& r) {
    // Untimed, the frame before: the photo shows what this stream showed
    // last, as if the other streams had never been there.
    const Bytes& last = s.frames[(s.next + s.frames.size() - 1) % s.frames.size()];
    // With next at 0 and 10 frames, (0 + 9) % 10 picks frame 9. Without this put the first timed
    // one would be compared with another stream's picture and could hand over far more rows than
    // the stream itself changes.
    if (dec.decode({last.data(), last.size()}, CW, CH)) {
      const auto box = *vyn::fit_box(dec.width(), dec.height(), CW, CH);
      const auto v = dec.render(box.dw, box.dh);
      photo->put_opaque(v.px, v.w, v.h, v.pitch);
    }
    for (int i = 0; i < n; ++i) {
      const Bytes& f = s.take();
      const auto t0 = Clock::now();
      if (!dec.decode({f.data(), f.size()}, CW, CH)) throw std::runtime_error("cannot decode a frame");
      const auto box = *vyn::fit_box(dec.width(), dec.height(), CW, CH);
      const auto v = dec.render(box.dw, box.dh);
      const auto t1 = Clock::now();
      r.rows_put += photo->put_opaque(v.px, v.w, v.h, v.pitch);
      r.rows += v.h;
      const auto t2 = Clock::now();
      // The item is created once and serves all streams, since they share the photo: a put changes
      // what it shows without another canvas command.
      if (!shown) tk({".c", "create", "image", box.ox, box.oy, "-anchor", "nw", "-image", *photo, "-tags", "img"});
      else if (box.ox != shown->ox || box.oy != shown->oy) tk({".c", "coords", "img", box.ox, box.oy});
      shown = box;
      // Tk delays redrawing until it is idle. Running the idle tasks here makes the redraw part of
      // this frame's drawn time.
      tk({"update", "idletasks"});
      const auto t3 = Clock::now();
      r.dec_scale.push_back(ms(t1 - t0));
      r.put.push_back(ms(t2 - t1));
      r.drawn.push_back(ms(t3 - t0));
    }
  }

  void bare(Stream& s, int n, Round& r) {
    // RGB and YUV run in separate loops over successive frames. With a batch of 20 and a long
    // enough ring, ours takes frames 0-19, this loop 20-39 and the next 40-59.
    for (int i = 0; i < n; ++i) {
      const Bytes& f = s.take();
      int w = 0, h = 0, samp = 0, cs = 0;
      auto t0 = Clock::now();
      tjDecompressHeader3(tj, f.data(), f.size(), &w, &h, &samp, &cs);
      // Rows are packed at w * 3 bytes, so 1920x1080 needs 6220800 bytes. The resize is timed, but
      // costs next to nothing once the buffer has that size.
      rgb.resize(static_cast<std::size_t>(w) * h * 3);
      if (tjDecompress2(tj, f.data(), f.size(), rgb.data(), w, w * 3, h, TJPF_RGB, 0) != 0)
        throw std::runtime_error("bare decode failed");
      r.bare_rgb.push_back(ms(Clock::now() - t0));
    }
    for (int i = 0; i < n; ++i) {
      const Bytes& f = s.take();
      int w = 0, h = 0, samp = 0, cs = 0;
      auto t0 = Clock::now();
      tjDecompressHeader3(tj, f.data(), f.size(), &w, &h, &samp, &cs);
      std::array<unsigned char*, 3> p{};
      std::array<int, 3> strides{};
      // Gray frames have only the brightness plane; the other pointers stay null. For a 1920x1080
      // frame with 4:2:0 subsampling the planes are 1920x1080, 960x540 and 960x540. This decode
      // skips the conversion to RGB.
      for (int k = 0; k < (samp == TJSAMP_GRAY ? 1 : 3); ++k) {
        strides[k] = tjPlaneWidth(k, w, samp);
        planes[k].resize(static_cast<std::size_t>(strides[k]) * tjPlaneHeight(k, h, samp));
        p[k] = planes[k].data();
      }
      if (tjDecompressToYUVPlanes(tj, f.data(), f.size(), p.data(), w, strides.data(), h, 0) != 0)
        throw std::runtime_error("bare YUV decode failed");
      r.bare_yuv.push_back(ms(Clock::now() - t0));
    }
  }

  // One whole 1280x720 picture put n times, two pictures in turn so that
  // every row changes: with an alpha channel and without one.
  std::pair<double, double> layouts(Stream& s, int n) {
    std::array<Bytes, 2> pics;
    for (auto& p : pics) {
      const Bytes& f = s.take();
      dec.decode({f.data(), f.size()}, CW, CH);
      const auto v = dec.render(1280, 720);
      // Copied out of the decoder's view so that both pictures are at hand during the timed puts.
      p.assign(v.px, v.px + static_cast<std::size_t>(v.pitch) * v.h);
    }
    Times alpha, opaque;
    for (int i = 0; i < 2 * n; ++i) {
      // The pictures go on alternating where the method changes: with n = 3 the order is 0, 1, 0
      // with alpha, then 1, 0, 1 without. So put_opaque does not start on a picture the photo
      // already holds.
      const Bytes& p = pics[i % 2];
      const auto t0 = Clock::now();
      if (i < n) photo->put_rgbx(p.data(), 1280, 720, 1280 * 4);
      else photo->put_opaque(p.data(), 1280, 720, 1280 * 4);
      (i < n ? alpha : opaque).push_back(ms(Clock::now() - t0));
      // Outside the timed span: only the put is measured, and its redraw is finished before the
      // next one starts.
      tk({"update", "idletasks"});
    }
    return {median(alpha), median(opaque)};
  }
};

void ratio_line(const char* what, const std::vector<double>& per_round) {
  std::printf("  %-18s", what);
  for (double r : per_round) std::printf(" %.3f", r);
  const auto [lo, hi] = std::minmax_element(per_round.begin(), per_round.end());
  std::printf("  | median %.3f  min %.3f  max %.3f\n", median(per_round), *lo, *hi);
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FRAMEDIR ROUNDS BATCH [PILLOW_COMMAND...]\n", argv[0]);
    return 2;
  }
  auto streams = load(argv[1]);
  const int rounds = std::stoi(argv[2]), batch = std::stoi(argv[3]);
  if (streams.empty()) throw std::runtime_error(std::string("no KIND-WxH-N.jpg frames in ") + argv[1]);
  std::unique_ptr<Pillow> pillow;
  if (argc > 4) pillow = std::make_unique<Pillow>(std::vector<std::string>(argv + 4, argv + argc));

  Bench bench;
  const double load_before = load_average();
  // Indexed by stream, then by round, so that ratios can be formed within one round and medians
  // over all of them.
  std::vector<std::vector<Round>> got(streams.size(), std::vector<Round>(rounds));
  std::vector<std::pair<double, double>> layout(rounds);
  Stream* layout_frames = nullptr;
  // The layout test runs only when there are full frames of this size. The pointer stays valid
  // because streams does not grow after this.
  for (auto& s : streams)
    if (s.kind == "full" && s.size == "1920x1080") layout_frames = &s;
  for (int r = 0; r < rounds; ++r) {
    // All pipelines take their turn on one stream before the next stream starts, which keeps the
    // times that are later divided close together.
    for (std::size_t i = 0; i < streams.size(); ++i) {
      bench.ours(streams[i], batch, got[i][r]);
      if (pillow) got[i][r].pillow = pillow->batch(streams[i], batch);
      bench.bare(streams[i], batch, got[i][r]);
    }
    if (layout_frames) layout[r] = bench.layouts(*layout_frames, batch);
  }

  std::printf(
      "the frame path per frame in ms into a %dx%d canvas: %d rounds, each a batch of %d frames of every\n"
      "pipeline in turn (load average %.1f at the start, %.1f at the end)\n\n",
      CW, CH, rounds, batch, load_before, load_average());
  std::printf("%-16s %8s %8s %9s %7s %7s %7s %9s\n", "stream", "bare-rgb", "bare-yuv", "dec+scale", "put", "drawn",
              "pillow", "rows put");
  // The member pointer chooses the pipeline. Times from all rounds are pooled before the median is
  // taken, so a table entry is not a median of round medians.
  auto all = [&](std::size_t i, Times Round::*field) {
    Times t;
    for (const auto& r : got[i]) t.insert(t.end(), (r.*field).begin(), (r.*field).end());
    return median(t);
  };
  for (std::size_t i = 0; i < streams.size(); ++i) {
    long put = 0, rows = 0;
    // Sums over all rounds give the share of rows handed to Tk: 54 of 1080 rows print as 5.0%.
    for (const auto& r : got[i]) put += r.rows_put, rows += r.rows;
    char pil[16] = "-";
    if (pillow) std::snprintf(pil, sizeof pil, "%.2f", all(i, &Round::pillow));
    std::printf("%-16s %8.2f %8.2f %9.2f %7.2f %7.2f %7s %8.1f%%\n", streams[i].name().c_str(),
                all(i, &Round::bare_rgb), all(i, &Round::bare_yuv), all(i, &Round::dec_scale), all(i, &Round::put),
                all(i, &Round::drawn), pil, 100.0 * put / rows);
  }
  std::printf("\nratios of the round medians, round by round:\n");
  for (std::size_t i = 0; i < streams.size(); ++i) {
    std::printf("%s\n", streams[i].name().c_str());
    auto per_round = [&](Times Round::*num, Times Round::*den) {
      std::vector<double> v;
      // Medians are taken inside the round first: 4 ms drawn against 8 ms for Pillow gives 0.500.
      // Load that slows both alike then largely cancels out.
      for (const auto& r : got[i]) v.push_back(median(r.*num) / median(r.*den));
      return v;
    };
    if (pillow) ratio_line("drawn / pillow", per_round(&Round::drawn, &Round::pillow));
    ratio_line("dec+scale / yuv", per_round(&Round::dec_scale, &Round::bare_yuv));
    ratio_line("dec+scale / rgb", per_round(&Round::dec_scale, &Round::bare_rgb));
  }
  if (layout_frames) {
    std::vector<double> v;
    Times a, o;
    // A ratio below 1 means that the put without alpha took less time in that round.
    for (auto [alpha, opaque] : layout) v.push_back(opaque / alpha), a.push_back(alpha), o.push_back(opaque);
    std::printf("whole 1280x720 put, without alpha / with alpha (%.2f / %.2f ms):\n", median(o), median(a));
    ratio_line("opaque / alpha", v);
  }
  return 0;
} catch (const std::exception& e) {
  // Failures from the whole of main arrive here after its locals are destroyed, so the child
  // process has been waited for. Exit code 1 means a failure and 2 wrong usage.
  std::fprintf(stderr, "frame_bench: %s\n", e.what());
  return 1;
}

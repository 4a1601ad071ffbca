#include "vyn_tech/frame.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

extern "C" {
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

// Both headers define DLLEXPORT, differently.
#undef DLLEXPORT
#include "base/image.h"
#include "base/tk.h"

namespace vyn {

std::optional<Box> fit_box(int w, int h, int cw, int ch) {
  if (w <= 0 || h <= 0 || cw < 10 || ch < 10) return std::nullopt;
  const double s = std::min(static_cast<double>(cw) / w, static_cast<double>(ch) / h);
  Box b;
  b.dw = std::max(1, static_cast<int>(w * s));
  b.dh = std::max(1, static_cast<int>(h * s));
  // Never negative (the product is truncated), so this is the floor.
  b.ox = (cw - b.dw) / 2;
  b.oy = (ch - b.dh) / 2;
  return b;
}

std::optional<std::pair<double, double>> norm_point(const Box& box, double x, double y) {
  const double nx = (x - box.ox) / box.dw;
  const double ny = (y - box.oy) / box.dh;
  if (nx >= 0.0 && nx <= 1.0 && ny >= 0.0 && ny <= 1.0) return std::pair{nx, ny};
  return std::nullopt;
}

namespace {

// A byte buffer that only grows, aligned for the SIMD code of the scaler.
class Buf {
 public:
  Buf() = default;
  ~Buf() { av_free(p_); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  void swap(Buf& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(cap_, o.cap_);
  }
  std::uint8_t* get(std::size_t n) {
    // Slack at the end: some scaler loops read a little past the last row.
    n += 64;
    if (n > 0xffffffffu) throw std::bad_alloc();
    av_fast_malloc(&p_, &cap_, n);
    if (!p_) {
      cap_ = 0;
      throw std::bad_alloc();
    }
    return p_;
  }
  std::uint8_t* data() const { return p_; }

 private:
  std::uint8_t* p_ = nullptr;
  unsigned cap_ = 0;
};

constexpr int align64(int v) { return (v + 63) & ~63; }

// Y, Cb, Cr planes laid out as TurboJPEG reads and writes them.
struct Planes {
  int w = 0, h = 0, samp = TJSAMP_444;
  int n = 0;  // 1 for greyscale
  std::array<int, 3> pw{}, ph{}, stride{};
  std::array<Buf, 3> buf;

  void layout(int width, int height, int subsamp) {
    w = width;
    h = height;
    samp = subsamp;
    n = subsamp == TJSAMP_GRAY ? 1 : 3;
    for (int i = 0; i < n; ++i) {
      pw[i] = tjPlaneWidth(i, w, samp);
      ph[i] = tjPlaneHeight(i, h, samp);
      if (pw[i] <= 0 || ph[i] <= 0) throw std::runtime_error("bad plane size");
      stride[i] = align64(pw[i]);
      buf[i].get(static_cast<std::size_t>(stride[i]) * ph[i]);
    }
  }
  std::array<std::uint8_t*, 3> ptrs() const { return {buf[0].data(), buf[1].data(), buf[2].data()}; }
  void swap(Planes& o) noexcept {
    std::swap(w, o.w);
    std::swap(h, o.h);
    std::swap(samp, o.samp);
    std::swap(n, o.n);
    std::swap(pw, o.pw);
    std::swap(ph, o.ph);
    std::swap(stride, o.stride);
    for (int i = 0; i < 3; ++i) buf[i].swap(o.buf[i]);
  }
};

// One decoded picture: YUV planes from a JPEG, or RGBX rows from a PNG.
struct Picture {
  enum Kind { NONE, YUV, RGBX } kind = NONE;
  Planes yuv;  // at the full size divided by den
  Buf rgbx;
  Buf jpeg;  // the JPEG itself, for decoding it again at another reduction
  std::size_t jpeg_len = 0;
  int w = 0, h = 0;  // the full size, whatever size it was decoded at
  int den = 1;
  void swap(Picture& o) noexcept {
    std::swap(kind, o.kind);
    yuv.swap(o.yuv);
    rgbx.swap(o.rgbx);
    jpeg.swap(o.jpeg);
    std::swap(jpeg_len, o.jpeg_len);
    std::swap(w, o.w);
    std::swap(h, o.h);
    std::swap(den, o.den);
  }
};

// How much TurboJPEG reduces a w x h picture that is drawn dw x dh: the
// largest of its fast factors (1/2, 1/4, 1/8; the others are slower than a
// full decode) that divides both sides, so that the smaller picture covers
// exactly the same ground, and that still leaves the bilinear filter two and
// a half times to shrink by either way. With less, the decoder's own much
// sharper filter shows: the two steps then no longer look like one bilinear
// reduction of the whole picture.
int reduction(int w, int h, int dw, int dh) {
  for (int den : {8, 4, 2})
    if (w % den == 0 && h % den == 0 && 2 * (w / den) >= 5 * dw && 2 * (h / den) >= 5 * dh) return den;
  return 1;
}

bool too_big(long long w, long long h) {
  constexpr long long max = FrameDecoder::MAX_PIXELS;
  // Each side first: two 32-bit sides would overflow the product.
  return w <= 0 || h <= 0 || w > max || h > max || w * h > max;
}

// The scans of a JPEG stream, counted up to limit + 1. Only markers are
// looked at; the decoder judges everything else.
long long count_scans(std::span<const std::uint8_t> d, long long limit) {
  long long scans = 0;
  std::size_t at = 2;  // after SOI
  while (at + 4 <= d.size() && d[at] == 0xff) {
    const std::uint8_t marker = d[at + 1];
    if (marker == 0xd9) break;                                          // EOI
    if (marker == 0xff || marker == 0x01 || (marker & 0xf8) == 0xd0) {  // fill byte, TEM, RSTn
      at += marker == 0xff ? 1 : 2;
      continue;
    }
    at += 2 + (static_cast<std::size_t>(d[at + 2]) << 8 | d[at + 3]);
    if (marker != 0xda) continue;
    if (++scans > limit) break;
    // Entropy-coded data runs to the next marker that is neither a stuffed
    // zero nor a restart marker.
    for (;;) {
      const void* ff = at < d.size() ? std::memchr(d.data() + at, 0xff, d.size() - at) : nullptr;
      if (!ff) return scans;
      at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - d.data());
      if (at + 1 >= d.size()) return scans;
      const std::uint8_t next = d[at + 1];
      if (next != 0 && next != 0xff && (next & 0xf8) != 0xd0) break;
      ++at;
    }
  }
  return scans;
}

}  // namespace

struct FrameDecoder::Impl {
  // Separate handles: a failed decompression can leave its handle in a state
  // that the YUV decoding would trip over.
  tjhandle tj = tjInitDecompress();
  tjhandle tj_yuv = tjInitDecompress();
  Picture cur, work;  // work is decoded into, then swapped in on success
  Planes scaled;      // the current picture's planes at the drawn size
  Buf out;            // RGBX at the drawn size
  SwsContext* luma = nullptr;
  SwsContext* chroma = nullptr;
  SwsContext* packed = nullptr;

  ~Impl() {
    sws_freeContext(luma);
    sws_freeContext(chroma);
    sws_freeContext(packed);
    if (tj) tjDestroy(tj);
    if (tj_yuv) tjDestroy(tj_yuv);
  }

  // den_for(w, h) gives the reduction for a picture of that full size.
  template <class DenFor>
  bool decode_jpeg(std::span<const std::uint8_t> d, DenFor den_for) {
    if (!tj) tj = tjInitDecompress();
    if (!tj) return false;
    if (jpeg_into_work(d, den_for)) return true;
    // A failed decompression leaves its warning set on the handle, failing
    // every later image: start the next one on a fresh handle.
    tjDestroy(tj);
    tj = tjInitDecompress();
    return false;
  }

  template <class DenFor>
  bool jpeg_into_work(std::span<const std::uint8_t> d, DenFor den_for) {
    int w = 0, h = 0, samp = -1, cs = -1;
    auto* src = d.data();
    const auto len = static_cast<unsigned long>(d.size());
    if (tjDecompressHeader3(tj, src, len, &w, &h, &samp, &cs) != 0) return false;
    if (samp < 0 || cs == TJCS_CMYK || cs == TJCS_YCCK || too_big(w, h)) return false;
    const long long scans_allowed = MAX_SCAN_PIXELS / (static_cast<long long>(w) * h);
    if (count_scans(d, scans_allowed) > scans_allowed) return false;
    const int den = den_for(w, h);
    const tjscalingfactor f{1, den};
    const int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
    work.yuv.layout(sw, sh, samp);
    auto planes = work.yuv.ptrs();
    // Any warning (a truncated or damaged stream) counts as a failure: the
    // picture must be decoded completely. So stop at the first one, and at
    // an absurd number of scans, each of which is a pass over every block.
    constexpr int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    if (tjDecompressToYUVPlanes(tj, src, len, planes.data(), sw, work.yuv.stride.data(), sh, flags) != 0) return false;
    std::memcpy(work.jpeg.get(d.size()), d.data(), d.size());
    work.jpeg_len = d.size();
    work.kind = Picture::YUV;
    work.w = w;
    work.h = h;
    work.den = den;
    return true;
  }

  bool decode_png(std::span<const std::uint8_t> d) {
    // The size is in the header chunk, which comes first: check it before
    // anything of that size is allocated.
    auto be32 = [&](std::size_t at) {
      return static_cast<long long>(d[at]) << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
    };
    if (d.size() < 33 || too_big(be32(16), be32(20))) return false;
    auto img = vyn::decode_png({reinterpret_cast<const char*>(d.data()), d.size()});
    if (!img) return false;
    std::uint8_t* px = work.rgbx.get(img->rgba.size());
    std::memcpy(px, img->rgba.data(), img->rgba.size());
    for (std::size_t i = 0; i < img->rgba.size(); i += 4) {
      // The canvas behind the picture is black: show it as the canvas would.
      const unsigned a = px[i + 3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) px[i + c] = static_cast<std::uint8_t>((px[i + c] * a + 127) / 255);
      px[i + 3] = 255;
    }
    work.kind = Picture::RGBX;
    work.w = img->width;
    work.h = img->height;
    work.den = 1;
    return true;
  }

  SwsContext* context(SwsContext*& ctx, int sw, int sh, AVPixelFormat fmt, int dw, int dh) {
    ctx = sws_getCachedContext(ctx, sw, sh, fmt, dw, dh, fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!ctx) throw std::runtime_error("cannot scale the picture");
    return ctx;
  }

  static void scale_plane(SwsContext* ctx, const std::uint8_t* src, int sstride, int sh, std::uint8_t* dst,
                          int dstride) {
    const std::uint8_t* s[4] = {src, nullptr, nullptr, nullptr};
    std::uint8_t* o[4] = {dst, nullptr, nullptr, nullptr};
    int ss[4] = {sstride, 0, 0, 0};
    int ds[4] = {dstride, 0, 0, 0};
    sws_scale(ctx, s, ss, 0, sh, o, ds);
  }

  // The decoder reads the planes' padding columns and rows: repeat the edge
  // into them rather than leaving stale bytes there.
  static void fill_padding(std::uint8_t* p, int stride, int w, int h, int pw, int ph) {
    if (pw > w)
      for (int y = 0; y < h; ++y)
        std::memset(p + static_cast<std::size_t>(y) * stride + w, p[static_cast<std::size_t>(y) * stride + w - 1],
                    pw - w);
    for (int y = h; y < ph; ++y)
      std::memcpy(p + static_cast<std::size_t>(y) * stride, p + static_cast<std::size_t>(h - 1) * stride, pw);
  }

  View to_rgbx(const Planes& pl) {
    const int pitch = pl.w * 4;
    std::uint8_t* dst = out.get(static_cast<std::size_t>(pitch) * pl.h);
    auto planes = pl.ptrs();
    const std::uint8_t* src[3] = {planes[0], planes[1], planes[2]};
    if (tjDecodeYUVPlanes(tj_yuv, src, pl.stride.data(), pl.samp, dst, pl.w, pitch, pl.h, TJPF_RGBX, 0) != 0)
      throw std::runtime_error(tjGetErrorStr2(tj_yuv));
    return {dst, pl.w, pl.h, pitch};
  }

  View render(int dw, int dh) {
    if (cur.kind == Picture::NONE || dw <= 0 || dh <= 0) throw std::logic_error("nothing to render");
    if (cur.kind == Picture::RGBX) {
      if (dw == cur.w && dh == cur.h) return {cur.rgbx.data(), cur.w, cur.h, cur.w * 4};
      const int pitch = dw * 4;
      std::uint8_t* dst = out.get(static_cast<std::size_t>(pitch) * dh);
      scale_plane(context(packed, cur.w, cur.h, AV_PIX_FMT_RGBA, dw, dh), cur.rgbx.data(), cur.w * 4, cur.h, dst,
                  pitch);
      return {dst, dw, dh, pitch};
    }
    // The same picture at the same size always comes out the same, however
    // it was decoded before: a canvas resize decodes it again if need be.
    if (const int den = reduction(cur.w, cur.h, dw, dh); den != cur.den) {
      if (!decode_jpeg({cur.jpeg.data(), cur.jpeg_len}, [den](int, int) { return den; }))
        throw std::runtime_error("cannot decode the picture again");
      cur.swap(work);
    }
    const Planes& src = cur.yuv;
    if (dw == src.w && dh == src.h) return to_rgbx(src);
    scaled.layout(dw, dh, src.samp);
    // Luma from the picture's own size, so its padding never stretches it.
    scale_plane(context(luma, src.w, src.h, AV_PIX_FMT_GRAY8, dw, dh), src.buf[0].data(), src.stride[0], src.h,
                scaled.buf[0].data(), scaled.stride[0]);
    fill_padding(scaled.buf[0].data(), scaled.stride[0], dw, dh, scaled.pw[0], scaled.ph[0]);
    if (src.n == 3) {
      SwsContext* c = context(chroma, src.pw[1], src.ph[1], AV_PIX_FMT_GRAY8, scaled.pw[1], scaled.ph[1]);
      for (int i = 1; i < 3; ++i)
        scale_plane(c, src.buf[i].data(), src.stride[i], src.ph[i], scaled.buf[i].data(), scaled.stride[i]);
    }
    return to_rgbx(scaled);
  }
};

FrameDecoder::FrameDecoder() : p_(std::make_unique<Impl>()) {
  if (!p_->tj || !p_->tj_yuv) throw std::runtime_error("cannot start the JPEG decoder");
}
FrameDecoder::~FrameDecoder() = default;

bool FrameDecoder::decode(std::span<const std::uint8_t> d, int cw, int ch) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  bool ok = false;
  try {
    if (d.size() >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff)
      ok = p_->decode_jpeg(d, [cw, ch](int w, int h) {
        const auto box = fit_box(w, h, cw, ch);
        return box ? reduction(w, h, box->dw, box->dh) : 1;
      });
    else if (d.size() >= 8 && std::equal(kPng, kPng + 8, d.begin())) ok = p_->decode_png(d);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) p_->cur.swap(p_->work);
  return ok;
}

bool FrameDecoder::has_image() const { return p_->cur.kind != Picture::NONE; }
int FrameDecoder::width() const { return p_->cur.w; }
int FrameDecoder::height() const { return p_->cur.h; }

std::pair<int, int> FrameDecoder::decoded_size() const {
  const auto& c = p_->cur;
  return c.kind == Picture::YUV ? std::pair{c.yuv.w, c.yuv.h} : std::pair{c.w, c.h};
}

FrameDecoder::View FrameDecoder::render(int dw, int dh) { return p_->render(dw, dh); }

int FrameDecoder::put(tk::Photo& photo, int dw, int dh) {
  View v = render(dw, dh);
  return photo.put_opaque(v.px, v.w, v.h, v.pitch);
}

}  // namespace vyn

// Test pictures for the frame path: generated RGB content, JPEG and PNG
// encoders, and a plain float bilinear reference to compare scaled output with.
#pragma once
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace frame_images {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
  int w = 0, h = 0;
  Bytes px;  // 3 bytes a pixel, no padding
  std::uint8_t* at(int x, int y) { return &px[(static_cast<std::size_t>(y) * w + x) * 3]; }
  const std::uint8_t* at(int x, int y) const { return &px[(static_cast<std::size_t>(y) * w + x) * 3]; }
};

// Desktop-like content: gradients, hard-edged windows, thin lines, noise.
// The blocks are coloured so that chroma planes carry real detail.
inline Rgb make_rgb(int w, int h, unsigned seed = 1) {
  Rgb img{w, h, Bytes(static_cast<std::size_t>(w) * h * 3)};
  unsigned s = seed * 2654435761u + 12345u;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = img.at(x, y);
      p[0] = static_cast<std::uint8_t>(255 * x / std::max(1, w - 1));
      p[1] = static_cast<std::uint8_t>(255 * y / std::max(1, h - 1));
      p[2] = static_cast<std::uint8_t>((x + y) * 3);
      const int bx = x * 8 / std::max(1, w), by = y * 6 / std::max(1, h);
      if ((bx + by) % 3 == 0) {  // a "window" with a title bar
        p[0] = static_cast<std::uint8_t>(40 + 50 * bx);
        p[1] = static_cast<std::uint8_t>(200 - 30 * by);
        p[2] = 230;
      }
      if (x % 17 == 0 || y % 13 == 0) p[0] = p[1] = p[2] = 20;  // "text" strokes
      s = s * 1103515245u + 12345u;
      const int n = static_cast<int>((s >> 16) % 9) - 4;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::clamp(p[c] + n, 0, 255));
    }
  return img;
}

// A desktop as a screen shows it: a gradient background, a photo, windows
// with title bars and lines of 1-pixel text in a 5x7 font, a task bar.
inline Rgb make_screen(int w, int h, unsigned seed = 1) {
  static constexpr std::uint8_t font[10][7] = {
      {14, 17, 19, 21, 25, 17, 14}, {4, 12, 4, 4, 4, 4, 14},    {14, 17, 1, 2, 4, 8, 31},   {31, 2, 4, 2, 1, 17, 14},
      {2, 6, 10, 18, 31, 2, 2},     {31, 16, 30, 1, 1, 17, 14}, {6, 8, 16, 30, 17, 17, 14}, {31, 1, 2, 4, 8, 8, 8},
      {14, 17, 17, 14, 17, 17, 14}, {0, 0, 14, 1, 15, 17, 15}};
  Rgb img{w, h, Bytes(static_cast<std::size_t>(w) * h * 3)};
  auto fill = [&](int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
        auto* p = img.at(x, y);
        p[0] = r, p[1] = g, p[2] = b;
      }
  };
  for (int y = 0; y < h; ++y)
    fill(0, y, w, y + 1, static_cast<std::uint8_t>(20 + 40 * y / h), static_cast<std::uint8_t>(60 + 80 * y / h),
         static_cast<std::uint8_t>(120 + 100 * y / h));
  unsigned s = seed * 2654435761u + 7u;
  auto rnd = [&](int n) {
    s = s * 1103515245u + 12345u;
    return static_cast<int>((s >> 8) % static_cast<unsigned>(std::max(1, n)));
  };
  // the photo: smooth colour waves
  const int px0 = w * 3 / 5, py0 = h / 10, pw = w / 3, ph = h / 3;
  for (int y = py0; y < std::min(h, py0 + ph); ++y)
    for (int x = px0; x < std::min(w, px0 + pw); ++x) {
      auto* p = img.at(x, y);
      const double u = static_cast<double>(x - px0) / pw, v = static_cast<double>(y - py0) / ph;
      p[0] = static_cast<std::uint8_t>(128 + 100 * std::sin(6 * u + 2 * v));
      p[1] = static_cast<std::uint8_t>(128 + 90 * std::sin(4 * v - 3 * u));
      p[2] = static_cast<std::uint8_t>(128 + 80 * std::cos(5 * u * v + 1));
    }
  for (int k = 0; k < 5; ++k) {
    const int x0 = rnd(w * 2 / 3), y0 = rnd(h * 2 / 3), x1 = x0 + w / 3, y1 = y0 + h / 3;
    fill(x0 - 1, y0 - 1, x1 + 1, y1 + 1, 90, 90, 90);
    fill(x0, y0, x1, y1, 245, 245, 245);
    fill(x0, y0, x1, y0 + 24, static_cast<std::uint8_t>(50 + 30 * k), 90, 170);
    for (int ty = y0 + 32; ty + 9 < y1; ty += 14)
      for (int tx = x0 + 8; tx + 6 < x1 - 8; tx += 6) {
        if (rnd(7) == 0) continue;  // a space
        const auto& g = font[rnd(10)];
        for (int r = 0; r < 7; ++r)
          for (int c = 0; c < 5; ++c)
            if (g[r] >> (4 - c) & 1) fill(tx + c, ty + r, tx + c + 1, ty + r + 1, 20, 20, 20);
      }
  }
  fill(0, h - 40, w, h, 30, 30, 40);
  for (int i = 0; i + 52 < w; i += 60)
    fill(i + 8, h - 34, i + 52, h - 6, static_cast<std::uint8_t>(70 + (i * 13) % 150), 110, 200);
  return img;
}

inline Bytes jpeg(const Rgb& img, int samp, int quality = 95, int flags = 0) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  int rc = tjCompress2(tj, img.px.data(), img.w, img.w * 3, img.h, TJPF_RGB, &out, &len, samp, quality, flags);
  Bytes b;
  if (rc == 0) b.assign(out, out + len);
  tjFree(out);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("tjCompress2 failed");
  return b;
}

// A JPEG cut at its scans: what comes before the first one, then each scan
// with the tables written just before it (a progressive encoder writes new
// Huffman tables for each), then the end marker.
struct Scans {
  Bytes head;
  std::vector<Bytes> scans;
  Bytes tail;

  Bytes join() const {
    Bytes out = head;
    for (const auto& s : scans) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
};

inline Scans split_scans(const Bytes& jpg) {
  Scans out;
  std::size_t at = 2, unit = 2;  // after SOI
  auto seg_len = [&](std::size_t i) { return static_cast<std::size_t>(jpg[i + 2]) << 8 | jpg[i + 3]; };
  while (at + 4 <= jpg.size() && jpg[at] == 0xff && jpg[at + 1] != 0xd9) {
    const std::uint8_t marker = jpg[at + 1];
    at += 2 + seg_len(at);
    if (marker >= 0xc0 && marker <= 0xc2) {  // the frame header ends the head
      out.head.assign(jpg.begin(), jpg.begin() + static_cast<std::ptrdiff_t>(at));
      unit = at;
    }
    if (marker != 0xda) continue;
    // Entropy-coded data runs to the next marker that is neither a stuffed
    // zero nor a restart marker.
    while (at + 1 < jpg.size() && !(jpg[at] == 0xff && jpg[at + 1] != 0 && (jpg[at + 1] & 0xf8) != 0xd0)) ++at;
    out.scans.emplace_back(jpg.begin() + static_cast<std::ptrdiff_t>(unit),
                           jpg.begin() + static_cast<std::ptrdiff_t>(at));
    unit = at;
  }
  out.tail.assign(jpg.begin() + static_cast<std::ptrdiff_t>(unit), jpg.end());
  if (out.head.empty() || out.scans.empty()) throw std::runtime_error("no scans");
  return out;
}

// The successive-approximation byte (Ah << 4 | Al) of a scan made by split_scans.
inline std::uint8_t& scan_ah_al(Bytes& scan) {
  std::size_t at = 0;
  while (!(scan[at] == 0xff && scan[at + 1] == 0xda))
    at += 2 + (static_cast<std::size_t>(scan[at + 2]) << 8 | scan[at + 3]);
  const std::size_t len = static_cast<std::size_t>(scan[at + 2]) << 8 | scan[at + 3];
  return scan[at + 2 + len - 1];
}

// A grey progressive JPEG of one flat colour: each scan codes its blocks as
// long end-of-band runs, so a scan costs a few dozen bytes however large the
// picture while the decoder still visits every block in it.
inline Bytes flat_progressive(int w, int h) {
  return jpeg(Rgb{w, h, Bytes(static_cast<std::size_t>(w) * h * 3, 128)}, TJSAMP_GRAY, 90, TJFLAG_PROGRESSIVE);
}

// A PNG signature and header chunk claiming w x h, and nothing after it.
inline Bytes png_header(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  for (std::uint8_t v : {8, 2, 0, 0, 0, 0, 0, 0, 0}) b.push_back(v);  // depth, RGB, methods; a CRC of zeros
  b.resize(b.size() + 12);                                            // room for an IEND the size check must not need
  return b;
}

// What TurboJPEG itself makes of a JPEG at full size (flags: TJFLAG_*).
inline Rgb decode_full(const Bytes& jpg, int flags = 0) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, samp = 0, cs = 0;
  Rgb img;
  if (tjDecompressHeader3(tj, jpg.data(), jpg.size(), &w, &h, &samp, &cs) == 0) {
    img = Rgb{w, h, Bytes(static_cast<std::size_t>(w) * h * 3)};
    if (tjDecompress2(tj, jpg.data(), jpg.size(), img.px.data(), w, w * 3, h, TJPF_RGB, flags) != 0) img = {};
  }
  tjDestroy(tj);
  if (img.w == 0) throw std::runtime_error("tjDecompress2 failed");
  return img;
}

// color_type: 0 grey, 2 RGB, 3 palette, 6 RGBA. raw holds 1, 3, 1 or 4 bytes a pixel.
inline Bytes png(int w, int h, int color_type, const Bytes& raw, const spng_plte* plte = nullptr) {
  spng_ctx* c = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(c, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{
      static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 8, static_cast<std::uint8_t>(color_type), 0, 0, 0};
  spng_set_ihdr(c, &ihdr);
  if (plte) spng_set_plte(c, const_cast<spng_plte*>(plte));
  int rc = spng_encode_image(c, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  int err = 0;
  void* buf = rc == 0 ? spng_get_png_buffer(c, &len, &err) : nullptr;
  Bytes b;
  if (buf) b.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  spng_ctx_free(c);
  if (b.empty()) throw std::runtime_error("png encode failed: " + std::to_string(rc));
  return b;
}

// Separable bilinear (triangle) filter, widened by the factor when shrinking,
// pixel centres aligned: the usual reference for "bilinear" resizing.
inline Rgb bilinear(const Rgb& src, int dw, int dh) {
  auto weights = [](int in, int out) {
    struct Tap {
      int first;
      std::vector<double> w;
    };
    std::vector<Tap> taps(out);
    const double scale = static_cast<double>(in) / out, support = std::max(scale, 1.0);
    for (int o = 0; o < out; ++o) {
      const double centre = (o + 0.5) * scale;
      int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
      int hi = std::min(in - 1, static_cast<int>(std::ceil(centre + support)));
      Tap t{lo, {}};
      double sum = 0;
      for (int i = lo; i <= hi; ++i) {
        double v = std::max(0.0, 1.0 - std::abs((i + 0.5 - centre) / support));
        t.w.push_back(v);
        sum += v;
      }
      for (auto& v : t.w) v /= sum;
      taps[o] = std::move(t);
    }
    return taps;
  };
  const auto tx = weights(src.w, dw), ty = weights(src.h, dh);
  std::vector<double> mid(static_cast<std::size_t>(src.h) * dw * 3);
  for (int y = 0; y < src.h; ++y)
    for (int x = 0; x < dw; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (std::size_t k = 0; k < tx[x].w.size(); ++k)
          v += tx[x].w[k] * src.at(tx[x].first + static_cast<int>(k), y)[c];
        mid[(static_cast<std::size_t>(y) * dw + x) * 3 + c] = v;
      }
  Rgb out{dw, dh, Bytes(static_cast<std::size_t>(dw) * dh * 3)};
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (std::size_t k = 0; k < ty[y].w.size(); ++k) v += ty[y].w[k] * mid[((ty[y].first + k) * dw + x) * 3 + c];
        out.at(x, y)[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
  return out;
}

// What PSNR compares: the RGB bytes, or the luma or chroma computed from them
// (so that luma errors are not hidden under the chroma of subsampled pictures).
enum class Channel { RGB, LUMA, CHROMA };

// PSNR in dB of 4-byte rows against an RGB reference of the same size; 99 when identical.
inline double psnr(const std::uint8_t* px, int pitch, const Rgb& ref, Channel ch = Channel::RGB) {
  auto ycc = [](const std::uint8_t* p, double* o) {
    o[0] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    o[1] = -0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2];
    o[2] = 0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2];
  };
  double se = 0;
  long n = 0;
  for (int y = 0; y < ref.h; ++y)
    for (int x = 0; x < ref.w; ++x) {
      const std::uint8_t* a = px + static_cast<std::size_t>(y) * pitch + x * 4;
      const std::uint8_t* b = ref.at(x, y);
      double va[3], vb[3];
      if (ch == Channel::RGB) {
        for (int c = 0; c < 3; ++c) va[c] = a[c], vb[c] = b[c];
      } else {
        ycc(a, va);
        ycc(b, vb);
      }
      const int lo = ch == Channel::CHROMA ? 1 : 0, hi = ch == Channel::LUMA ? 1 : 3;
      for (int c = lo; c < hi; ++c, ++n) se += (va[c] - vb[c]) * (va[c] - vb[c]);
    }
  const double mse = se / n;
  return mse < 1e-12 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace frame_images

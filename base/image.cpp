/*
 * Turns the bytes of a PNG or icon file into RGBA pixels and scales such pictures. An icon is
 * walked entry by entry, and the first bytes of an entry's data decide between the PNG and the
 * bitmap decoder. Bytes that cannot be decoded give an empty optional, while a scaler that cannot
 * be set up throws.
 */
#include "image.h"

#include <spng.h>
extern "C" {
#include <libswscale/swscale.h>
}

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace vyn {

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  // Reading an empty file sets the fail bit on ss, not the bad bit on f, so it gives an empty
  // string and not a failure.
  if (f.bad()) return std::nullopt;
  return ss.str();
}

std::optional<Image> decode_png(std::string_view bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx || spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return std::nullopt;
  spng_ihdr ihdr{};
  size_t size = 0;
  if (spng_get_ihdr(ctx.get(), &ihdr) || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return std::nullopt;
  Image img;
  img.width = static_cast<int>(ihdr.width);
  img.height = static_cast<int>(ihdr.height);
  img.rgba.resize(size);
  // SPNG_DECODE_TRNS turns a tRNS chunk into alpha; without it such pictures would come out
  // opaque.
  if (spng_decode_image(ctx.get(), img.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) return std::nullopt;
  if (img.width <= 0 || img.height <= 0) return std::nullopt;
  return img;
}

namespace {

// Reads n bytes (at most 4) as a little-endian number: 20 01 gives 0x0120 = 288. The caller must
// have checked that at + n lies within b.
uint32_t le(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// A 32-bit bottom-up bitmap entry (BITMAPINFOHEADER, BGRA rows, then a mask).
std::optional<Image> decode_dib32(std::string_view d) {
  if (d.size() < 40) return std::nullopt;
  uint32_t hdr = le(d, 0, 4);
  auto w = static_cast<int32_t>(le(d, 4, 4));
  auto h2 = static_cast<int32_t>(le(d, 8, 4));
  uint32_t bpp = le(d, 14, 2);
  if (bpp != 32 || w <= 0 || h2 <= 0 || hdr > d.size()) return std::nullopt;
  int h = h2 / 2;  // the height counts the colour rows and the mask
  // The mask is not read, so its bytes may be absent; transparency comes from the fourth byte of
  // the pixel.
  size_t need = hdr + static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  if (d.size() < need) return std::nullopt;
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h) * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Flips the rows: with w = 2, h = 2 and a 40-byte header, the top left pixel is read from 40
      // + (1 * 2 + 0) * 4 = 48.
      size_t s = hdr + (static_cast<size_t>(h - 1 - y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4];
      p[0] = static_cast<uint8_t>(d[s + 2]);
      p[1] = static_cast<uint8_t>(d[s + 1]);
      p[2] = static_cast<uint8_t>(d[s]);
      p[3] = static_cast<uint8_t>(d[s + 3]);
    }
  return img;
}

}  // namespace

std::optional<Image> decode_ico(std::string_view b) {
  if (b.size() < 6 || le(b, 0, 2) != 0 || le(b, 2, 2) != 1) return std::nullopt;
  uint32_t count = le(b, 4, 2);
  std::optional<Image> best;
  for (uint32_t i = 0; i < count; ++i) {
    size_t e = 6 + 16 * static_cast<size_t>(i);
    if (e + 16 > b.size()) break;
    uint32_t len = le(b, e + 8, 4), off = le(b, e + 12, 4);
    // off is compared first so that the subtraction cannot wrap. A bad entry is skipped and the
    // later ones still get their chance.
    if (off > b.size() || len > b.size() - off) continue;
    std::string_view data = b.substr(off, len);
    auto img = data.starts_with("\x89PNG") ? decode_png(data) : decode_dib32(data);
    // The decoded width counts, not the one in the icon's directory; between equal widths the
    // earlier entry stays.
    if (img && (!best || img->width > best->width)) best = std::move(img);
  }
  return best;
}

Image resize(const Image& src, int width, int height, Filter filter) {
  int flags = filter == Filter::lanczos ? SWS_LANCZOS : SWS_BILINEAR;
  flags |= SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
  std::unique_ptr<SwsContext, decltype(&sws_freeContext)> ctx(
      sws_getContext(src.width, src.height, AV_PIX_FMT_RGBA, width, height, AV_PIX_FMT_RGBA, flags, nullptr, nullptr,
                     nullptr),
      &sws_freeContext);
  if (!ctx) throw std::runtime_error("cannot scale the image");
  Image out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height) * 4)};
  const uint8_t* sp[1] = {src.rgba.data()};
  // Rows are packed without padding, so a stride is four bytes per pixel.
  int ss[1] = {src.width * 4};
  uint8_t* dp[1] = {out.rgba.data()};
  int ds[1] = {width * 4};
  sws_scale(ctx.get(), sp, ss, 0, src.height, dp, ds);
  return out;
}

}  // namespace vyn

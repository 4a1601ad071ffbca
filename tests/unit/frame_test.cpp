#include "vyn_tech/frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "tests/support/test_time.h"
#include "tests/unit/frame_images.h"

using namespace frame_images;
using vyn::Box;
using vyn::FrameDecoder;

namespace {

std::span<const std::uint8_t> span(const Bytes& b) { return {b.data(), b.size()}; }

// Every fourth byte of a rendered view: the photo needs it opaque.
bool all_opaque(const FrameDecoder::View& v) {
  for (int y = 0; y < v.h; ++y)
    for (int x = 0; x < v.w; ++x)
      if (v.px[static_cast<std::size_t>(y) * v.pitch + x * 4 + 3] != 255) return false;
  return true;
}

}  // namespace

TEST(FitBox, ScalesToFitKeepingAspectAndCentres) {
  struct Case {
    int w, h, cw, ch;
    Box want;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 771, {0, 25, 1280, 720}}, {1280, 720, 1280, 771, {0, 25, 1280, 720}},
      {1920, 1080, 490, 771, {0, 248, 489, 275}},  // the product is truncated, not rounded
      {100, 50, 1281, 771, {0, 65, 1281, 640}},    // small pictures are scaled up
      {1080, 1920, 1280, 771, {423, 0, 433, 771}}, {1, 5000, 10, 10, {4, 0, 1, 10}},  // never narrower than one pixel
  };
  for (const auto& c : cases) {
    auto b = vyn::fit_box(c.w, c.h, c.cw, c.ch);
    ASSERT_TRUE(b) << c.w << "x" << c.h << " on " << c.cw << "x" << c.ch;
    EXPECT_EQ(*b, c.want) << c.w << "x" << c.h << " on " << c.cw << "x" << c.ch << ": got " << b->ox << "," << b->oy
                          << " " << b->dw << "x" << b->dh;
  }
}

TEST(FitBox, CanvasUnderTenPixelsDrawsNothing) {
  EXPECT_FALSE(vyn::fit_box(1920, 1080, 1280, 9));
  EXPECT_FALSE(vyn::fit_box(1920, 1080, 9, 771));
  EXPECT_FALSE(vyn::fit_box(1920, 1080, 1, 1));
  EXPECT_TRUE(vyn::fit_box(1920, 1080, 10, 10));
}

TEST(NormPoint, FractionsOfThePictureWithInclusiveBounds) {
  const Box box{0, 25, 1280, 720};
  struct Case {
    double x, y;
    bool inside;
    double nx, ny;
  };
  const Case cases[] = {
      {640, 385, true, 0.5, 0.5}, {1280, 745, true, 1.0, 1.0}, {0, 25, true, 0.0, 0.0}, {1281, 400, false, 0, 0},
      {10, 24, false, 0, 0},      {640, 746, false, 0, 0},     {-1, 400, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = vyn::norm_point(box, c.x, c.y);
    ASSERT_EQ(p.has_value(), c.inside) << c.x << "," << c.y;
    if (p) {
      EXPECT_DOUBLE_EQ(p->first, c.nx);
      EXPECT_DOUBLE_EQ(p->second, c.ny);
    }
  }
}

// Each subsampling, at odd and even sizes, shrunk, enlarged and kept: the
// rendered picture must match a float bilinear resize of TurboJPEG's own full
// decode (with the same plain chroma upsampling as the YUV decoder). Luma and
// chroma are judged apart: stretching luma by its one-pixel plane padding
// costs about 20 dB, chroma planes one sample short about 4 dB, both far
// below the bounds; kept sizes must come out identical.
TEST(FrameDecoder, JpegEverySubsamplingMatchesReference) {
  struct Samp {
    int samp;
    const char* name;
  };
  const Samp samps[] = {{TJSAMP_444, "4:4:4"}, {TJSAMP_422, "4:2:2"}, {TJSAMP_420, "4:2:0"},
                        {TJSAMP_440, "4:4:0"}, {TJSAMP_411, "4:1:1"}, {TJSAMP_GRAY, "grey"}};
  struct Size {
    int w, h, dw, dh;
    double min_luma, min_chroma;
  };
  const Size sizes[] = {
      {1921, 1081, 1279, 719, 42.0, 29.5},                                    // odd on both sides
      {1920, 1080, 1280, 720, 42.0, 29.5}, {641, 479, 641, 479, 99.0, 99.0},  // same size: no scaling at all
      {100, 50, 1281, 640, 42.0, 29.5},                                       // enlarged
      {37, 23, 19, 11, 34.0, 22.0},
  };
  FrameDecoder dec;  // one object for all: buffers and contexts are reused
  for (const auto& s : samps)
    for (const auto& z : sizes) {
      SCOPED_TRACE(std::string(s.name) + " " + std::to_string(z.w) + "x" + std::to_string(z.h) + " -> " +
                   std::to_string(z.dw) + "x" + std::to_string(z.dh));
      const Bytes jpg = jpeg(make_rgb(z.w, z.h, z.w + s.samp), s.samp);
      ASSERT_TRUE(dec.decode(span(jpg)));
      EXPECT_EQ(dec.width(), z.w);
      EXPECT_EQ(dec.height(), z.h);
      const Rgb full = decode_full(jpg, TJFLAG_FASTUPSAMPLE);
      const Rgb ref = (z.dw == z.w && z.dh == z.h) ? full : bilinear(full, z.dw, z.dh);
      auto v = dec.render(z.dw, z.dh);
      ASSERT_EQ(v.w, z.dw);
      ASSERT_EQ(v.h, z.dh);
      EXPECT_TRUE(all_opaque(v));
      EXPECT_GE(psnr(v.px, v.pitch, ref, Channel::LUMA), z.min_luma);
      EXPECT_GE(psnr(v.px, v.pitch, ref, Channel::CHROMA), z.min_chroma);
    }
}

// A resize redraws from the kept picture, with no new image.
TEST(FrameDecoder, RendersTheKeptPictureAtAnySize) {
  FrameDecoder dec;
  const Bytes jpg = jpeg(make_rgb(1920, 1080), TJSAMP_420);
  ASSERT_TRUE(dec.decode(span(jpg)));
  const Rgb full = decode_full(jpg, TJFLAG_FASTUPSAMPLE);
  for (auto [dw, dh] : {std::pair{1280, 720}, {489, 275}, {1920, 1080}, {1281, 721}, {1280, 720}}) {
    auto v = dec.render(dw, dh);
    ASSERT_EQ(v.w, dw);
    const Rgb ref = dw == 1920 ? full : bilinear(full, dw, dh);
    EXPECT_GE(psnr(v.px, v.pitch, ref, Channel::LUMA), 42.0) << dw << "x" << dh;
    // Odd targets of an even picture align chroma up to half a sample off at
    // the far edge, and 4:1 shrinks lose chroma detail: a looser bound here.
    EXPECT_GE(psnr(v.px, v.pitch, ref, Channel::CHROMA), 26.0) << dw << "x" << dh;
  }
}

// A picture far larger than its box is decoded smaller (TurboJPEG's 1/2, 1/4
// or 1/8) and the rest resized: on a desktop it must still look like one
// bilinear reduction of the whole picture, and be reduced only by factors
// that divide its sides.
TEST(FrameDecoder, ReducedDecodeKeepsTheLookOfOneBilinearReduction) {
  struct Case {
    int w, h, samp, cw, ch;
    std::pair<int, int> decoded;
  };
  const Case cases[] = {
      {3840, 2160, TJSAMP_420, 768, 432, {1920, 1080}},
      {3840, 2160, TJSAMP_420, 1280, 771, {3840, 2160}},  // a half would leave the filter only 1.5
      {1920, 1080, TJSAMP_420, 384, 216, {960, 540}},
      {1920, 1080, TJSAMP_444, 240, 135, {960, 540}},  // a quarter would leave only 2
      {1920, 1080, TJSAMP_422, 192, 108, {480, 270}},
      {1920, 1080, TJSAMP_GRAY, 96, 54, {240, 135}},
      {2560, 1440, TJSAMP_440, 512, 288, {1280, 720}},
      {2560, 1440, TJSAMP_411, 320, 180, {1280, 720}},
      {1922, 1082, TJSAMP_420, 192, 108, {961, 541}},    // 1922 = 2 x 961: a half at most
      {1921, 1081, TJSAMP_420, 192, 108, {1921, 1081}},  // odd: never
  };
  FrameDecoder dec;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " samp " + std::to_string(c.samp) + " on " +
                 std::to_string(c.cw) + "x" + std::to_string(c.ch));
    const Bytes jpg = jpeg(make_screen(c.w, c.h, c.w + c.samp), c.samp);
    ASSERT_TRUE(dec.decode(span(jpg), c.cw, c.ch));
    EXPECT_EQ(dec.width(), c.w);  // the box comes from the full size
    EXPECT_EQ(dec.height(), c.h);
    EXPECT_EQ(dec.decoded_size(), c.decoded);
    const auto box = vyn::fit_box(c.w, c.h, c.cw, c.ch);
    ASSERT_TRUE(box);
    const Rgb ref = bilinear(decode_full(jpg, TJFLAG_FASTUPSAMPLE), box->dw, box->dh);
    auto v = dec.render(box->dw, box->dh);
    EXPECT_EQ(dec.decoded_size(), c.decoded);
    EXPECT_TRUE(all_opaque(v));
    EXPECT_GE(psnr(v.px, v.pitch, ref, Channel::LUMA), 40.0);
    EXPECT_GE(psnr(v.px, v.pitch, ref, Channel::CHROMA), 34.0);
  }
}

// A resize redraws the kept picture from the decoder again when its box
// wants another reduction, and the same box always gets the same pixels.
TEST(FrameDecoder, ResizeDecodesTheKeptPictureAgainAtTheReductionItNeeds) {
  FrameDecoder dec;
  const Bytes jpg = jpeg(make_screen(3840, 2160), TJSAMP_420);
  ASSERT_TRUE(dec.decode(span(jpg), 384, 216));
  EXPECT_EQ(dec.decoded_size(), (std::pair{960, 540}));
  auto small = dec.render(384, 216);
  const Bytes first(small.px, small.px + static_cast<std::size_t>(small.pitch) * small.h);

  auto big = dec.render(1280, 720);
  EXPECT_EQ(dec.decoded_size(), (std::pair{3840, 2160}));
  EXPECT_GE(psnr(big.px, big.pitch, bilinear(decode_full(jpg, TJFLAG_FASTUPSAMPLE), 1280, 720), Channel::LUMA), 42.0);

  small = dec.render(384, 216);
  EXPECT_EQ(dec.decoded_size(), (std::pair{960, 540}));
  EXPECT_EQ(Bytes(small.px, small.px + first.size()), first);
  // Decoded whole first (no canvas known), the small box looks the same.
  FrameDecoder whole;
  ASSERT_TRUE(whole.decode(span(jpg)));
  EXPECT_EQ(whole.decoded_size(), (std::pair{3840, 2160}));
  auto again = whole.render(384, 216);
  EXPECT_EQ(Bytes(again.px, again.px + first.size()), first);
}

TEST(FrameDecoder, PngEveryColourTypeDecodesExactly) {
  const int w = 53, h = 31;
  const Rgb rgb = make_rgb(w, h);
  struct Case {
    const char* name;
    int type;
    Bytes raw;
    Rgb want;  // what the picture must show, on black
  };
  std::vector<Case> cases;
  cases.push_back({"rgb", 2, rgb.px, rgb});
  {
    Bytes raw;
    Rgb want = rgb;
    for (int i = 0; i < w * h; ++i) {
      const std::uint8_t a = static_cast<std::uint8_t>(i % 4 == 0 ? 255 : (i * 7) % 256);
      for (int c = 0; c < 3; ++c) {
        raw.push_back(rgb.px[i * 3 + c]);
        want.px[i * 3 + c] = static_cast<std::uint8_t>((rgb.px[i * 3 + c] * a + 127) / 255);
      }
      raw.push_back(a);
    }
    cases.push_back({"rgba", 6, raw, want});
  }
  {
    Bytes raw;
    Rgb want = rgb;
    for (int i = 0; i < w * h; ++i) {
      raw.push_back(rgb.px[i * 3 + 1]);
      for (int c = 0; c < 3; ++c) want.px[i * 3 + c] = rgb.px[i * 3 + 1];
    }
    cases.push_back({"grey", 0, raw, want});
  }
  spng_plte plte{};
  plte.n_entries = 256;
  for (int i = 0; i < 256; ++i)
    plte.entries[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                       static_cast<std::uint8_t>(i * 3), 0};
  {
    Bytes raw;
    Rgb want = rgb;
    for (int i = 0; i < w * h; ++i) {
      const std::uint8_t k = rgb.px[i * 3];
      raw.push_back(k);
      want.px[i * 3] = plte.entries[k].red;
      want.px[i * 3 + 1] = plte.entries[k].green;
      want.px[i * 3 + 2] = plte.entries[k].blue;
    }
    cases.push_back({"palette", 3, raw, want});
  }
  FrameDecoder dec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dec.decode(span(png(w, h, c.type, c.raw, c.type == 3 ? &plte : nullptr))));
    auto v = dec.render(w, h);
    EXPECT_TRUE(all_opaque(v));
    EXPECT_EQ(psnr(v.px, v.pitch, c.want), 99.0);  // identical
    auto s = dec.render(31, 18);
    EXPECT_TRUE(all_opaque(s));
    EXPECT_GE(psnr(s.px, s.pitch, bilinear(c.want, 31, 18)), 25.0);
  }
}

TEST(FrameDecoder, BadImagesAreSkippedAndThePictureKept) {
  FrameDecoder dec;
  EXPECT_FALSE(dec.has_image());
  EXPECT_FALSE(dec.decode({}));  // nothing yet, nothing gained
  EXPECT_FALSE(dec.has_image());

  const Rgb rgb = make_rgb(320, 200);
  const Bytes good = jpeg(rgb, TJSAMP_420);
  ASSERT_TRUE(dec.decode(span(good)));
  const Rgb full = decode_full(good, TJFLAG_FASTUPSAMPLE);

  Bytes truncated(good.begin(), good.begin() + good.size() / 2);
  Bytes garbled = good;
  for (std::size_t i = good.size() / 3; i < good.size() - 2; ++i) garbled[i] = static_cast<std::uint8_t>(i * 31);
  Bytes header_only(good.begin(), good.begin() + 300);
  Bytes text = {'h', 'e', 'l', 'l', 'o'};
  Bytes png_good = png(40, 30, 2, make_rgb(40, 30).px);
  Bytes png_cut(png_good.begin(), png_good.end() - 40);
  Bytes png_crc = png_good;
  png_crc[40] ^= 0x55;  // inside the image data
  const std::pair<const char*, Bytes> bad[] = {
      {"empty", {}},          {"truncated jpeg", truncated}, {"garbled jpeg", garbled}, {"header only", header_only},
      {"not an image", text}, {"truncated png", png_cut},    {"png bad crc", png_crc},
  };
  for (const auto& [name, data] : bad) {
    EXPECT_FALSE(dec.decode(span(data))) << name;
    ASSERT_TRUE(dec.has_image()) << name;
    EXPECT_EQ(dec.width(), 320) << name;
    auto v = dec.render(320, 200);
    EXPECT_EQ(psnr(v.px, v.pitch, full), 99.0) << name;  // still the first picture, untouched
  }
  // The decoder goes on normally after a failure, JPEG and PNG alike.
  const Bytes other = jpeg(make_rgb(64, 48), TJSAMP_444);
  for (const auto& [name, data] : bad) {
    ASSERT_TRUE(dec.decode(span(other))) << "after " << name;
    EXPECT_EQ(dec.width(), 64);
    EXPECT_FALSE(dec.decode(span(data)));
  }
  ASSERT_TRUE(dec.decode(span(png_good)));
  EXPECT_EQ(dec.width(), 40);
}

// A small file that claims an enormous picture is refused before anything
// of that size is allocated or decoded.
TEST(FrameDecoder, RefusesHugeClaimedSizes) {
  Bytes jpg = jpeg(make_rgb(64, 64), TJSAMP_420);
  std::size_t sof = 2;
  while (sof + 9 < jpg.size() && !(jpg[sof] == 0xff && jpg[sof + 1] == 0xc0)) ++sof;
  ASSERT_LT(sof + 9, jpg.size());
  for (int i : {5, 7}) {  // height, width: 30000 each
    jpg[sof + i] = 30000 >> 8;
    jpg[sof + i + 1] = 30000 & 0xff;
  }
  FrameDecoder dec;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(dec.decode(span(jpg)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, vyn::testing::scaled(std::chrono::milliseconds(500)));
  EXPECT_FALSE(dec.has_image());

  // PNG sides are 32 bits: two of them must not overflow the size check.
  const std::pair<std::uint32_t, std::uint32_t> sides[] = {
      {0xffffffffu, 0xffffffffu}, {3037000500u, 3037000500u}, {0x80000000u, 0x80000000u},
      {0xffffffffu, 1},           {1, 0xffffffffu},           {8193, 8192},
  };
  for (auto [w, h] : sides) {
    EXPECT_FALSE(dec.decode(span(png_header(w, h)))) << w << "x" << h;
    EXPECT_FALSE(dec.has_image());
  }
}

// Each scan of a progressive JPEG is a pass over every block of the picture,
// and a few dozen bytes can make one: a picture with thousands of them must
// be refused early, not after a minute of decoding on the UI thread.
TEST(FrameDecoder, RefusesProgressiveJpegsWithTooManyScans) {
  // The last scan again and again: each repeat is a warning for the decoder.
  auto repeated = std::make_shared<Bytes>();
  {
    Scans s = split_scans(flat_progressive(8192, 8192));
    const Bytes last = s.scans.back();
    s.scans.insert(s.scans.end(), 10000, last);
    *repeated = s.join();
  }
  auto dec = std::make_shared<FrameDecoder>();
  // On a thread of its own, so that a decoder that would take a minute
  // fails the test at the deadline instead; the thread then runs on alone.
  auto decode_within = [dec](std::shared_ptr<Bytes> data, std::chrono::seconds limit) -> std::optional<bool> {
    std::promise<bool> done;
    auto result = done.get_future();
    std::thread([dec, data, done = std::move(done)]() mutable { done.set_value(dec->decode(span(*data))); }).detach();
    if (result.wait_for(vyn::testing::scaled(limit)) != std::future_status::ready) return std::nullopt;
    return result.get();
  };
  ASSERT_EQ(decode_within(repeated, std::chrono::seconds(5)), false)
      << "a " << repeated->size() << "-byte picture with 10,000 repeated scans is still being decoded";

  // Scans that raise no warning (the first band of coefficients sent whole,
  // over and over, before its real scan) are refused by their number.
  Scans s = split_scans(flat_progressive(256, 256));
  Bytes band = s.scans.at(1);
  ASSERT_EQ(scan_ah_al(band) >> 4, 0);
  scan_ah_al(band) = 0;  // Ah 0, Al 0: complete, so a repeat is no contradiction
  s.scans.insert(s.scans.begin() + 1, 600, band);
  EXPECT_FALSE(dec->decode(span(s.join())));
  s.scans.erase(s.scans.begin() + 1, s.scans.begin() + 400);  // 200 of them are still a picture
  EXPECT_TRUE(dec->decode(span(s.join())));

  // Fewer scans than the decoder's own limit can still be seconds of work
  // on a large picture: they are refused by what they would cost.
  auto costly = std::make_shared<Bytes>();
  {
    Scans big = split_scans(flat_progressive(8192, 8192));
    Bytes dc = big.scans.at(1);
    scan_ah_al(dc) = 0;
    big.scans.insert(big.scans.begin() + 1, 400, dc);
    *costly = big.join();
  }
  ASSERT_EQ(decode_within(costly, std::chrono::seconds(2)), false)
      << "an 8192x8192 picture with 400 extra scans is still being decoded, or was taken";

  // An ordinary progressive picture is decoded as any other.
  const Bytes prog = jpeg(make_rgb(320, 200), TJSAMP_420, 90, TJFLAG_PROGRESSIVE);
  ASSERT_TRUE(dec->decode(span(prog)));
  auto v = dec->render(320, 200);
  EXPECT_EQ(psnr(v.px, v.pitch, decode_full(prog, TJFLAG_FASTUPSAMPLE)), 99.0);
}

// The frame path of a session window: one encoded screen image in, the
// picture scaled to its box and put into a reused photo out. Everything here
// runs on the UI thread; buffers and scaler contexts live across frames.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace vyn {

namespace tk {
class Photo;
}

// Where a picture is drawn on the canvas, in canvas pixels.
struct Box {
  int ox = 0, oy = 0, dw = 0, dh = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// A w x h picture scaled to fit a cw x ch canvas, aspect kept, centred (the
// odd pixel to the right and bottom). None when the canvas is under 10 pixels
// either way.
std::optional<Box> fit_box(int w, int h, int cw, int ch);

// Canvas position (x, y) as fractions of the drawn picture; both bounds
// included, none outside.
std::optional<std::pair<double, double>> norm_point(const Box& box, double x, double y);

// Decodes JPEG and PNG screen images and renders the last good one at any size.
class FrameDecoder {
 public:
  // Pictures larger than this many pixels are refused: a small file can claim
  // a huge size, and the whole picture is kept in memory.
  static constexpr long long MAX_PIXELS = 1LL << 26;
  // A progressive JPEG is decoded once per scan, and a scan can cost a few
  // bytes however large the picture: scans times pixels beyond this (a
  // fraction of a second of decoding) are refused before any of them.
  static constexpr long long MAX_SCAN_PIXELS = 1LL << 30;

  FrameDecoder();
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Decodes one whole image. On success it becomes the current picture; on
  // failure (empty, unknown format, corrupt or truncated) the current picture
  // stays and false is returned. Given the canvas cw x ch that the picture is
  // to fit (fit_box), a JPEG five or more times its box either way is decoded
  // at a half, a quarter or an eighth of its size.
  bool decode(std::span<const std::uint8_t> data, int cw = 0, int ch = 0);

  bool has_image() const;
  int width() const;  // of the current picture, full size; 0 when none
  int height() const;
  std::pair<int, int> decoded_size() const;  // what the decoder made of it

  // The current picture at dw x dh (bilinear when the size differs): 4 bytes
  // a pixel, the fourth 255. Valid until the next call on this object.
  struct View {
    const std::uint8_t* px = nullptr;
    int w = 0, h = 0, pitch = 0;
  };
  View render(int dw, int dh);

  // render, then into the photo: only the rows that differ from what it
  // shows. Returns how many rows it handed over.
  int put(tk::Photo& photo, int dw, int dh);

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

}  // namespace vyn

// Still images for the toolkit: PNG and Windows icon files decoded to RGBA,
// and resizing through libswscale.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vyn {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

std::optional<Image> decode_png(std::string_view bytes);
// The largest picture of a .ico file (PNG or 32-bit bitmap entries).
std::optional<Image> decode_ico(std::string_view bytes);
std::optional<std::string> read_file(const std::filesystem::path& p);

enum class Filter { bilinear, lanczos };
Image resize(const Image& src, int width, int height, Filter filter);

}  // namespace vyn

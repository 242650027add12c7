// Draws the program's icon and writes it as a Windows .ico file with five 32-bit images
// (256, 64, 48, 32 and 16 pixels square): three linked nodes of a mesh in white on a rounded
// square that shades from indigo to teal. Run on the build machine; the result is committed
// beside the resource script, and a test checks that the two still agree.
//
//   korvane-make-icon OUT.ico       writes the icon
//   korvane-make-icon --check FILE  exits 1 when FILE is not what this program draws
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Rgba {
  double r, g, b, a;  // straight (not premultiplied), 0..1
};

// Paints `top` over `under`.
Rgba over(Rgba top, Rgba under) {
  const double a = top.a + under.a * (1 - top.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](double t, double u) { return (t * top.a + u * under.a * (1 - top.a)) / a; };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), a};
}

double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The drawing at one point of the unit square (y grows downwards).
Rgba paint(double x, double y) {
  Rgba out{0, 0, 0, 0};
  // Rounded square.
  const double inset = 0.03, radius = 0.22;
  const double qx = std::max(std::abs(x - 0.5) - (0.5 - inset - radius), 0.0);
  const double qy = std::max(std::abs(y - 0.5) - (0.5 - inset - radius), 0.0);
  if (std::hypot(qx, qy) <= radius) {
    const double t = std::clamp((x + y) / 2, 0.0, 1.0);
    out = {(57 + t * (0 - 57)) / 255, (73 + t * (172 - 73)) / 255, (171 + t * (193 - 171)) / 255, 1};
  }
  // Three nodes and the links between them.
  const double nodes[3][2] = {{0.5, 0.27}, {0.27, 0.69}, {0.73, 0.69}};
  const Rgba white{1, 1, 1, 1};
  for (int i = 0; i < 3; ++i) {
    const auto& a = nodes[i];
    const auto& b = nodes[(i + 1) % 3];
    if (segmentDistance(x, y, a[0], a[1], b[0], b[1]) <= 0.045) out = over({1, 1, 1, 0.85}, out);
  }
  for (const auto& n : nodes) {
    if (std::hypot(x - n[0], y - n[1]) <= 0.12) out = over(white, out);
  }
  return out;
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(v & 0xff);
  out.push_back((v >> 8) & 0xff);
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// One image as a 32-bit bottom-up DIB followed by its 1-bit transparency mask.
std::vector<std::uint8_t> image(int size) {
  constexpr int kSamples = 4;  // per axis, for smooth edges
  std::vector<std::uint8_t> pixels;  // BGRA, bottom row first
  std::vector<bool> clear;
  for (int row = size - 1; row >= 0; --row) {
    for (int col = 0; col < size; ++col) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Rgba p = paint((col + (sx + 0.5) / kSamples) / size, (row + (sy + 0.5) / kSamples) / size);
          r += p.r * p.a;
          g += p.g * p.a;
          b += p.b * p.a;
          a += p.a;
        }
      }
      const double n = kSamples * kSamples;
      auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
      const double alpha = a / n;
      pixels.push_back(alpha > 0 ? byte(b / a) : 0);
      pixels.push_back(alpha > 0 ? byte(g / a) : 0);
      pixels.push_back(alpha > 0 ? byte(r / a) : 0);
      pixels.push_back(byte(alpha));
      clear.push_back(byte(alpha) == 0);
    }
  }
  const int maskStride = ((size + 31) / 32) * 4;
  std::vector<std::uint8_t> out;
  put32(out, 40);                 // header size
  put32(out, size);               // width
  put32(out, 2 * size);           // height of image and mask together
  put16(out, 1);                  // planes
  put16(out, 32);                 // bits per pixel
  put32(out, 0);                  // no compression
  put32(out, static_cast<std::uint32_t>(pixels.size() + maskStride * size));
  for (int i = 0; i < 4; ++i) put32(out, 0);  // resolution and palette: unused
  out.insert(out.end(), pixels.begin(), pixels.end());
  for (int row = 0; row < size; ++row) {
    std::vector<std::uint8_t> line(maskStride, 0);
    for (int col = 0; col < size; ++col) {
      if (clear[row * size + col]) line[col / 8] |= 0x80 >> (col % 8);
    }
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

std::vector<std::uint8_t> icon() {
  const int sizes[] = {256, 64, 48, 32, 16};
  std::vector<std::vector<std::uint8_t>> images;
  for (int s : sizes) images.push_back(image(s));
  std::vector<std::uint8_t> out;
  put16(out, 0);  // reserved
  put16(out, 1);  // icon
  put16(out, std::size(sizes));
  std::uint32_t offset = 6 + 16 * std::size(sizes);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    out.push_back(sizes[i] >= 256 ? 0 : sizes[i]);  // 0 stands for 256
    out.push_back(sizes[i] >= 256 ? 0 : sizes[i]);
    out.push_back(0);  // no palette
    out.push_back(0);
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<std::uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::uint8_t> drawn = icon();
  if (argc == 3 && std::string(argv[1]) == "--check") {
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<std::uint8_t> have{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (have != drawn) {
      std::fprintf(stderr, "%s is not the icon this program draws; run korvane-make-icon %s\n", argv[2], argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvane-make-icon OUT.ico | --check FILE\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(drawn.data()), static_cast<std::streamsize>(drawn.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

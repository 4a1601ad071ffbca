"""Writes desktop-like JPEG screens (text, windows, a photo) for the frame benchmark.

usage: make_screens.py OUTDIR full|still WxH... ; writes OUTDIR/KIND-WxH-N.jpg.
full: every frame a different screen. still: consecutive frames of one screen
in which only a moving cursor and a line being typed change, about a tenth of
the rows.
"""
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFilter

FULL_FRAMES = 6
STILL_FRAMES = 12
WORDS = ["lorem", "ipsum", "dolor", "sit", "amet", "1234", "config.json", "OK"]


def screen(w, h, n):
    rnd = random.Random(w * 7 + n)
    img = Image.new("RGB", (w, h))
    d = ImageDraw.Draw(img)
    for y in range(0, h, 4):  # desktop background gradient
        d.rectangle([0, y, w, y + 3], fill=(20 + 40 * y // h, 60 + 80 * y // h, 120 + 100 * y // h))
    # a photo-like region: smooth noise with a gradient
    pw, ph = w // 3, h // 3
    noise = Image.effect_noise((pw // 4, ph // 4), 60).resize((pw, ph), Image.BICUBIC)
    photo = Image.merge("RGB", (noise, noise.transpose(Image.FLIP_LEFT_RIGHT), noise.transpose(Image.FLIP_TOP_BOTTOM)))
    photo = Image.blend(photo, Image.linear_gradient("L").resize((pw, ph)).convert("RGB"), 0.4)
    img.paste(photo.filter(ImageFilter.GaussianBlur(1)), (w - pw - w // 20 + 3 * n, h // 10))
    # windows full of text
    for k in range(5):
        x0 = rnd.randrange(0, w * 2 // 3) + 5 * n
        y0 = rnd.randrange(0, h * 2 // 3)
        x1, y1 = x0 + w // 3, y0 + h // 3
        d.rectangle([x0, y0, x1, y1], fill=(245, 245, 245), outline=(90, 90, 90))
        d.rectangle([x0, y0, x1, y0 + 24], fill=(50 + 30 * k, 90, 170))
        d.text((x0 + 8, y0 + 6), f"Window {k} - frame {n}", fill=(255, 255, 255))
        for line, ty in enumerate(range(y0 + 32, y1 - 12, 14)):
            words = " ".join(rnd.choice(WORDS) for _ in range(12))
            d.text((x0 + 8, ty), f"{line:3d}  {words}", fill=(20, 20, 20))
    d.rectangle([0, h - 40, w, h], fill=(30, 30, 40))  # task bar
    for i in range(0, w, 60):
        d.rectangle([i + 8, h - 34, i + 52, h - 6], fill=(70 + (i * 13) % 150, 110, 200))
    return img


def still(base, n):
    """Frame n of one still screen: the cursor has moved, one more word typed."""
    w, h = base.size
    z = max(1, h // 1080)  # a 4K screen draws everything twice as large
    img = base.copy()  # not drawn again: its noise would differ
    d = ImageDraw.Draw(img)
    # the line being typed, in a window of its own low on the screen
    x0, y0 = w // 8, h * 3 // 4
    t = 2 * z  # the typed line in a large font
    d.rectangle([x0, y0, x0 + w // 2, y0 + 22 * t], fill=(255, 255, 250), outline=(90, 90, 90))
    typed = " ".join(WORDS[i % len(WORDS)] for i in range(1 + n))
    line = Image.new("RGB", (w // 2 // t - 8, 14), (255, 255, 250))
    ImageDraw.Draw(line).text((2, 1), "> " + typed, fill=(20, 20, 20))
    img.paste(line.resize((line.width * t, line.height * t), Image.NEAREST), (x0 + 4 * t, y0 + 4 * t))
    # the cursor: an arrow, moving across the screen
    c = 1.6 * z
    cx, cy = w // 5 + n * w // 17, h // 6 + n * h // 23
    arrow = [(0, 0), (0, 17), (4, 13), (7, 19), (10, 18), (7, 12), (12, 12)]
    d.polygon([(cx + x * c, cy + y * c) for x, y in arrow], fill=(255, 255, 255), outline=(0, 0, 0))
    return img


def main():
    out, kind = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for size in sys.argv[3:]:
        w, h = map(int, size.split("x"))
        base = screen(w, h, 0)
        for n in range(FULL_FRAMES if kind == "full" else STILL_FRAMES):
            img = screen(w, h, n) if kind == "full" else still(base, n)
            img.save(os.path.join(out, f"{kind}-{size}-{n}.jpg"), quality=80, subsampling=2)


if __name__ == "__main__":
    main()

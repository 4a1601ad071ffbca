"""Writes desktop-like JPEG screens (text, windows, a photo) for the frame benchmark.

usage: make_screens.py OUTDIR WxH... ; writes OUTDIR/WxH-N.jpg, a few frames a size.
"""
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFilter

FRAMES = 6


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
            words = " ".join(rnd.choice(["lorem", "ipsum", "dolor", "sit", "amet", "1234", "config.json", "OK"])
                             for _ in range(12))
            d.text((x0 + 8, ty), f"{line:3d}  {words}", fill=(20, 20, 20))
    d.rectangle([0, h - 40, w, h], fill=(30, 30, 40))  # task bar
    for i in range(0, w, 60):
        d.rectangle([i + 8, h - 34, i + 52, h - 6], fill=(70 + (i * 13) % 150, 110, 200))
    return img


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for size in sys.argv[2:]:
        w, h = map(int, size.split("x"))
        for n in range(FRAMES):
            screen(w, h, n).save(os.path.join(out, f"{size}-{n}.jpg"), quality=80, subsampling=2)


if __name__ == "__main__":
    main()

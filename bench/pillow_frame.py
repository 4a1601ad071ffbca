"""The Pillow + ImageTk frame pipeline, timed per frame, for comparison.

usage: pillow_frame.py FRAMEDIR, then one request a line on standard input:
"KIND WxH N" runs the next N frames of FRAMEDIR/KIND-WxH-*.jpg (in order, round
and round) and answers with one line of N times in ms; an empty line ends it.
Per frame: open from bytes, load, bilinear resize to fit 1280x771, a new
PhotoImage, the canvas item updated, update_idletasks.
"""
import glob
import io
import os
import sys
import time
import tkinter as tk

from PIL import Image, ImageTk

CW, CH = 1280, 771


def main():
    folder = sys.argv[1]
    root = tk.Tk()
    canvas = tk.Canvas(root, width=CW, height=CH, background="black", highlightthickness=0)
    canvas.pack()
    root.update()
    item = None
    keep = None
    frames, next_frame = {}, {}
    for line in sys.stdin:
        if not line.strip():
            break
        kind, size, n = line.split()
        key = f"{kind}-{size}"
        if key not in frames:
            paths = sorted(glob.glob(os.path.join(folder, key + "-*.jpg")), key=lambda p: int(p.rsplit("-", 1)[1][:-4]))
            frames[key] = [open(p, "rb").read() for p in paths]
            next_frame[key] = 0
        times = []
        for _ in range(int(n)):
            data = frames[key][next_frame[key]]
            next_frame[key] = (next_frame[key] + 1) % len(frames[key])
            t0 = time.perf_counter()
            img = Image.open(io.BytesIO(data))
            img.load()
            s = min(CW / img.width, CH / img.height)
            dw, dh = max(1, int(img.width * s)), max(1, int(img.height * s))
            ox, oy = (CW - dw) // 2, (CH - dh) // 2
            disp = img if (dw, dh) == img.size else img.resize((dw, dh), Image.BILINEAR)
            keep = ImageTk.PhotoImage(disp)
            if item is None:
                item = canvas.create_image(ox, oy, anchor="nw", image=keep)
            else:
                canvas.coords(item, ox, oy)
                canvas.itemconfigure(item, image=keep)
            root.update_idletasks()
            times.append((time.perf_counter() - t0) * 1000.0)
        print(" ".join(f"{t:.3f}" for t in times), flush=True)
    root.destroy()


if __name__ == "__main__":
    main()

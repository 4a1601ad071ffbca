"""The Pillow + ImageTk frame pipeline, timed per frame, for comparison.

usage: pillow_frame.py FRAMEDIR ITER WxH... ; prints "pillow WxH MEDIAN_MS" lines.
Per frame: open from bytes, load, bilinear resize to fit 1280x771, a new
PhotoImage, the canvas item updated, update_idletasks.
"""
import glob
import io
import os
import statistics
import sys
import time
import tkinter as tk

from PIL import Image, ImageTk

CW, CH = 1280, 771


def main():
    folder, iters = sys.argv[1], int(sys.argv[2])
    root = tk.Tk()
    canvas = tk.Canvas(root, width=CW, height=CH, background="black", highlightthickness=0)
    canvas.pack()
    root.update()
    item = None
    keep = None
    for size in sys.argv[3:]:
        frames = [open(p, "rb").read() for p in sorted(glob.glob(os.path.join(folder, size + "-*.jpg")))]
        times = []
        for i in range(iters):
            data = frames[i % len(frames)]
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
        print(f"pillow {size} {statistics.median(times):.2f}", flush=True)
    root.destroy()


if __name__ == "__main__":
    main()

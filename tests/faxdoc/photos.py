"""Photos as cameras, phones, scanners and print workflows save them, made with
the tools of the field (Python's PIL, libjpeg-turbo's cjpeg and jpegtran,
ImageMagick), and a rendered page compared with an outside reading of the
picture.

  photos.py photo OUT W H SAMPLING [progressive]
      a camera's photo: RGB colour ramps (red across, green down, blue against
      red) saved by PIL as a baseline JPEG with an EXIF block, 4:2:0 (SAMPLING
      420) or 4:4:4 (444); progressive: then made progressive by jpegtran, as
      optimising tools do, every marker kept
  photos.py cmyk OUT W H
      the same picture separated to CMYK by ImageMagick and saved as a JPEG
      (Adobe marker, inks stored inverted)
  photos.py ppm OUT W H
      the same picture as a PPM (the input of cjpeg)
  photos.py compare PAGE PICTURE
      PAGE: a rendered fax page (TIFF); PICTURE: the picture drawn on it. The
      picture is read by ImageMagick, scaled to the place the page gives it
      (fitted and centred), and compared with the page in blocks of 24 x 24
      pixels, channel by channel; prints "worst=N mean=M outside=K": the
      largest and the mean difference of a block (0 to 255), and the largest
      of a block of the margin from white.
"""
import io
import subprocess
import sys

from PIL import Image

CONVERT = "/usr/bin/convert"
BLOCK = 24
EDGE = 4  # pixels at the picture's edge left out (one pixel's rounding of its place)


def ramps(w, h):
    across = Image.linear_gradient("L").rotate(90, expand=True).transpose(Image.FLIP_LEFT_RIGHT).resize((w, h))
    down = Image.linear_gradient("L").resize((w, h))
    against = across.point(lambda v: 255 - v)
    return Image.merge("RGB", (across, down, against))


def photo(out, w, h, sampling, progressive):
    exif = Image.Exif()
    exif[0x010F] = "Camera maker"  # Make
    exif[0x0110] = "Camera"  # Model
    exif[0x0112] = 1  # Orientation: upright
    data = io.BytesIO()
    ramps(w, h).save(data, "JPEG", quality=92, subsampling=0 if sampling == "444" else 2, exif=exif.tobytes())
    if progressive:
        data = io.BytesIO(subprocess.run(["jpegtran", "-copy", "all", "-progressive"], input=data.getvalue(),
                                         stdout=subprocess.PIPE, check=True).stdout)
    with open(out, "wb") as f:
        f.write(data.getvalue())


def cmyk(out, w, h):
    data = io.BytesIO()
    ramps(w, h).save(data, "PPM")
    subprocess.run([CONVERT, "ppm:-", "-colorspace", "CMYK", "-quality", "92", "jpeg:" + out], input=data.getvalue(),
                   check=True)


def read_rgb(args):
    """The picture of a file as ImageMagick reads it, in sRGB."""
    ppm = subprocess.run([CONVERT] + args + ["-colorspace", "sRGB", "-depth", "8", "ppm:-"], stdout=subprocess.PIPE,
                         check=True).stdout
    return Image.open(io.BytesIO(ppm)).convert("RGB")


def block_means(img, x0, y0, w, h):
    """Mean of each channel over the blocks of the area (x0, y0, w, h)."""
    means = {}
    small = img.crop((x0, y0, x0 + w, y0 + h))
    for by in range(0, h - BLOCK + 1, BLOCK):
        for bx in range(0, w - BLOCK + 1, BLOCK):
            block = small.crop((bx, by, bx + BLOCK, by + BLOCK))
            hist = block.histogram()
            n = BLOCK * BLOCK
            means[(bx, by)] = [sum(i * c for i, c in enumerate(hist[256 * k:256 * (k + 1)])) / n for k in range(3)]
    return means


def compare(page_path, picture_path):
    page = read_rgb([page_path + "[0]"])
    pw, ph = page.size
    size = subprocess.run([CONVERT, picture_path, "-format", "%w %h", "info:"], stdout=subprocess.PIPE,
                          check=True).stdout.split()
    w, h = int(size[0]), int(size[1])
    s = min(pw / w, ph / h, 1.0)
    bw, bh = max(1, int(w * s)), max(1, int(h * s))
    dx, dy = (pw - bw) // 2, (ph - bh) // 2
    want = read_rgb([picture_path, "-resize", "%dx%d!" % (bw, bh)])
    inner_w, inner_h = bw - 2 * EDGE, bh - 2 * EDGE
    got = block_means(page, dx + EDGE, dy + EDGE, inner_w, inner_h)
    ref = block_means(want, EDGE, EDGE, inner_w, inner_h)
    diffs = [max(abs(a - b) for a, b in zip(got[k], ref[k])) for k in ref]
    # The margin: every block of the page that lies wholly outside the picture.
    outside = 0.0
    for (bx, by), m in block_means(page, 0, 0, pw, ph).items():
        if bx + BLOCK <= dx - EDGE or bx >= dx + bw + EDGE or by + BLOCK <= dy - EDGE or by >= dy + bh + EDGE:
            outside = max(outside, 255 - min(m))
    print("worst=%d mean=%.1f outside=%d" % (round(max(diffs)), sum(diffs) / len(diffs), round(outside)))


def main():
    what = sys.argv[1]
    if what == "photo":
        photo(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], len(sys.argv) > 6)
    elif what == "cmyk":
        cmyk(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif what == "ppm":
        ramps(int(sys.argv[3]), int(sys.argv[4])).save(sys.argv[2], "PPM")
    elif what == "compare":
        compare(sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    main()

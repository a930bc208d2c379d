"""Writes the image fixtures of the media limit tests with Pillow; run it from anywhere to refresh them.

Names carry the true width and height. Pixels are deterministic (fixed seeds), so a rerun gives the
same images.
"""

import pathlib
import random

from PIL import Image, ImageDraw

here = pathlib.Path(__file__).resolve().parent


def noise(width, height, seed, mode="RGB"):
    rng = random.Random(seed)
    return Image.frombytes(mode, (width, height), bytes(rng.randrange(256) for _ in range(width * height * len(mode))))


def rows(width, height):
    """Every row a different colour, so a strip shows which rows it holds."""
    image = Image.new("RGB", (width, height))
    draw = ImageDraw.Draw(image)
    for y in range(height):
        draw.line([(0, y), (width - 1, y)], fill=(y % 256, (y // 256) * 20 % 256, (y * 7) % 256))
    return image


def photo(width, height):
    """Smooth shading with edges and some grain: what resampling differences show up on."""
    image = Image.new("RGB", (width, height))
    image.putdata([(x * 255 // width, y * 255 // height, (x * y) % 256) for y in range(height) for x in range(width)])
    draw = ImageDraw.Draw(image)
    draw.ellipse([width // 4, height // 4, width * 3 // 4, height * 3 // 4], fill=(250, 240, 20))
    draw.rectangle([10, 10, width // 3, height // 5], fill=(10, 40, 200))
    return Image.blend(image, noise(width, height, 7), 0.15)


def main():
    Image.new("RGB", (10000, 800), (40, 90, 160)).save(here / "solid-10000x800.png")
    Image.new("RGB", (10000, 801), (40, 90, 160)).save(here / "solid-10000x801.png")
    noise(64, 48, 1).save(here / "noise-64x48.png")
    Image.new("RGBA", (1, 1), (0, 0, 0, 128)).save(here / "half-alpha-1x1.png")
    Image.new("RGB", (1, 1), (200, 10, 10)).save(here / "red-1x1.png")
    Image.new("RGB", (4, 4), (1, 2, 3)).save(here / "small-4x4.bmp")
    photo(300, 200).save(here / "photo-300x200.png")

    for height in (1000, 1900, 2500, 3000):
        rows(40, height).save(here / f"rows-40x{height}.png")
    tall = rows(40, 2500)
    tall.save(here / "rows-40x2500.jpg", quality=95)
    tall.save(here / "rows-40x2500.webp", lossless=True)
    # A fixed 64-colour palette, so the strips must keep it rather than requantize.
    tall.quantize(64, dither=Image.Dither.NONE).save(here / "rows-40x2500.gif")

    first = Image.new("P", (40, 30), 1)
    first.putpalette([255, 0, 0, 0, 0, 255, 0, 255, 0] + [0] * (253 * 3))
    first.save(here / "still-40x30.gif")
    second = first.copy()
    ImageDraw.Draw(second).rectangle([0, 0, 19, 14], fill=2)
    first.save(here / "animated-40x30.gif", save_all=True, append_images=[second], duration=100, loop=0)
    first.convert("RGB").save(here / "animated-40x30.webp", save_all=True, append_images=[second.convert("RGB")],
                              duration=100, loop=0, lossless=True)


if __name__ == "__main__":
    main()

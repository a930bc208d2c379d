"""The media library's outputs, checked by an independent decoder and resampler (Pillow).

Drives the test-only command line `quorvantis_media_tool` that test builds put in the directory named
by QUORVANTIS_TEST_MODULES.
"""

import io
import os
import pathlib
import subprocess

import pytest
from PIL import Image, ImageChops, ImageStat

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "data" / "media" / "limits"


@pytest.fixture(scope="module")
def tool():
    directory = os.environ.get("QUORVANTIS_TEST_MODULES")
    if not directory:
        pytest.skip("QUORVANTIS_TEST_MODULES names no build directory")
    path = pathlib.Path(directory) / "quorvantis_media_tool"
    assert path.exists(), f"{path} is built with the tests"
    return path


def run(tool, *args):
    done = subprocess.run([str(tool), *map(str, args)], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.parametrize(
    ("name", "base64_limit", "dimension"),
    [
        ("photo-300x200.png", 0, 100),
        ("photo-300x200.png", 20000, 0),
        ("photo-300x200.png", 4000, 150),
        ("noise-64x48.png", 4000, 0),
        ("still-40x30.gif", 0, 10),
        ("rows-40x2500.webp", 0, 1000),
        ("half-alpha-1x1.png", 4, 0),
    ],
)
def test_compressed_output_decodes_within_box_and_budget(tool, tmp_path, name, base64_limit, dimension):
    out = tmp_path / "out"
    media_type, changed = run(tool, "compress", FIXTURES / name, out, base64_limit, dimension)
    assert (media_type, changed) == ("image/jpeg", "true")
    data = out.read_bytes()
    with Image.open(io.BytesIO(data)) as image:
        assert image.format == "JPEG"
        image.load()
        if dimension:
            assert max(image.size) <= dimension
            with Image.open(FIXTURES / name) as source:
                # The longer side takes the box; the other keeps the aspect ratio, rounded half up.
                width, height = source.size
                scale = dimension / max(width, height)
                assert image.size in {(dimension, int(height * scale + 0.5)), (int(width * scale + 0.5), dimension)}
    if base64_limit and name != "half-alpha-1x1.png":  # 3 bytes: no JPEG fits
        assert len(data) <= base64_limit // 4 * 3


@pytest.mark.parametrize(("name", "overlap"), [("rows-40x2500.png", 100), ("rows-40x1900.png", 100)])
def test_png_strips_equal_the_source_crops(tool, tmp_path, name, overlap):
    types = run(tool, "split", FIXTURES / name, tmp_path / "strip-", 1000, overlap)
    with Image.open(FIXTURES / name) as source:
        source = source.convert("RGBA")
        top = 0
        for index, media_type in enumerate(types):
            assert media_type == "image/png"
            with Image.open(tmp_path / f"strip-{index}") as strip:
                assert strip.format == "PNG"
                crop = source.crop((0, top, source.width, min(top + 1000, source.height)))
                assert strip.convert("RGBA").tobytes() == crop.tobytes(), f"strip {index}"
            top += 1000 - overlap
        assert top - (1000 - overlap) + 1000 >= source.height


@pytest.mark.parametrize("factor", [2.0, 3.7])
def test_lanczos3_agrees_with_pillow(tool, tmp_path, factor):
    name = FIXTURES / "photo-300x200.png"
    with Image.open(name) as source:
        size = (round(source.width / factor), round(source.height / factor))
        expected = source.convert("RGB").resize(size, Image.Resampling.LANCZOS)
    out = tmp_path / "resized.png"
    run(tool, "resize", name, out, *size)
    with Image.open(out) as ours:
        assert ours.size == size
        difference = ImageChops.difference(ours.convert("RGB"), expected)
    mean = sum(ImageStat.Stat(difference).mean) / 3
    largest = max(high for _, high in difference.getextrema())
    assert mean <= 1.0, mean
    assert largest <= 3, largest

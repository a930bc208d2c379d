import asyncio
import gc
import inspect
import threading
import weakref

import pytest

import quorvantis._native as native

probe = pytest.importorskip("_quorvantis_testing")

PREFLIGHT = {"detected_kind": "png", "raw_bytes": 3, "base64_bytes": 4, "media_type_corrected": False,
             "animated_capable": False, "corrupt": False, "over_base64_budget": False,
             "over_dimension_limit": False, "allowed_by_policy": True}


@pytest.fixture
def loop():
    """An event loop running on its own thread, as the application's loop runs beside the engine."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    yield loop
    loop.call_soon_threadsafe(loop.stop)
    thread.join(5)
    loop.close()


def upload(uploader, **options):
    async def main():
        return await probe.upload_media(uploader, b"\x89PN", "image/png", PREFLIGHT, **options)

    return asyncio.run(main())


def answering(loop, value):
    async def callback(payload):
        return value

    return native.MediaUploader(callback, loop)


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"uri": "res-1"}, {"kind": "resource_ref", "uri": "res-1", "media_type": "", "resource_type": "media"}),
        ({"uri": "r", "type": "image"}, {"kind": "resource_ref", "uri": "r", "media_type": "", "resource_type": "image"}),
        ({"uri": "r", "type": "image", "resource_type": "doc", "media_type": "image/png", "metadata": {"a": 1}},
         {"kind": "resource_ref", "uri": "r", "media_type": "image/png", "resource_type": "doc", "metadata": {"a": 1}}),
        ({"uri": "u", "url": "v"}, {"kind": "resource_ref", "uri": "u", "media_type": "", "resource_type": "media"}),
        ({"data_url": "d", "uri": "u"}, {"kind": "data_url", "data_url": "d", "media_type": ""}),
        ({"url": "v"}, {"kind": "image_url", "url": "v"}),
        ({"url": "v", "media_type": "image/png"}, {"kind": "image_url", "url": "v"}),
        ({"url": "v", "media_type": "application/pdf"}, {"kind": "file_url", "url": "v", "media_type": "application/pdf"}),
        ({"url": "v", "media_type": "img"}, {"kind": "file_url", "url": "v", "media_type": "img"}),
        ({"url": "v", "media_type": 5}, {"kind": "image_url", "url": "v"}),
        ({"uri": 5, "url": "v"}, {"kind": "image_url", "url": "v"}),
        ({"kind": "image_url", "url": "v"}, {"kind": "image_url", "url": "v"}),
    ],
)
def test_result_forms(loop, value, expected):
    assert upload(answering(loop, value)) == {"ok": expected}


@pytest.mark.parametrize(
    "value, message",
    [
        ({"uri": "u", "metadata": None}, "media uploader metadata must be a mapping"),
        (None, "media uploader must return a content-part mapping"),
        ("text", "media uploader must return a content-part mapping"),
        ({"other": 1}, "media uploader result must include uri, url, data_url, or a serialized ContentPart"),
    ],
)
def test_results_that_do_not_read(loop, value, message):
    assert upload(answering(loop, value)) == {"error": message}


def test_the_payload_and_the_failures(loop):
    seen = []

    async def recording(payload):
        seen.append(payload)
        return {"uri": "x"}

    upload(native.MediaUploader(recording, loop))
    [payload] = seen
    assert list(payload) == ["data", "media_type", "preflight"]
    assert payload["data"] == b"\x89PN" and payload["media_type"] == "image/png"
    assert payload["preflight"]["detected_kind"] == "png" and payload["preflight"]["raw_bytes"] == 3

    def plain(payload):
        return {"uri": "x"}

    error = upload(native.MediaUploader(plain, loop))["error"]
    assert error.startswith("TypeError: ")

    async def failing(payload):
        raise ValueError("x")

    assert upload(native.MediaUploader(failing, loop)) == {"error": "ValueError: x"}


def test_dropping_an_upload_cancels_its_coroutine_once(loop):
    cancelled, started = [], threading.Event()

    async def slow(payload):
        started.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            cancelled.append(1)
            raise

    assert upload(native.MediaUploader(slow, loop), abandon_after_ms=100) == "abandoned"
    assert started.wait(5)
    for _ in range(100):
        if cancelled:
            break
        threading.Event().wait(0.02)
    assert cancelled == [1]

    finished = []

    async def quick(payload):
        try:
            return {"uri": "x"}
        finally:
            finished.append(1)

    assert upload(native.MediaUploader(quick, loop)) == {"ok": {"kind": "resource_ref", "uri": "x", "media_type": "",
                                                                "resource_type": "media"}}
    assert finished == [1]


def test_uploads_in_flight_together(loop):
    async def echo(payload):
        await asyncio.sleep(0.05)
        return {"uri": payload["media_type"]}

    uploader = native.MediaUploader(echo, loop)

    async def main():
        return await asyncio.gather(*(probe.upload_media(uploader, b"x", f"t/{n}", PREFLIGHT) for n in range(8)))

    assert [r["ok"]["uri"] for r in asyncio.run(main())] == [f"t/{n}" for n in range(8)]


def test_extracting_an_uploader(loop):
    uploader = answering(loop, {"uri": "x"})

    class Wrapper:
        def to_native(self):
            return uploader

    class Wrong:
        def to_native(self):
            return 5

    class Raising:
        def to_native(self):
            raise KeyError("boom")

    assert upload(Wrapper())["ok"]["uri"] == "x"
    with pytest.raises(ValueError, match="^media_uploader must be a MediaUploader$"):
        upload(object())
    with pytest.raises(TypeError, match="'int' object is not an instance of 'MediaUploader'"):
        upload(Wrong())
    with pytest.raises(KeyError):
        upload(Raising())


def test_python_face_and_collection(loop):
    assert str(inspect.signature(native.MediaUploader)) == "(callback, event_loop)"
    assert native.MediaUploader.__doc__ == "Python-visible media uploader wrapper."
    class Sentinel:
        pass

    sentinel = Sentinel()
    holder = {"sentinel": sentinel}

    async def callback(payload):
        return holder["self"]

    uploader = native.MediaUploader(callback, loop)
    holder["self"] = uploader
    # The class takes no weak references; the sentinel the cycle keeps alive stands for it.
    dead = weakref.ref(sentinel)
    del uploader, holder, sentinel
    gc.collect()
    assert dead() is None

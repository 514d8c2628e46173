"""Where a picture is, counted as users count: Picture.frame and Picture.position
from the stream's first picture, seek(..., from_start=True), info.frames."""

import pytest

import talvix

# clip10fps.* hold the same 50 pictures at 10 fps; the MPEG-TS copy's clock
# starts late, the Matroska copy states no frame count.
CONTAINERS = ["clip10fps.mp4", "clip10fps.ts", "clip10fps.mkv"]


@pytest.mark.parametrize("name", CONTAINERS)
def test_frames_count_every_picture_from_the_first(clip, name):
    with talvix.open(clip(name)) as player:
        info = player.info
        pictures = [(p.frame, p.position, p.time) for p in player]
    assert [f for f, _, _ in pictures] == list(range(50))
    for frame, position, time in pictures:
        assert position == pytest.approx(time - info.start_time, abs=1e-9)
        assert position == pytest.approx(frame / 10.0, abs=1e-3)
    assert info.frames == len(pictures) == pictures[-1][0] + 1


def test_mpegts_clock_starts_late_and_position_does_not(clip):
    with talvix.open(clip("clip10fps.ts")) as player:
        assert player.info.start_time > 0.5
        first = player.read()
        assert first.frame == 0 and first.position == pytest.approx(0.0)
        assert first.time == pytest.approx(player.info.start_time)


@pytest.mark.parametrize("name", CONTAINERS)
def test_seek_from_start_lands_on_the_frame_a_user_counts(clip, name):
    with talvix.open(clip(name)) as player:
        start = player.info.start_time
        player.seek(2.0, from_start=True)
        picture = player.read()
        assert picture.frame == 20 and picture.position == pytest.approx(2.0, abs=1e-3)
        # On the stream's clock the same target is start + 2.0.
        player.seek(start + 3.0)
        assert player.read().frame == 30
        player.seek(0.0, from_start=True)
        assert player.read().frame == 0


def test_free_running_pictures_carry_positions_too(clip):
    with talvix.open(clip("clip10fps.ts"), mode="latest") as player:
        picture = player.latest(timeout=10)
        assert picture.frame == round(picture.position * 10)
        assert picture.position == pytest.approx(picture.time - player.info.start_time)


MODES = [
    # arguments, the mode they mean, whether they are the deprecated names
    (dict(), "every", False),
    (dict(mode="every"), "every", False),
    (dict(mode="latest"), "latest", False),
    (dict(sync=False), "latest", True),
    (dict(latest=True), "latest", True),
    (dict(sync=True, latest=False), "every", True),
    (dict(sync=True, mode="every"), "every", True),
]


@pytest.mark.parametrize("kwargs,mode,deprecated", MODES, ids=[str(k) for k, _, _ in MODES])
def test_mode_and_its_deprecated_names(clip, recwarn, kwargs, mode, deprecated):
    with talvix.open(clip("bframes.mp4"), **kwargs) as player:
        assert player.mode == mode and player.synchronized == (mode == "every")
        assert player.read(timeout=10) is not None
    warned = [w for w in recwarn if issubclass(w.category, DeprecationWarning)]
    assert len(warned) == (1 if deprecated else 0)
    if deprecated:
        assert f"mode={mode!r}" in str(warned[0].message)
        assert warned[0].filename == __file__  # points at the caller


@pytest.mark.parametrize("kwargs,error", [
    (dict(mode="every", latest=True), TypeError),
    (dict(mode="latest", sync=True), TypeError),
    (dict(mode="sync"), ValueError),
    (dict(mode=True), ValueError),
])
def test_bad_or_contradicting_modes(clip, kwargs, error):
    with pytest.warns(DeprecationWarning) if set(kwargs) - {"mode"} else _nothing():
        with pytest.raises(error):
            talvix.open(clip("bframes.mp4"), **kwargs)


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_signature_and_help_list_every_option():
    import inspect

    from talvix._options import OPTIONS

    names = [o.name for o in OPTIONS]
    for function in (talvix.open, talvix.Player.__init__):
        parameters = inspect.signature(function).parameters
        assert [p for p in parameters if p in names] == names
        assert all(parameters[o.name].default == o.default for o in OPTIONS)
    assert all(f"{name}: " in talvix.open.__doc__ for name in names)

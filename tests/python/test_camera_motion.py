"""The camera motion estimator: known warps of a textured image, frames that defeat it, masked boxes,
and its coefficients given to the trackers."""

import math

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")

from kestrix_tools.camera_motion import IDENTITY, METHODS, CameraMotion  # noqa: E402
from kestrix_tools.virtual_camera import CameraPath, compose, endpoint_error, invert, warp_boxes  # noqa: E402

SIZE = (480, 360)  # width, height


def texture(seed=0, size=(900, 700)):
    """Blurred noise at a few scales: corners everywhere, like a street seen from above."""
    rng = np.random.default_rng(seed)
    img = np.zeros((size[1], size[0]), np.float32)
    for k in (3, 9, 27):
        img += cv2.GaussianBlur(rng.standard_normal((size[1], size[0])).astype(np.float32), (0, 0), k) * k
    img = (img - img.min()) / (img.max() - img.min()) * 255
    return cv2.cvtColor(img.astype(np.uint8), cv2.COLOR_GRAY2BGR)


@pytest.fixture(scope="module")
def scene():
    return texture()


def view(scene, m):
    """The view of the scene through the 2 x 3 map m (scene pixels to view pixels)."""
    return cv2.warpAffine(scene, m, SIZE, flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)


def similarity(cx, cy, zoom=1.0, degrees=0.0):
    th = math.radians(degrees)
    a = zoom * np.array([[math.cos(th), -math.sin(th)], [math.sin(th), math.cos(th)]])
    o = np.array([(SIZE[0] - 1) / 2, (SIZE[1] - 1) / 2])
    return np.column_stack([a, o - a @ np.array([cx, cy])])


def true_motion(w0, w1):
    return compose(w1, invert(w0)).reshape(-1)


WARPS = {
    "translation": ((450, 350), (457.3, 345.9)),
    "zoom": ((450, 350, 1.0), (450, 350, 1.06)),
    "rotation": ((450, 350, 1.0, 0.0), (450, 350, 1.0, 2.5)),
    "all three": ((450, 350, 1.0, 0.0), (444.2, 353.1, 1.04, -1.5)),
}


@pytest.mark.parametrize("method", ["sparse_flow", "affine", "ecc"])
@pytest.mark.parametrize("warp", WARPS)
def test_recovers_known_warps(scene, method, warp):
    w0, w1 = (similarity(*p) for p in WARPS[warp])
    est = CameraMotion(method)
    assert est(view(scene, w0)) == list(IDENTITY)  # the first frame
    m = est(view(scene, w1))
    assert endpoint_error(m, true_motion(w0, w1), SIZE) <= 0.5
    assert est.failures == 0


def test_orb_recovers_a_translation_within_its_keypoints_precision(scene):
    w0, w1 = similarity(450, 350), similarity(457.3, 345.9)
    est = CameraMotion("orb")
    est(view(scene, w0))
    assert endpoint_error(est(view(scene, w1)), true_motion(w0, w1), SIZE) <= 2.0


def test_follows_a_shaking_camera_frame_after_frame(scene):
    """Shake of several pixels each way and a slow roll: every step within half a pixel."""
    path = CameraPath(source=(900, 700), view=SIZE, pan=(60.0, 40.0), pan_period=(40.0, 30.0), shake=6.0)
    est = CameraMotion()
    errors = []
    for t in range(25):
        assert path.stays_inside(t)
        m = est(cv2.warpAffine(scene, path.warp(t), SIZE, flags=cv2.INTER_LINEAR))
        if t:
            errors.append(endpoint_error(m, path.motion(t), SIZE))
    assert max(errors) <= 0.5


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "frame",
    [
        np.zeros((360, 480, 3), np.uint8),
        np.full((360, 480, 3), 200, np.uint8),
        np.zeros((360, 1, 3), np.uint8),
        np.zeros((1, 480, 3), np.uint8),
        np.zeros((1, 1, 3), np.uint8),
        "noise",
        "noise, one pixel wide",
    ],
    ids=["black", "constant", "one column", "one row", "one pixel", "noise", "noise one pixel wide"],
)
def test_frames_that_defeat_it_give_the_identity_counted(method, frame):
    rng = np.random.default_rng(1)
    est = CameraMotion(method)
    for _ in range(4):
        if isinstance(frame, str):
            shape = (360, 1, 3) if "wide" in frame else (360, 480, 3)
            f = rng.integers(0, 256, shape, dtype=np.uint8)
        else:
            f = frame
        m = est(f)
        assert len(m) == 6 and all(math.isfinite(v) for v in m)
        if not isinstance(frame, str) or "wide" in frame:
            assert m == list(IDENTITY)
    assert est.frames == 4
    if not isinstance(frame, str):
        assert est.failures == 3


def test_size_change_restarts_and_reset_forgets(scene):
    est = CameraMotion()
    est(view(scene, similarity(450, 350)))
    assert est(np.ascontiguousarray(view(scene, similarity(452, 350))[:200])) == list(IDENTITY)
    assert est.failures == 1
    est.reset()
    assert (est.frames, est.failures) == (0, 0)
    assert est(view(scene, similarity(450, 350))) == list(IDENTITY)
    assert est.failures == 0


def test_bad_arguments():
    with pytest.raises(ValueError, match="method"):
        CameraMotion("optical")
    with pytest.raises(ValueError, match="downscale"):
        CameraMotion(downscale=0.5)
    with pytest.raises(TypeError, match="uint8"):
        CameraMotion()(np.zeros((10, 10, 3), np.float32))


def test_masked_boxes_keep_a_large_moving_object_from_pulling_the_estimate(scene):
    """A still camera; a large textured object covering most of the view moves 12 px right."""
    background = view(scene, similarity(450, 350))
    thing = texture(seed=5, size=(340, 260))
    box0, box1 = (60, 50, 340, 260), (72, 50, 340, 260)
    frames = []
    for x, y, w, h in (box0, box1):
        f = background.copy()
        f[y : y + h, x : x + w] = thing
        frames.append(f)
    plain, masked = CameraMotion(), CameraMotion()
    plain(frames[0])
    masked(frames[0], [box0])
    identity = np.array(IDENTITY)
    assert endpoint_error(plain(frames[1]), identity, SIZE) > 3.0
    assert endpoint_error(masked(frames[1], [box1]), identity, SIZE) <= 0.5


def test_downscale_one_and_two_agree(scene):
    w0, w1 = similarity(450, 350), similarity(455.5, 352.25, 1.03, 1.0)
    results = []
    for downscale in (1, 2, 3):
        est = CameraMotion(downscale=downscale)
        est(view(scene, w0))
        results.append(endpoint_error(est(view(scene, w1)), true_motion(w0, w1), SIZE))
    assert max(results) <= 0.5


@pytest.mark.parametrize("tracker", ["BOTSORT", "DEEPOCSORT", "TRACKTRACK"])
def test_trackers_take_the_estimate_the_right_way_round(scene, tracker):
    """The camera pans 30 px a frame past a person standing still, who moves 30 px left in the frame
    each time: more than its width, so only the camera motion, read the right way, keeps one track."""
    from collections import Counter

    import kestrix

    ids = {}
    for given in ("none", "estimated", "reversed"):
        t = getattr(kestrix, tracker)()
        est = CameraMotion()
        seen = Counter()
        for k in range(12):
            w = similarity(300 + 30 * k, 350)
            frame = view(scene, w)
            (box,), _ = warp_boxes(np.array([[440.0, 300.0, 24.0, 70.0]]), w, SIZE)
            motion = est(frame, [box])
            if given == "none":
                motion = None
            elif given == "reversed":
                motion = list(invert(np.reshape(motion, (2, 3))).reshape(-1))
            rows = t.update([(box.tolist(), 0.9, 0)], [], motion)
            seen.update(r[0] for r in rows)
        ids[given] = seen
    assert len(ids["estimated"]) == 1 and max(ids["estimated"].values()) >= 9
    assert max(ids["none"].values(), default=0) <= 3 and max(ids["reversed"].values(), default=0) <= 3

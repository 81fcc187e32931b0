"""Embeddings of detection crops: unit rows whatever the boxes, the colour descriptor's upper and
lower body, and the ONNX embedder against a numpy reference of crops and normalisation."""

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")

from kestrix_tools.embedders import HistogramEmbedder, OnnxEmbedder, crop_bounds, fixed_vector  # noqa: E402

H, W = 120, 160


@pytest.fixture(scope="module")
def frame():
    return np.random.default_rng(3).integers(0, 256, (H, W, 3), dtype=np.uint8)


def linear_model(path, in_w, in_h, dim=6, batch=None, layout="NCHW", seed=0):
    """An ONNX model: the input flattened, times a fixed matrix. Returns the matrix."""
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper, numpy_helper

    shape = [batch or "n", 3, in_h, in_w] if layout == "NCHW" else [batch or "n", in_h, in_w, 3]
    weights = np.random.default_rng(seed).standard_normal((3 * in_h * in_w, dim)).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("Flatten", ["x"], ["flat"], axis=1), helper.make_node("MatMul", ["flat", "w"], ["y"])],
        "reid",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch or "n", dim])],
        [numpy_helper.from_array(weights, "w")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return weights


def reference(frame, box, in_w, in_h, weights, order="RGB", layout="NCHW", mean=(0.485, 0.456, 0.406),
              std=(0.229, 0.224, 0.225)):
    """What the model should see and give for one box, written out plainly."""
    x, y, w, h = box
    x0, y0 = max(0, int(np.floor(x))), max(0, int(np.floor(y)))
    x1, y1 = min(W, int(np.ceil(x + w))), min(H, int(np.ceil(y + h)))
    crop = cv2.resize(frame[y0:y1, x0:x1], (in_w, in_h), interpolation=cv2.INTER_LINEAR).astype(np.float64)
    if order == "RGB":
        crop = crop[:, :, ::-1]
    crop = (crop / 255 - np.array(mean)) / np.array(std)
    if layout == "NCHW":
        crop = crop.transpose(2, 0, 1)
    v = crop.reshape(-1) @ weights.astype(np.float64)
    return v / np.linalg.norm(v)


BOXES = np.array([[10, 20, 30, 60], [100.4, 5.6, 40.2, 80.9], [-15, 90, 50, 60], [140, -20, 40, 50], [0, 0, W, H]])
DEGENERATE = np.array([[10, 10, 0, 20], [10, 10, 20, -5], [500, 500, 20, 20], [-90, 10, 40, 40], [np.nan, 1, 2, 3],
                       [1, 1, np.inf, 3]])


@pytest.fixture(scope="module", params=["histogram", "onnx"])
def embedder(request, tmp_path_factory):
    if request.param == "histogram":
        return HistogramEmbedder()
    path = tmp_path_factory.mktemp("onnx") / "reid.onnx"
    linear_model(path, 16, 32)
    pytest.importorskip("onnxruntime")
    return OnnxEmbedder(path, input_size=(16, 32), batch_size=2)


def test_rows_are_unit_finite_and_fixed_for_boxes_without_pixels(embedder, frame):
    rows = embedder(frame, np.concatenate([BOXES, DEGENERATE]))
    assert rows.dtype == np.float32 and rows.shape == (len(BOXES) + len(DEGENERATE), embedder.dim)
    assert np.isfinite(rows).all()
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=1e-6)
    np.testing.assert_array_equal(rows[len(BOXES):], np.tile(fixed_vector(embedder.dim), (len(DEGENERATE), 1)))
    assert embedder(frame, np.zeros((0, 4))).shape == (0, embedder.dim)


def test_order_of_boxes_does_not_change_rows(embedder, frame):
    boxes = np.concatenate([BOXES, DEGENERATE])
    perm = np.random.default_rng(0).permutation(len(boxes))
    np.testing.assert_allclose(embedder(frame, boxes)[perm], embedder(frame, boxes[perm]), rtol=0, atol=1e-6)


def test_histogram_tells_upper_from_lower_body():
    """Red shirt and blue trousers against blue shirt and red trousers: the same colours in total."""
    frame = np.zeros((100, 80, 3), np.uint8)
    frame[:50, :40], frame[50:, :40] = (0, 0, 200), (200, 0, 0)  # BGR: red above blue
    frame[:50, 40:], frame[50:, 40:] = (200, 0, 0), (0, 0, 200)  # blue above red
    rows = HistogramEmbedder()(frame, [[0, 0, 40, 100], [1, 2, 38, 97], [40, 0, 40, 100]])
    assert rows[0] @ rows[1] == pytest.approx(1.0, abs=1e-6)
    # hue and saturation disjoint in both parts; only the brightness histograms (half the row) agree
    assert rows[0] @ rows[2] == pytest.approx(0.5, abs=1e-6)


@pytest.mark.parametrize("order, layout", [("RGB", "NCHW"), ("BGR", "NCHW"), ("RGB", "NHWC")])
@pytest.mark.parametrize("batch", [None, 1, 3])
def test_onnx_embedder_matches_the_reference(tmp_path, frame, order, layout, batch):
    pytest.importorskip("onnxruntime")
    weights = linear_model(tmp_path / "m.onnx", 12, 24, batch=batch, layout=layout)
    mean, std = (0.5, 0.4, 0.3), (0.2, 0.25, 0.3)
    emb = OnnxEmbedder(tmp_path / "m.onnx", input_size=(12, 24), channel_order=order, mean=mean, std=std,
                       layout=layout, batch_size=2)
    got = emb(frame, BOXES)
    want = np.array([reference(frame, b, 12, 24, weights, order, layout, mean, std) for b in BOXES])
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)


def test_onnx_embedder_bad_arguments(tmp_path):
    pytest.importorskip("onnxruntime")
    with pytest.raises(FileNotFoundError, match="no ONNX model"):
        OnnxEmbedder(tmp_path / "missing.onnx")
    linear_model(tmp_path / "m.onnx", 8, 8)
    with pytest.raises(ValueError, match="channel_order"):
        OnnxEmbedder(tmp_path / "m.onnx", input_size=(8, 8), channel_order="RBG")


def test_crop_bounds_cover_every_touched_pixel_inside_the_frame():
    bounds, usable = crop_bounds([[2.5, 3.2, 4.0, 1.1], [-3, -3, 4, 4], [9.5, 9.5, 5, 5], [10, 10, 1, 1]], 10, 10)
    np.testing.assert_array_equal(bounds, [[2, 3, 7, 5], [0, 0, 1, 1], [9, 9, 10, 10], [10, 10, 10, 10]])
    np.testing.assert_array_equal(usable, [True, True, True, False])

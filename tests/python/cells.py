"""A synthetic four-channel fluorescence image of cultured cells, for the
viewer's tests and its screenshots (bench/cells_screenshot.py): nuclei
with their chromatin, cell membranes, mitochondria in the cytoplasm and
bright spots (as in FISH), over a camera's offset and shot noise. 16-bit,
(height, width, 4); deterministic for its seed.

    image = synthetic_cells(768, 1024, seed=1)
    write_ome_tiff("cells.ome.tif", image)       # 0.325 µm pixels, CHANNELS as names
"""

import numpy as np
import tifffile

CHANNELS = ("DAPI", "Membrane", "Mitochondria", "Spots")
PIXEL_SIZE = 0.325  # micrometres
OFFSET = 100  # the camera's dark level
SPOT_SIGMA = 1.3  # pixels


def synthetic_cells(height, width, seed=0, cell_radius=40.0):
    """Cells about `cell_radius` pixels across on a jittered grid, a few left out."""
    rng = np.random.default_rng(seed)
    planes = np.zeros((4, height, width))
    chromatin = smooth_noise(rng, height, width, 2.5)
    granules = smooth_noise(rng, height, width, 1.2)
    step = 2.2 * cell_radius
    grid_y, grid_x = np.meshgrid(np.arange(step / 2, height, step), np.arange(step / 2, width, step), indexing="ij")
    centres = np.stack([grid_y.ravel(), grid_x.ravel()], axis=1) + rng.uniform(-0.35, 0.35, (grid_y.size, 2)) * step
    for cy, cx in centres[rng.random(len(centres)) < 0.85]:
        add_cell(planes, rng, cy, cx, cell_radius * rng.uniform(0.8, 1.2), chromatin, granules)
    light = planes + OFFSET
    counted = light + rng.normal(0, 1, light.shape) * np.sqrt(light * 2.0 + 25)
    return np.clip(np.rint(counted), 0, 65535).astype(np.uint16).transpose(1, 2, 0)


def smooth_noise(rng, height, width, sigma):
    """Gaussian-smoothed white noise scaled to 0..1 (through the FFT, so it wraps at the edges)."""
    noise = rng.normal(size=(height, width))
    fy = np.fft.fftfreq(height)[:, None]
    fx = np.fft.rfftfreq(width)[None, :]
    smooth = np.fft.irfft2(np.fft.rfft2(noise) * np.exp(-2 * (np.pi * sigma) ** 2 * (fy**2 + fx**2)), s=noise.shape)
    return (smooth - smooth.min()) / np.ptp(smooth)


def sigmoid(value):
    return 0.5 * (1 + np.tanh(value / 2))


def add_cell(planes, rng, cy, cx, radius, chromatin, granules):
    _, height, width = planes.shape
    y0, y1 = max(0, int(cy - 1.5 * radius)), min(height, int(cy + 1.5 * radius) + 1)
    x0, x1 = max(0, int(cx - 1.5 * radius)), min(width, int(cx + 1.5 * radius) + 1)
    if y1 <= y0 or x1 <= x0:
        return
    yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float64)
    angle = rng.uniform(0, np.pi)
    along = (xx - cx) * np.cos(angle) + (yy - cy) * np.sin(angle)
    across = ((yy - cy) * np.cos(angle) - (xx - cx) * np.sin(angle)) / rng.uniform(0.65, 0.95)
    theta = np.arctan2(across, along)
    wobble = 1 + 0.09 * np.sin(3 * theta + rng.uniform(0, 6.3)) + 0.05 * np.sin(5 * theta + rng.uniform(0, 6.3))
    outline = np.hypot(along, across) / (radius * wobble)  # 1 on the membrane
    shift = rng.uniform(-0.15, 0.15, 2) * radius
    nuclear = np.hypot(along - shift[0], across - shift[1]) / (0.45 * radius)  # 1 on the nuclear envelope
    box = (slice(y0, y1), slice(x0, x1))
    nucleus = sigmoid((1 - nuclear) / 0.05)
    planes[0][box] += rng.uniform(2500, 7000) * nucleus * (0.55 + 0.9 * chromatin[box])
    planes[1][box] += rng.uniform(1200, 2600) * np.exp(-(((outline - 1) / 0.05) ** 2)) * (0.6 + 0.8 * granules[box])
    cytoplasm = sigmoid((1 - outline) / 0.03) * (1 - nucleus)
    planes[2][box] += rng.uniform(3000, 9000) * cytoplasm * np.clip(granules[box] - 0.5, 0, None) ** 1.5
    for _ in range(rng.poisson(10)):
        at = rng.uniform(-0.8, 0.8, 2) * radius
        add_spot(planes[3], cy + at[0], cx + at[1], rng.uniform(4000, 15000))


def add_spot(plane, y, x, peak):
    reach = int(4 * SPOT_SIGMA) + 1
    y0, y1 = max(0, int(y) - reach), min(plane.shape[0], int(y) + reach + 1)
    x0, x1 = max(0, int(x) - reach), min(plane.shape[1], int(x) + reach + 1)
    if y1 <= y0 or x1 <= x0:
        return
    yy, xx = np.mgrid[y0:y1, x0:x1]
    plane[y0:y1, x0:x1] += peak * np.exp(-((yy - y) ** 2 + (xx - x) ** 2) / (2 * SPOT_SIGMA**2))


def write_ome_tiff(path, image, pixel_size=PIXEL_SIZE, names=CHANNELS):
    """`image` (y, x, c) as an OME-TIFF of channel planes with its pixel size in µm and channel names."""
    tifffile.imwrite(path, image.transpose(2, 0, 1), ome=True, tile=(256, 256), metadata={
        "axes": "CYX", "PhysicalSizeX": pixel_size, "PhysicalSizeY": pixel_size, "PhysicalSizeXUnit": "µm",
        "PhysicalSizeYUnit": "µm", "Channel": {"Name": list(names)}})
    return path

// The minimap's arithmetic: the whole image shrunk into a box, where the
// view lies on it, and the image point under a point of it. Lengths are
// CSS pixels on the minimap and level-0 pixels on the image.

// The level drawn small is the coarsest, and only while it is this small:
// a single file without a pyramid is not decoded whole for a thumbnail.
export const MAX_OVERVIEW_PIXELS = 1 << 20;

/**
 * The minimap of a `width` x `height` image in at most `maxWidth` x
 * `maxHeight`: {width, height} (whole pixels), scale (minimap pixels per
 * image pixel: the image fits in those whole pixels) and the image's
 * {imageWidth, imageHeight}.
 */
export function layout(width, height, maxWidth, maxHeight) {
  const fit = Math.min(maxWidth / width, maxHeight / height);
  const box = { width: Math.max(1, Math.floor(width * fit)), height: Math.max(1, Math.floor(height * fit)) };
  return { ...box, scale: Math.min(box.width / width, box.height / height), imageWidth: width, imageHeight: height };
}

/**
 * The view's rectangle on the minimap {x, y, width, height}, cut to the
 * minimap, or null where the view shows none of it. `view`: {x, y, width,
 * height} in image pixels.
 */
export function viewRect(map, view) {
  const x0 = Math.max(0, view.x * map.scale);
  const y0 = Math.max(0, view.y * map.scale);
  const x1 = Math.min(map.width, (view.x + view.width) * map.scale);
  const y1 = Math.min(map.height, (view.y + view.height) * map.scale);
  return x1 > x0 && y1 > y0 ? { x: x0, y: y0, width: x1 - x0, height: y1 - y0 } : null;
}

/** The image point under minimap point (mx, my), kept inside the image. */
export function imagePoint(map, mx, my) {
  const clamp = (v, side) => Math.min(Math.max(v, 0), side);
  return { x: clamp(mx / map.scale, map.imageWidth), y: clamp(my / map.scale, map.imageHeight) };
}

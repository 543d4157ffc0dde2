// Physical lengths: OME-Zarr's unit names, and the scale bar's length, a
// round 1, 2 or 5 x 10^k of a unit that keeps the number below 1000.

// Metres in one of each space unit OME-Zarr names.
const METRES = {
  yoctometer: 1e-24, zeptometer: 1e-21, attometer: 1e-18, femtometer: 1e-15, picometer: 1e-12, angstrom: 1e-10,
  nanometer: 1e-9, micrometer: 1e-6, millimeter: 1e-3, centimeter: 1e-2, decimeter: 1e-1, meter: 1,
  hectometer: 1e2, kilometer: 1e3, megameter: 1e6, gigameter: 1e9, terameter: 1e12, petameter: 1e15,
  exameter: 1e18, zettameter: 1e21, yottameter: 1e24,
  inch: 0.0254, foot: 0.3048, yard: 0.9144, mile: 1609.344, parsec: 3.0856775814913673e16,
};
// What a length on the bar is written in: the unit's power of ten.
const SHOWN = [["pm", -12], ["nm", -9], ["µm", -6], ["mm", -3], ["m", 0], ["km", 3]];
// How other units are written beside a number (t and z positions).
const SYMBOLS = {
  angstrom: "Å", picometer: "pm", nanometer: "nm", micrometer: "µm", millimeter: "mm", centimeter: "cm",
  meter: "m", kilometer: "km", inch: "in", foot: "ft", nanosecond: "ns", microsecond: "µs",
  millisecond: "ms", second: "s", minute: "min", hour: "h", day: "d",
};

/** Metres in one `unit` (an OME-Zarr space unit name), or null for any other. */
export function metresPer(unit) {
  return Object.hasOwn(METRES, unit) ? METRES[unit] : null;
}

/**
 * The scale bar for `metresPerPixel` (metres a CSS pixel spans): the
 * longest round length no wider than `maxWidth` CSS pixels, as {label,
 * metres, width}; null where none fits or the scale is no positive number.
 */
export function scaleBar(metresPerPixel, maxWidth) {
  if (!(metresPerPixel > 0 && Number.isFinite(metresPerPixel) && maxWidth > 0)) return null;
  // A length that fits but for the last bit of a product (5 x 1e-10 is
  // above 5e-10) fits.
  const longest = metresPerPixel * maxWidth * (1 + 1e-9);
  let k = Math.floor(Math.log10(longest));
  if (10 ** (k + 1) <= longest) k += 1; // log10 may land a hair below a power of ten
  if (10 ** k > longest) k -= 1;
  const digit = [5, 2, 1].find((d) => d * 10 ** k <= longest);
  const [symbol, power] = SHOWN.findLast(([, p]) => p <= k) ?? SHOWN[0];
  const metres = digit * 10 ** k;
  // digit x 10^(k - power), exact while k - power is 0 to 2 (the unit's range).
  const number = k - power >= 0 ? digit * 10 ** (k - power) : Number((digit * 10 ** (k - power)).toPrecision(3));
  return { label: `${number} ${symbol}`, metres, width: metres / metresPerPixel };
}

/** `value` with `unit`'s symbol (its name where it has none), three significant digits at most. */
export function quantity(value, unit) {
  return `${Number(value.toPrecision(3))} ${SYMBOLS[unit] ?? unit}`;
}

// Which array dimensions the viewer takes as y, x and c from a Zarr 3
// array's codecs (python/quor2/web/source.js), under node --test.

import assert from "node:assert/strict";
import { test } from "node:test";

import { readCodecs } from "../../python/quor2/web/source.js";

const quor2 = (configuration = {}) => ({ name: "quor2", configuration });
const transpose = (order) => ({ name: "transpose", configuration: { order } });

test("y, x and c from a transpose, from the codec's axes, or by default", () => {
  const cases = [
    [[256, 300], [quor2()], ["y", "x"]],
    [[256, 300, 3], [quor2()], ["y", "x", "c"]],
    [[3, 256, 300], [transpose([1, 2, 0]), quor2()], ["c", "y", "x"]], // channels first, through a transpose
    [[3, 256, 300], [quor2({ axes: "cyx" })], ["c", "y", "x"]], // channels first, taken by the codec itself
    [[300, 256], [quor2({ axes: "xy" })], ["x", "y"]],
    [[256, 3, 300], [transpose([0, 2, 1]), quor2({ axes: "yxc" })], ["y", "c", "x"]],
    [[300, 3, 256], [transpose([0, 2, 1]), quor2({ axes: "xyc" })], ["x", "c", "y"]],
  ];
  for (const [shape, codecs, names] of cases) {
    const { roles } = readCodecs("a", { shape, codecs });
    assert.deepEqual(roles, { c: names.indexOf("c"), y: names.indexOf("y"), x: names.indexOf("x"), names },
      JSON.stringify(codecs));
  }
});

test("codecs the viewer cannot follow are named", () => {
  const cases = [
    [[256, 300, 3], [quor2({ axes: "cyxz" })], 'a: quor2 axes "cyxz" are not y, x and c in some order'],
    [[256, 300], [quor2({ axes: "yc" })], 'a: quor2 axes "yc" are not y, x in some order'],
    [[256, 300, 3], [transpose([0, 0, 1]), quor2()], "a: transpose order [0,0,1] is no order of 3 axes"],
    [[256, 300, 3], [{ name: "bytes" }, { name: "zstd" }], "a: chunks coded by bytes, zstd, not QUO2"],
    [[256, 300, 3], [quor2(), { name: "zstd" }], "a: codecs after quor2 (zstd) are not supported"],
    [[2, 3, 256, 300], [quor2()], "a: arrays of 2 or 3 dimensions are viewed, not 4"],
  ];
  for (const [shape, codecs, message] of cases) {
    assert.throws(() => readCodecs("a", { shape, codecs }), { message });
  }
});

"""plan_region and decode_region, ContainerHead's plan and decode from a
head parsed once, and the PlannedRegion it keeps: a region read from the
head of a container and the byte ranges the plan names must be
decode_image's region decode of the whole container, and every fault must
fail as decode_image fails."""

import gc
import itertools
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quor_v2_cpp as q
from conftest import damaged_payload, entry_offset, photo_like, regions, replaced

CONTIGUOUS = "QUO2 data must be a contiguous byte buffer"
MISSING = "missing QUO2 tile payload"


def encode(width, height, channels, bit_depth, tile_size, lossless=True):
    pixels = photo_like(width, height, channels, bit_depth, seed=width + tile_size)
    data, _ = q.encode_image(pixels=pixels, width=width, height=height, channels=channels, bit_depth=bit_depth,
                             quality=7, lossless=lossless, preset="Fast", codec="auto", tile_size=tile_size,
                             metadata=b"region\x00")
    return data


def fetched(data, ranges):
    """(offset, bytes) for each range, each a bytes object of its own."""
    return [(offset, data[offset:offset + length]) for offset, length in ranges]


def fetch(data, plan):
    """The head and the planned ranges."""
    return data[:plan["head_size"]], fetched(data, plan["ranges"])


class Functions:
    """plan_region and decode_region, each parsing the head anew, behind
    ContainerHead's methods."""

    def __init__(self, head, container_size):
        self.head, self.container_size = head, container_size

    def plan(self, roi, max_gap=0):
        return q.plan_region(self.head, self.container_size, roi, max_gap)

    def decode(self, pieces, roi, **kwargs):
        return q.decode_region(self.head, self.container_size, pieces, roi, **kwargs)


class Planned:
    """PlannedRegion: the plan of a parsed head kept, then decoded as it stands."""

    def __init__(self, head, container_size):
        self.parsed = q.ContainerHead(head, container_size)

    def plan(self, roi, max_gap=0):
        planned = q.PlannedRegion(self.parsed, roi, max_gap)
        return {"head_size": planned.head_size, "tiles": planned.tiles, "ranges": planned.ranges}

    def decode(self, pieces, roi, **kwargs):
        return q.PlannedRegion(self.parsed, roi).decode(pieces, **kwargs)


# The ways to read a region: every test below that takes `way` runs each.
WAYS = {"functions": Functions, "parsed_head": q.ContainerHead, "kept_plan": Planned}
# What parsing a head raises, as RuntimeError where the head is parsed on
# its own (plan_region, ContainerHead) and as ValueError from a decode.
PARSE_MESSAGES = {"truncated QUO2 index", "not a supported QUO2 container", "invalid QUO2 tile entry",
                  "QUO2 tile count mismatch"}


@pytest.fixture(params=WAYS)
def way(request):
    return WAYS[request.param]


def read(data, roi, way=Functions, **kwargs):
    plan = q.plan_region(data, len(data), roi)
    head, pieces = fetch(data, plan)
    return way(head, len(data)).decode(pieces, roi, **kwargs)


# width, height, channels, bit depth, tile size, lossless: 8-bit color
# lossless is stored decorrelated; edge tiles are clipped on both axes.
IMAGES = [(70, 45, 1, 8, 16, True), (100, 70, 3, 8, 32, True), (100, 70, 3, 8, 32, False),
          (50, 33, 2, 10, 16, True), (130, 70, 4, 16, 64, True), (300, 260, 3, 8, 256, True)]
IMAGE_IDS = ["x".join(map(str, image[:5])) + ("" if image[5] else "_lossy") for image in IMAGES]


@pytest.fixture(scope="module", params=IMAGES, ids=IMAGE_IDS)
def image(request):
    width, height, channels, bit_depth, tile, lossless = request.param
    return encode(width, height, channels, bit_depth, tile, lossless), regions(width, height, tile)


@pytest.mark.parametrize("place", list(regions(64, 64, 32)))
def test_region_equals_decode_image(image, place, way):
    data, places = image
    roi = places[place]
    assert read(data, roi, way) == q.decode_image(data, roi=roi)


def needed_spans(data, roi):
    x, y, w, h = roi
    entries = q.inspect_container(data)["entries"]
    return {i: (e[8], e[9]) for i, e in enumerate(entries)
            if e[0] < x + w and x < e[0] + e[2] and e[1] < y + h and y < e[1] + e[3]}


@pytest.mark.parametrize("max_gap", [0, 64, 2**64 - 1])
@pytest.mark.parametrize("place", list(regions(64, 64, 32)))
def test_plan_covers_exactly_the_needed_payloads(image, place, max_gap):
    data, places = image
    plan = q.plan_region(head=data, container_size=len(data), roi=places[place], max_gap=max_gap)
    assert list(plan) == ["head_size", "tiles", "ranges"]
    assert q.ContainerHead(data[:plan["head_size"]], len(data)).plan(places[place], max_gap) == plan
    spans = needed_spans(data, places[place])
    assert plan["head_size"] == q.inspect_header(data)["head_size"]
    assert plan["tiles"] == sorted(spans)
    ranges = plan["ranges"]
    assert all(type(r) is tuple and len(r) == 2 for r in ranges)
    assert ranges == sorted(ranges)
    # Apart by more than the gap; each range holds needed payloads and the
    # gaps between them, none longer than max_gap, and nothing else.
    for (o1, n1), (o2, _) in itertools.pairwise(ranges):
        assert o2 - (o1 + n1) > max_gap
    covered = set()
    for offset, length in ranges:
        inside = sorted(s for s in spans.values() if offset <= s[0] < offset + length)
        reached = offset
        for start, size in inside:
            assert start - reached <= max_gap
            reached = max(reached, start + size)
        assert inside[0][0] == offset and reached == offset + length
        covered |= set(range(offset, offset + length))
    assert all(set(range(o, o + n)) <= covered for o, n in spans.values())
    if max_gap == 0:
        assert plan["head_size"] + sum(n for _, n in ranges) <= plan["head_size"] + sum(n for _, n in spans.values())


def test_default_gap_reads_nothing_between_tile_rows():
    data = encode(100, 70, 3, 8, 32)
    column = (5, 0, 1, 70)  # one tile in each of the three tile rows
    assert len(q.plan_region(data, len(data), column)["ranges"]) == 3
    assert len(q.plan_region(data, len(data), column, max_gap=len(data))["ranges"]) == 1
    assert len(q.plan_region(data, len(data), (0, 5, 100, 1))["ranges"]) == 1


# --- faults -----------------------------------------------------------------

@pytest.fixture(scope="module")
def sample():
    """A 4 x 3 grid of 32-pixel tiles; the region meets tiles 0, 1, 4 and 5."""
    data = encode(100, 70, 3, 8, 32)
    roi = (20, 20, 40, 30)
    plan = q.plan_region(data, len(data), roi)
    assert plan["tiles"] == [0, 1, 4, 5] and len(plan["ranges"]) == 2
    return data, roi, plan


# Damage to the container before it is fetched: decode_region of what was
# fetched must fail with decode_image's message, and plan_region (a parser
# call, like inspect_container) with the same text as RuntimeError.
CONTAINER_FAULTS = {
    "payload_past_end": (lambda d: d[:-1], "invalid QUO2 tile entry"),
    "tile_count_not_the_grid": (lambda d: replaced(d, 8, (140).to_bytes(4, "little")), "QUO2 tile count mismatch"),
    "duplicate_tile_position": (lambda d: replaced(d, entry_offset(d, 1), b"\x00\x00"), "invalid QUO2 tile entry"),
    "payload_fails_crc": (lambda d: damaged_payload(d, 5), "QUOR v2 tile checksum mismatch"),
}


@pytest.mark.parametrize("fault", CONTAINER_FAULTS)
def test_damaged_container_fails_as_decode_image(sample, fault):
    data, roi, plan = sample
    damage, expected = CONTAINER_FAULTS[fault]
    damaged = damage(data)
    head, pieces = fetch(damaged, plan)
    with pytest.raises(ValueError) as whole:
        q.decode_image(damaged, roi=roi)
    with pytest.raises(ValueError) as region:
        q.decode_region(head, len(damaged), pieces, roi)
    assert str(region.value) == str(whole.value) == expected
    if expected in PARSE_MESSAGES:
        with pytest.raises(RuntimeError, match=f"^{expected}$"):
            q.plan_region(head, len(damaged), roi)
        with pytest.raises(RuntimeError, match=f"^{expected}$"):
            q.ContainerHead(head, len(damaged))
    else:
        with pytest.raises(ValueError, match=f"^{expected}$"):
            q.ContainerHead(head, len(damaged)).decode(pieces, roi)


def test_damage_outside_the_region_is_not_fetched(sample):
    data, roi, plan = sample
    damaged = damaged_payload(data, 11)
    head, pieces = fetch(damaged, plan)
    assert q.decode_region(head, len(damaged), pieces, roi) == q.decode_image(data, roi=roi)


# Faults of what was fetched: (head, container size, pieces) -> changed.
FETCH_FAULTS = {
    "head_one_byte_short": (lambda h, n, p: (h[:-1], n, p), "truncated QUO2 index"),
    "head_of_25_bytes": (lambda h, n, p: (h[:25], n, p), "not a supported QUO2 container"),
    "container_shorter_than_head": (lambda h, n, p: (h, len(h) - 1, p), "truncated QUO2 index"),
    "index_past_container_size": (lambda h, n, p: (h, n - 1, p), "invalid QUO2 tile entry"),
    "no_pieces": (lambda h, n, p: (h, n, []), MISSING),
    "second_piece_missing": (lambda h, n, p: (h, n, p[:1]), MISSING),
    "piece_one_byte_short": (lambda h, n, p: (h, n, [p[0], (p[1][0], p[1][1][:-1])]), MISSING),
    "piece_one_byte_late": (lambda h, n, p: (h, n, [(p[0][0] + 1, p[0][1][1:]), p[1]]), MISSING),
    "piece_at_the_wrong_offset": (lambda h, n, p: (h, n, [(p[0][0] - 4, p[0][1] + bytes(4)), p[1]]),
                                  "QUOR v2 tile checksum mismatch"),
}


@pytest.mark.parametrize("fault", FETCH_FAULTS)
def test_bad_fetch_is_value_error(sample, fault, way):
    data, roi, plan = sample
    change, expected = FETCH_FAULTS[fault]
    head, pieces = fetch(data, plan)
    head, size, pieces = change(head, len(data), pieces)
    raised = RuntimeError if way is not Functions and expected in PARSE_MESSAGES else ValueError
    with pytest.raises(raised) as error:
        way(head, size).decode(pieces, roi)
    assert str(error.value) == expected


# Pieces that hold what is needed in other shapes than the plan's ranges.
GOOD_FETCHES = {
    "reversed": lambda data, plan: fetch(data, plan)[1][::-1],
    "given_twice": lambda data, plan: fetch(data, plan)[1] * 2,
    "larger_than_needed": lambda data, plan: [(o - 7, data[o - 7:o + n + 9]) for o, n in plan["ranges"]],
    "whole_object": lambda data, plan: [(0, data)],
    # The first range as [0, 1.5 tiles) and [1 byte, 2 tiles): each alone misses a tile.
    "overlapping": lambda data, plan: [
        (plan["ranges"][0][0], data[plan["ranges"][0][0]:plan["ranges"][0][0] + plan["ranges"][0][1] * 3 // 4]),
        (plan["ranges"][0][0] + 1, data[plan["ranges"][0][0] + 1:sum(plan["ranges"][0])]),
        fetch(data, plan)[1][1]],
    "short_piece_after_whole_object": lambda data, plan: [(0, data), (plan["ranges"][1][0], b"\x00")],
}


@pytest.mark.parametrize("kind", GOOD_FETCHES)
def test_pieces_in_any_shape_that_holds_the_payloads(sample, kind, way):
    data, roi, plan = sample
    pieces = GOOD_FETCHES[kind](data, plan)
    assert way(data[:plan["head_size"]], len(data)).decode(pieces, roi) == q.decode_image(data, roi=roi)


def test_head_that_holds_everything_needs_no_pieces(sample):
    data, roi, _ = sample
    assert q.decode_region(data, len(data), [], roi) == q.decode_image(data, roi=roi)
    # A parsed head keeps no bytes: its payloads must come as pieces.
    with pytest.raises(ValueError, match=f"^{MISSING}$"):
        q.ContainerHead(data, len(data)).decode([], roi)


@pytest.mark.parametrize("roi", [(100, 0, 1, 1), (0, 70, 1, 1), (0, 0, 0, 5), (1, 1, 2**32 - 1, 1)])
def test_region_outside_image(sample, roi, way):
    data, _, plan = sample
    head, pieces = fetch(data, plan)
    with pytest.raises(ValueError, match="^ROI is outside image$"):
        way(head, len(data)).plan(roi)
    with pytest.raises(ValueError, match="^ROI is outside image$"):
        way(head, len(data)).decode(pieces, roi)


def test_output_limit_as_decode_image():
    # 8192 x 4097 pixels of 16 channels at 16 bits is just over 2^30 bytes;
    # empty payloads need no pieces.
    tiles = [(x, y, min(256, 8192 - x), min(256, 4097 - y), 0, 0, 1, 0, b"")
             for y in range(0, 4097, 256) for x in range(0, 8192, 256)]
    data = q.write_container(0, 16, 16, 8192, 4097, 256, b"", tiles)
    plan = q.plan_region(data, len(data), (0, 0, 8192, 4097))
    assert plan["ranges"] == [] and len(plan["tiles"]) == len(tiles)
    with pytest.raises(ValueError, match=r"^std::bad_alloc$"):
        q.decode_region(data, len(data), [], (0, 0, 8192, 4097))
    with pytest.raises(ValueError, match="^invalid raw tile length$"):
        q.decode_region(data, len(data), [], (300, 300, 2, 2))


# --- threads, token ---------------------------------------------------------

def test_one_and_two_threads_give_the_same_result(way):
    data = encode(300, 260, 3, 8, 64)
    one = read(data, (30, 40, 200, 150), way, threads=1)
    two = read(data, (30, 40, 200, 150), way, threads=2)
    assert one["stats"]["effective_threads"] == 1 and two["stats"]["effective_threads"] == 2
    assert one["pixels"] == two["pixels"]
    assert read(data, (30, 40, 200, 150), way, synchronous=True)["stats"]["effective_threads"] == 1


def test_token_reports_the_decode_and_cancels_it(sample, way):
    data, roi, plan = sample
    head, pieces = fetch(data, plan)
    token = q.OperationToken()
    way(head, len(data)).decode(pieces, roi, token=token)
    assert (token.stage, token.completed, token.total) == ("decode", 4, 4)
    token.cancel()
    with pytest.raises(ValueError, match="^operation cancelled$"):
        way(head, len(data)).decode(pieces, roi, token=token)


@pytest.mark.parametrize("kept", [False, True], ids=["plan_then_decode", "kept_plan"])
def test_one_parsed_head_serves_several_threads_at_once(kept):
    data = encode(300, 260, 3, 8, 32)
    head = q.ContainerHead(data[:q.inspect_header(data)["head_size"]], len(data))
    rois = [(x, y, 37, 29) for x in range(0, 260, 41) for y in range(0, 230, 43)]

    def work(roi):
        if kept:
            planned = q.PlannedRegion(head, roi)
            return planned.decode(fetched(data, planned.ranges), threads=1)
        plan = head.plan(roi)
        return head.decode(fetch(data, plan)[1], roi, threads=1)

    barrier = threading.Barrier(4)

    def batch(start):
        barrier.wait()
        return [work(roi) for roi in rois[start::4]]

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(batch, range(4)))
    for start, got in enumerate(results):
        assert got == [q.decode_image(data, roi=roi, threads=1) for roi in rois[start::4]]


# --- arguments --------------------------------------------------------------

BUFFERS = {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview,
           "uint8_array": lambda b: np.frombuffer(b, np.uint8)}


@pytest.mark.parametrize("make", BUFFERS.values(), ids=BUFFERS)
def test_buffer_kinds_for_head_and_pieces(sample, make):
    data, roi, plan = sample
    head, pieces = fetch(data, plan)
    assert q.plan_region(make(head), len(data), roi) == plan
    got = q.decode_region(make(head), len(data), [(o, make(b)) for o, b in pieces], roi)
    assert got == q.decode_image(data, roi=roi)


def test_pieces_and_roi_from_any_iterable(sample):
    data, roi, plan = sample
    head, pieces = fetch(data, plan)
    got = q.decode_region(head, len(data), ([o, b] for o, b in pieces), list(roi))
    assert got == q.decode_image(data, roi=roi)


@pytest.mark.parametrize("bad", [
    lambda b: np.frombuffer(b, np.uint8).reshape(1, -1),
    lambda b: memoryview(b + b)[::2]], ids=["two_dimensional", "strided"])
@pytest.mark.parametrize("where", ["head", "piece"])
def test_container_buffer_rule(sample, bad, where):
    data, roi, plan = sample
    head, pieces = fetch(data, plan)
    if where == "head":
        head = bad(head)
    else:
        pieces[0] = (pieces[0][0], bad(pieces[0][1]))
    with pytest.raises(ValueError, match=f"^{CONTIGUOUS}$"):
        q.decode_region(head, len(data), pieces, roi)


@pytest.mark.parametrize(("pieces", "error", "message"), [
    ([(5,)], ValueError, "piece tuple must contain two fields"),
    ([(5, b"x", 1)], ValueError, "piece tuple must contain two fields"),
    ([5], TypeError, None),
    ([(-1, b"x")], RuntimeError, None),
    ([(5, "text")], TypeError, None),
    (5, TypeError, None)], ids=["one_field", "three_fields", "not_iterable", "negative_offset", "str_data",
                                "pieces_not_iterable"])
def test_bad_pieces(sample, pieces, error, message):
    data, roi, plan = sample
    with pytest.raises(error) as raised:
        q.decode_region(data[:plan["head_size"]], len(data), pieces, roi)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("call", ["plan", "decode"])
@pytest.mark.parametrize(("roi", "error"), [((1, 2, 3), ValueError), (None, TypeError), ((0, 0, -1, 1), RuntimeError)])
def test_roi_is_taken_as_decode_image_takes_it(sample, call, roi, error):
    data, _, _ = sample
    with pytest.raises(error) as raised:
        if call == "plan":
            q.plan_region(data, len(data), roi)
        else:
            q.decode_region(data, len(data), [], roi)
    if error is ValueError:
        assert str(raised.value) == "ROI must contain four values"


def test_parsed_head_properties():
    data = encode(100, 70, 3, 8, 32)
    header, info = q.inspect_header(data), q.inspect_container(data)
    head = q.ContainerHead(head=data[:header["head_size"]], container_size=len(data))
    fields = ("flags", "bit_depth", "channels", "width", "height", "tile_size", "metadata")
    assert [getattr(head, name) for name in fields] == [info[name] for name in fields]
    assert (head.tile_count, head.head_size, head.container_size) == (12, header["head_size"], len(data))
    assert head.entries == info["entries"]
    with pytest.raises(AttributeError):
        head.width = 5


def test_keyword_names():
    data = encode(40, 20, 1, 8, 16)
    plan = q.plan_region(head=data, container_size=len(data), roi=(0, 0, 40, 20), max_gap=0)
    got = q.decode_region(head=data[:plan["head_size"]], container_size=len(data),
                          pieces=[(o, data[o:o + n]) for o, n in plan["ranges"]], roi=(0, 0, 40, 20),
                          threads=1, synchronous=True, token=None)
    assert got == q.decode_image(data, threads=1, synchronous=True)
    head = q.ContainerHead(head=data[:plan["head_size"]], container_size=len(data))
    assert head.plan(roi=(0, 0, 40, 20), max_gap=0) == plan
    assert head.decode(pieces=[(o, data[o:o + n]) for o, n in plan["ranges"]], roi=(0, 0, 40, 20), threads=1,
                       synchronous=True, token=None) == got


def test_kept_plan_is_the_plan_of_its_region(sample):
    data, roi, plan = sample
    head = q.ContainerHead(data[:plan["head_size"]], len(data))
    planned = q.PlannedRegion(head=head, roi=list(roi), max_gap=len(data))
    assert planned.roi == roi and type(planned.roi) is tuple
    assert (planned.head_size, planned.tiles, planned.ranges) == tuple(head.plan(roi, len(data)).values())
    with pytest.raises(AttributeError):
        planned.tiles = []
    with pytest.raises(TypeError):
        q.PlannedRegion(data, roi)


def test_kept_plan_keeps_its_head(sample):
    data, roi, plan = sample
    planned = q.PlannedRegion(q.ContainerHead(data[:plan["head_size"]], len(data)), roi)
    gc.collect()
    got = planned.decode(pieces=fetch(data, plan)[1], threads=1, synchronous=True, token=None)
    assert got == q.decode_image(data, roi=roi, threads=1, synchronous=True)
    # written into a bytearray, so that arrays over it are writable without a copy
    assert type(got["pixels"]) is bytearray


# A kept plan converts its pieces as every decode does, with the same errors.
@pytest.mark.parametrize(("pieces", "error", "message"), [
    ([(5,)], ValueError, "piece tuple must contain two fields"),
    ([(-1, b"x")], RuntimeError, None),
    (5, TypeError, None)], ids=["one_field", "negative_offset", "pieces_not_iterable"])
def test_kept_plan_bad_pieces(sample, pieces, error, message):
    data, roi, plan = sample
    planned = q.PlannedRegion(q.ContainerHead(data[:plan["head_size"]], len(data)), roi)
    with pytest.raises(error) as raised:
        planned.decode(pieces)
    if message is not None:
        assert str(raised.value) == message

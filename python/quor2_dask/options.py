"""Encode options shared by the batch and the large-image paths, and the
cluster a call runs on."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator, Mapping
from typing import Any

from distributed import Client, LocalCluster

ENCODE_DEFAULTS: dict[str, Any] = {
    "quality": 8,
    "lossless": False,
    "preset": "Balanced",
    "codec": "auto",
    "tile_size": 64,
    "threads": 0,
    "metadata": b"",
    "synchronous": False,
}


def encode_options(options: Mapping[str, Any]) -> dict[str, Any]:
    """The keyword arguments of quor_v2_cpp.encode_image, defaults filled in."""
    unknown = sorted(set(options) - set(ENCODE_DEFAULTS))
    if unknown:
        raise TypeError(f"unexpected encode option {unknown[0]!r}")
    return {**ENCODE_DEFAULTS, **options}


@contextlib.contextmanager
def client_or_local(client: Client | None) -> Iterator[Client]:
    """The caller's client, or a local cluster that lives for one call.

    Its web server takes any free port, so several can run side by side."""
    if client is not None:
        yield client
        return
    with LocalCluster(processes=True, dashboard_address=":0") as cluster, Client(cluster) as local:
        yield local

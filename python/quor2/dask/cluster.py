"""The cluster a call runs on."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator

from distributed import Client, LocalCluster


@contextlib.contextmanager
def client_or_local(client: Client | None) -> Iterator[Client]:
    """The caller's client, or a local cluster that lives for one call.

    Its web server takes any free port, so several can run side by side."""
    if client is not None:
        yield client
        return
    with LocalCluster(processes=True, dashboard_address=":0") as cluster, Client(cluster) as local:
        yield local

"""quorvel-dask: quorvel over a corpus on a Dask cluster, the workers running quorvel where the
data is.

    quorvel_dask.run(["corpus/*.txt"], client=client, parts="parts")  ->  Result(status, reports)

The API is quorvel_dask.run (see quorvel_dask.api); the command is quorvel_dask.cli:entry.
Dask is imported only once a run starts."""
__version__ = "0.0.1.19"

from quorvel_dask.api import Result, run  # noqa: E402  (after __version__, which cli reads)

__all__ = ["Result", "run", "__version__"]

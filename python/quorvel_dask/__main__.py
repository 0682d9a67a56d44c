"""python3 -m quorvel_dask: the quorvel-dask command."""
from quorvel_dask.cli import entry

entry()

"""quorvel-dask: quorvel over a corpus on a Dask cluster, the workers running quorvel where the
data is. The command is quorvel_dask.cli:entry; Dask is imported only once a run starts."""

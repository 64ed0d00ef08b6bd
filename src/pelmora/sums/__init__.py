"""What is built on the mergeable partial sums (:mod:`pelmora.core.partial`).

``blocks`` evaluates a long signal a block at a time, ``stream`` one that arrives in
pieces (WelchStream), and ``chunked`` a dask array chunk by chunk.
"""

"""Mergeable partial estimates and what is built on them.

``partial`` holds the raw segment sums that add up exactly; ``blocks`` evaluates a long
signal a block at a time, ``stream`` one that arrives in pieces, and ``chunked`` a dask
array chunk by chunk.
"""

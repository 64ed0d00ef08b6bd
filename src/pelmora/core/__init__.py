"""The estimator core: what every estimate decides the same way, and the sums it adds.

One module per concept: ``windows`` (windows and nperseg), ``segments`` (segment count,
noverlap and the hop, nfft), ``detrending``, ``scaling`` (scale factors and bin
frequencies), ``averages``, ``nonfinite`` (``nan_policy``), ``signals`` (input types and
rates), ``axes``, ``workers``, ``overlap_add`` (the NOLA check), ``coherence``,
``native_codes`` (the engine's option codes), ``setup`` (``SpectralSetup``, which runs the
native segment pass), ``partial`` (the mergeable ``WelchSums``), ``pipeline`` (the Welch
estimate from arguments to densities) and ``methods`` (the registry of method families).

The packages ``spectral``, ``sums``, ``cli`` and ``io`` are built on this one; it imports
none of them (tests/test_layout.py keeps it so).
"""

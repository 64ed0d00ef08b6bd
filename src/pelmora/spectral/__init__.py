"""The SciPy-compatible spectral functions, and Thomson's and Lomb-Scargle's beyond them.

``welch`` (welch, csd, coherence), ``short_time`` (spectrogram, stft, periodogram),
``short_time_fft`` (ShortTimeFFT), ``inverse`` (istft), ``matrix`` (every pair of many
channels), ``transfer`` (frequency responses), ``confidence`` (intervals),
``multitaper``, ``tapers`` and ``lombscargle``. What they decide alike (windows,
segments, detrending, scaling, frequencies, threads) is in :mod:`pelmora.core`.
"""

"""The SciPy-compatible spectral functions and the one place that reads their arguments.

``arguments`` decides windows, segments, detrending, scaling, frequencies and threads for
every function here; ``welch`` (welch, csd, coherence), ``short_time`` (spectrogram, stft,
periodogram), ``inverse`` (istft), ``matrix`` (every pair of many channels), ``transfer`` (frequency
responses) and ``confidence`` (intervals) build on it.
"""

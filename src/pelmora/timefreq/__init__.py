"""Time-frequency transforms: MNE-Python's ``tfr_array_morlet`` and
``tfr_array_multitaper`` (``tfr``, on the kernels of ``tfr_kernels``), in the native
engine's wavelet bank."""

"""Time-frequency analysis: MNE-Python's ``tfr_array_morlet`` and
``tfr_array_multitaper`` (:mod:`.tfr`, on the kernels of :mod:`.tfr_kernels`, in the
native engine's wavelet bank), PyWavelets' ``cwt`` (:mod:`.cwt`, its wavelet families in
:mod:`.families`) and pelmora's analytic scalogram (:mod:`.analytic`; the names it takes
in :mod:`.choices`)."""

"""Segments: their count in a signal, nperseg's fit in it, noverlap (hence the hop
``nperseg - noverlap``) and nfft."""

from __future__ import annotations


_LONGEST_TRANSFORM = 2**31 - 1  # FFTW takes lengths as a C int


def segment_count(n, nperseg, noverlap):
    """Whole segments of nperseg samples, their starts nperseg - noverlap apart, in n
    samples (a negative noverlap leaves gaps between them)."""
    return max((n - noverlap) // (nperseg - noverlap), 0)


def require_one_segment(n, nperseg, axis):
    """ValueError unless n samples hold a segment of nperseg."""
    if n < nperseg:
        raise ValueError(f"the signal's {n} samples along axis {axis} are fewer than "
                         f"nperseg={nperseg}: give a shorter window")


def checked_nfft(nfft, nperseg):
    """nfft (nperseg by default), at least nperseg and no longer than FFTW plans."""
    nfft = nperseg if nfft is None else int(nfft)
    if nfft < nperseg:
        raise ValueError(f"nfft={nfft} must be greater than or equal to nperseg={nperseg}")
    if nfft > _LONGEST_TRANSFORM:
        raise ValueError(f"nfft={nfft} is longer than the longest transform FFTW plans "
                         f"({_LONGEST_TRANSFORM} points)")
    return nfft


def overlap(noverlap, nperseg, default=None):
    """noverlap (nperseg // 2, or `default`, if None), less than nperseg."""
    if noverlap is None:
        noverlap = nperseg // 2 if default is None else default
    noverlap = int(noverlap)
    if noverlap >= nperseg:
        raise ValueError(f"noverlap={noverlap} must be less than nperseg={nperseg}")
    return noverlap

"""The setup of one kind of segment-averaged estimate, and the native pass it runs.

``SpectralSetup.from_arguments`` checks one configuration for signals of a given length.
``setup.sums`` runs the native pass over signals whose time axis is last and returns the
raw segment sums (:class:`pelmora.core.partial.WelchSums`); ``setup.finish`` turns such
sums into SciPy's densities (averaged, scaled, one-sided doubled or two-sided
mirrored). Everything that sums segments takes these two steps, so it all gives the
same numbers.
"""

from __future__ import annotations

import numpy as np

from pelmora import _engine
from pelmora.core.averages import PER_SEGMENT_AVERAGES, contiguous_in_blocks, median_bias
from pelmora.core.detrending import detrend_choice, detrended_segments
from pelmora.core.native_codes import COMBINE_CODES, DETREND_CODES
from pelmora.core.partial import WelchSums
from pelmora.core.scaling import SCALINGS, frequencies, scale_factor
from pelmora.core.segments import checked_nfft, overlap, segment_count
from pelmora.core.signals import positive_rate
from pelmora.core.windows import window_and_nperseg


def checked_estimate_arguments(fs, scaling, detrend):
    """The detrend choice (see detrend_choice), after the checks every segment-averaged
    estimate makes of scaling and fs, in SciPy's words where it has them."""
    if scaling not in SCALINGS:
        raise ValueError(f"scaling={scaling!r} must be 'density' or 'spectrum'")
    positive_rate(fs)
    return detrend_choice(detrend)


class SpectralSetup:
    """Segments, window, transform and scaling of one kind of estimate."""

    def __init__(self, *, fs, win, nperseg, noverlap, nfft, detrend, scaling, onesided,
                 complex_input, single, scale=None):
        """scale: the method's own scale factor (a multitaper estimate's, from its
        tapers and their weights); by default, `win`'s (see scale_factor)."""
        self.fs = fs
        self.win = win
        self.nperseg = nperseg
        self.noverlap = noverlap
        self.hop = nperseg - noverlap
        self.nfft = nfft
        self.detrend = detrend  # None, 'constant', 'linear' or a function of a segment
        self.scaling = scaling
        self.onesided = onesided
        self.complex_input = complex_input
        self.single = single
        self.real_type = np.dtype(np.float32 if single else np.float64)
        if complex_input:
            self.work_type = np.dtype(np.complex64 if single else np.complex128)
        else:
            self.work_type = self.real_type
        self.bins = nfft if complex_input else nfft // 2 + 1
        self.scale = scale_factor(win, nperseg, fs, scaling) if scale is None else scale
        self._native_window = np.ascontiguousarray(win, dtype=self.real_type)

    @classmethod
    def from_arguments(cls, n, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                       scaling, complex_x, complex_y, single):
        """The setup for signals of n samples, or the error SciPy gives for the same
        arguments. complex_x turns one-sided output off, as in SciPy; a complex y with
        one-sided output is refused."""
        win, nperseg = window_and_nperseg(window, nperseg, n)
        nfft = checked_nfft(nfft, nperseg)
        noverlap = overlap(noverlap, nperseg)
        if complex_x and return_onesided:
            return_onesided = False
        detrend = checked_estimate_arguments(fs, scaling, detrend)
        if complex_y and return_onesided:
            raise ValueError("a complex y has no one-sided spectrum: pass "
                             "return_onesided=False (a complex x does this by itself)")
        return cls(fs=fs, win=win, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                   detrend=detrend, scaling=scaling, onesided=return_onesided,
                   complex_input=complex_x or complex_y, single=single)

    def dof_shares(self):
        """Each output bin's degrees of freedom per segment, as a share of two: ½ where a
        real signal's transform is real (0 Hz, and Nyquist for an even nfft), so that a
        segment gives one degree of freedom there, not two; 1 elsewhere."""
        shares = np.ones(self.bins if self.complex_input or self.onesided else self.nfft)
        if not self.complex_input:
            shares[0] = 0.5
            if self.nfft % 2 == 0:
                shares[self.nfft // 2] = 0.5
        return shares

    def segments(self, n):
        """Whole segments in n samples."""
        return segment_count(n, self.nperseg, self.noverlap)

    def frequencies(self):
        return frequencies(self.nfft, self.fs, self.onesided)

    def as_signal(self, a, axis=-1):
        """a with `axis` last, in the engine's type: a view where type and alignment allow."""
        moved = np.moveaxis(np.asarray(a), axis, -1)
        if moved.dtype != self.work_type or not moved.flags.aligned:
            moved = moved.astype(self.work_type)
        return moved

    def sums(self, x, y=None, *, want=("xx",), combine="sum", segments=None, threads=1,
             omit=False):
        """The raw sums of the segments of x (and y) along their last axis, which must be
        in the setup's work type (see as_signal) and have the same leading shape.

        want names the spectra: 'xx' (|X|²), 'yy' (|Y|²), 'xy' (conj(X)·Y). combine:
        'sum', 'per_segment' (a row per segment, for a median), 'max' or 'min' (holds of
        xx and yy). segments: how many segments to read from the start (default: all
        that fit in the longer signal; those past a signal's end read zeros). omit: leave
        out each segment with a non-finite sample (the result's `kept` says which)."""
        n = x.shape[-1] if y is None else max(x.shape[-1], y.shape[-1])
        count = self.segments(n) if segments is None else segments
        hop = self.hop
        if callable(self.detrend):
            # Detrended in Python, segment by segment, as SciPy hands them to the
            # function; the engine then reads the segments back to back.
            x = detrended_segments(x, self.detrend, self.nperseg, hop, count, self.work_type)
            if y is not None:
                y = detrended_segments(y, self.detrend, self.nperseg, hop, count,
                                        self.work_type)
            hop = self.nperseg
            detrend_code = 0
        else:
            detrend_code = DETREND_CODES[self.detrend]
        shape = x.shape[:-1]
        channels = int(np.prod(shape, dtype=np.int64))
        rows = (channels, count, self.bins) if combine == "per_segment" else (channels, self.bins)
        start = {"max": -np.inf, "min": np.inf}.get(combine, 0.0)
        out = {}
        for name in ("xx", "yy", "xy"):
            if name in want:
                dtype = np.complex128 if name == "xy" else np.float64
                out[name] = np.zeros(rows, dtype) if start == 0.0 else np.full(rows, start)
        kept = np.zeros((channels, count), np.uint8) if omit else None
        _engine.segment_sums(x=x, y=y, window=self._native_window, xx=out.get("xx"),
                             yy=out.get("yy"), xy=out.get("xy"), nperseg=self.nperseg, hop=hop,
                             nfft=self.nfft, detrend=detrend_code,
                             combine=COMBINE_CODES[combine], segments=count, workers=threads,
                             kept=kept)
        shaped = {k: v.reshape(shape + v.shape[1:]) for k, v in out.items()}
        if omit:
            shaped["kept"] = kept.reshape(shape + (count,)).astype(bool)
        return WelchSums(segments=count, **shaped)

    def matrix_sums(self, signal, segments, threads=1, per_segment=False, kept=None):
        """Σ conj(X_i)·X_j over `segments` segments of signal (..., C, time), unscaled:
        (..., C, C, bins); per_segment: every segment's spectrum, (..., C, segments,
        bins). kept (sums only), a uint8 array (..., C, segments): filled with 0 where a
        channel's segment holds a non-finite sample, which then adds nothing to any
        pair, and 1 elsewhere."""
        channels = signal.shape[-2]
        hop = self.hop
        if callable(self.detrend):
            # Detrended in Python, as in sums: the segments then lie back to back.
            signal = detrended_segments(signal, self.detrend, self.nperseg, self.hop,
                                        segments, self.work_type)
            hop, detrend_code = self.nperseg, 0
        else:
            detrend_code = DETREND_CODES[self.detrend]
        rows = segments if per_segment else channels
        out = np.zeros(signal.shape[:-1] + (rows, self.bins), np.complex128)
        if out.size:
            _engine.matrix_sums(x=signal, window=self._native_window, out=out,
                                nperseg=self.nperseg, hop=hop, nfft=self.nfft,
                                detrend=detrend_code, mode=int(per_segment), segments=segments,
                                channels=channels, workers=threads, kept=kept)
        return out

    def finish(self, values, segments, average="mean", axis=-1, threads=1, kept=None):
        """SciPy's density from raw values of one spectrum (leading axes, then a segment
        axis for the PER_SEGMENT_AVERAGES, then bins): averaged, scaled, doubled where
        one-sided, a real input's half spectrum mirrored where two-sided, the bin axis
        moved to `axis`.

        kept (leading axes, segments), from sums that left segments out: the average of
        each channel is over its kept segments only (segments is then the count of each),
        NaN where it has none."""
        if kept is not None and average in PER_SEGMENT_AVERAGES and kept.shape[-1] > 1:
            p = self._kept_median(values, kept, average == "median-mean", threads)
        elif average == "median" and segments > 1:
            p = self._median(values, segments, threads)
        elif average == "median-mean" and segments > 1:
            # The even-numbered and the odd-numbered segments each give a median, each
            # corrected for its own count's bias; their mean is the estimate.
            even, odd = values[..., 0::2, :], values[..., 1::2, :]
            p = 0.5 * (self._median(even, even.shape[-2], threads) +
                       self._median(odd, odd.shape[-2], threads))
        elif average in ("max", "min"):
            p = values * self.scale
            if kept is not None:
                p[~kept.any(axis=-1)] = np.nan
        elif kept is not None or np.ndim(segments):
            # A count per channel (a 0-d one for a single signal): none gives NaN.
            counts = np.asarray(segments, np.float64)[..., None]
            with np.errstate(divide="ignore", invalid="ignore"):
                p = np.where(counts > 0, values * (self.scale / counts), np.nan)
        else:
            p = values * (self.scale / segments) if segments > 0 else values * 0.0
        if not self.complex_input:
            if self.onesided:
                p[..., 1:-1 if self.nfft % 2 == 0 else None] *= 2
            else:
                p = self.two_sided(p)
        return np.moveaxis(p, -1, axis) if p.ndim > 1 else p

    def spectra(self, sums, average="mean", axis=-1, threads=1, real_dtype=None):
        """Each spectrum the sums hold, in the order xx, yy, xy, finished (see finish):
        xx and yy as real_dtype (default: the setup's precision), xy as its complex type."""
        real = np.dtype(self.real_type if real_dtype is None else real_dtype)
        complex_type = np.result_type(real, np.complex64)
        return tuple(self.finish(values, sums.counts(), average, axis, threads, sums.kept)
                     .astype(complex_type if name == "xy" else real, copy=False)
                     for name, values in (("xx", sums.xx), ("yy", sums.yy), ("xy", sums.xy))
                     if values is not None)

    def _median(self, per_segment, segments, threads):
        # SciPy takes the median of the real and imaginary parts apart, then divides by
        # the median's bias for this many segments relative to the mean.
        shape = per_segment.shape[:-2]
        values = contiguous_in_blocks(per_segment).view(np.float64)
        values = values.reshape(-1, segments, values.shape[-1])
        mid = np.empty((values.shape[0], values.shape[-1]))
        _engine.segment_median(values, mid, threads)
        if np.iscomplexobj(per_segment):
            mid = mid.view(np.complex128)
        mid = mid.reshape(shape + mid.shape[-1:])
        return mid * (self.scale / median_bias(segments))

    def _kept_median(self, per_segment, kept, split, threads):
        """The median (split: median-mean) of each channel over its kept segments; NaN
        for a channel with none. Channels with the same count go to the engine
        together."""
        if split:
            # Even and odd by their place in the signal, so that at half overlap the
            # segments within each set still do not overlap.
            even, odd = kept.copy(), kept.copy()
            even[..., 1::2] = False
            odd[..., 0::2] = False
            parts = [self._kept_median(per_segment, half, False, threads)
                     for half in (even, odd)]
            have = [half.any(axis=-1)[..., None] for half in (even, odd)]
            return np.where(have[0] & have[1], 0.5 * (parts[0] + parts[1]),
                            np.where(have[0], parts[0], parts[1]))
        bins = per_segment.shape[-1]
        rows = per_segment.reshape((-1,) + per_segment.shape[-2:])
        marks = kept.reshape(-1, kept.shape[-1])
        counts = marks.sum(axis=-1)
        out = np.full((rows.shape[0], bins), np.nan, per_segment.dtype)
        for count in np.unique(counts[counts > 0]):
            same = np.flatnonzero(counts == count)
            picked = rows[same][marks[same]].reshape(len(same), int(count), bins)
            out[same] = self._median(picked, int(count), threads)
        return out.reshape(per_segment.shape[:-2] + (bins,))

    def two_sided(self, half):
        """A real signal's two-sided values (bins last) from its one-sided ones: the
        spectrum is conjugate-symmetric, bin nfft − k is bin k mirrored."""
        mirrored = half[..., 1:(self.nfft + 1) // 2][..., ::-1]
        if np.iscomplexobj(half):
            mirrored = mirrored.conj()
        return np.concatenate((half, mirrored), axis=-1)

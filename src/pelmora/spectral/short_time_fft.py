"""SciPy's ShortTimeFFT class, its transforms computed by the native engine.

:class:`ShortTimeFFT` subclasses ``scipy.signal.ShortTimeFFT``. Its ``stft`` (and through
it ``stft_detrend`` and ``spectrogram``) gathers every slice from the signal's axis in
place, detrends, windows and transforms it in one native pass; the padding at the
signal's ends is built only for the few slices that reach past them. Its ``istft``
transforms the slices back and adds them in the engine that ``pelmora.istft`` uses,
the dual window in place of istft's division by summed windows. What the engine
does not compute (a complex window, a detrend function, input SciPy refuses) is left to
SciPy itself, so results and exceptions are SciPy's.
"""

from __future__ import annotations

import numpy as np
import scipy.signal

from pelmora import _engine
from pelmora.core.native_codes import DETREND_CODES
from pelmora.core.workers import thread_count
from pelmora.spectral.short_time import ShortTimeRunner, run_extended

__all__ = ["ShortTimeFFT"]

_PADDINGS = ("zeros", "edge", "even", "odd")
# np.pad's arguments for each padding, as SciPy pads.
_PAD_MODES = {"zeros": dict(mode="constant"), "edge": dict(mode="edge"),
              "even": dict(mode="reflect", reflect_type="even"),
              "odd": dict(mode="reflect", reflect_type="odd")}


class ShortTimeFFT(scipy.signal.ShortTimeFFT):
    """``scipy.signal.ShortTimeFFT`` whose transforms run in pelmora's native engine.

    Construction, properties and every other method are SciPy's; ``from_window``,
    ``from_dual`` and ``from_win_equals_dual`` return this class. :meth:`stft`,
    :meth:`stft_detrend`, :meth:`spectrogram` and :meth:`istft` take SciPy's arguments
    and a keyword-only ``workers``, and return SciPy's arrays (the same type, shape,
    axis order and values to rounding). A complex window, a detrend function or input
    SciPy refuses is handed to SciPy's own methods.

    See Also
    --------
    scipy.signal.ShortTimeFFT

    Examples
    --------
    >>> import numpy as np
    >>> import scipy.signal
    >>> from pelmora.spectral.short_time_fft import ShortTimeFFT
    >>> x = np.sin(2 * np.pi * 0.1 * np.arange(1000))
    >>> sft = ShortTimeFFT.from_window("hann", fs=1.0, nperseg=64, noverlap=48)
    >>> s = sft.stft(x, workers=2)
    >>> s.shape
    (33, 66)
    >>> reference = scipy.signal.ShortTimeFFT.from_window("hann", 1.0, 64, 48).stft(x)
    >>> bool(np.allclose(s, reference))
    True
    """

    def stft(self, x, p0=None, p1=None, *, k_offset=0, padding="zeros", axis=-1,
             workers=None):
        """Short-time Fourier transform, as ``scipy.signal.ShortTimeFFT.stft``.

        Computed by the native engine; same arguments, result and errors as SciPy's.

        Parameters
        ----------
        x, p0, p1, k_offset, padding, axis
            As in ``scipy.signal.ShortTimeFFT.stft``.
        workers : int, optional
            Threads, as in ``scipy.fft``.

        Returns
        -------
        S : ndarray
            complex128; the frequency axis at `axis`, the time slices last.
        """
        return self.stft_detrend(x, None, p0, p1, k_offset=k_offset, padding=padding,
                                 axis=axis, workers=workers)

    def stft_detrend(self, x, detr, p0=None, p1=None, *, k_offset=0, padding="zeros",
                     axis=-1, workers=None):
        """Short-time Fourier transform of detrended slices, as
        ``scipy.signal.ShortTimeFFT.stft_detrend``.

        'constant' and 'linear' trends are removed by the native engine; a detrend
        function is applied by SciPy's method, slice by slice.

        Parameters
        ----------
        x, detr, p0, p1, k_offset, padding, axis
            As in ``scipy.signal.ShortTimeFFT.stft_detrend``.
        workers : int, optional
            Threads, as in ``scipy.fft``.

        Returns
        -------
        S : ndarray
            complex128; the frequency axis at `axis`, the time slices last.
        """
        threads = thread_count(workers)
        if self._engine_computes(x, detr, k_offset, padding, axis):
            n = x.shape[axis]
            first, end = self.p_range(n, p0, p1)  # SciPy's checks and errors
            if self._engine_pads(n, first, end, k_offset, padding):
                xm = np.moveaxis(x, axis, -1) if x.ndim > 1 else x
                s = self._native_slices(xm, DETREND_CODES[detr], int(first), int(end),
                                        int(k_offset), padding, threads)
                return np.moveaxis(s, -2, axis if axis >= 0 else axis - 1) \
                    if x.ndim > 1 else s
        return super().stft_detrend(x, detr, p0, p1, k_offset=k_offset, padding=padding,
                                    axis=axis)

    def spectrogram(self, x, y=None, detr=None, *, p0=None, p1=None, k_offset=0,
                    padding="zeros", axis=-1, workers=None):
        """Spectrogram or cross-spectrogram, as ``scipy.signal.ShortTimeFFT.spectrogram``.

        The transforms are :meth:`stft_detrend`'s, so computed by the native engine.

        Parameters
        ----------
        x, y, detr, p0, p1, k_offset, padding, axis
            As in ``scipy.signal.ShortTimeFFT.spectrogram``.
        workers : int, optional
            Threads, as in ``scipy.fft``.

        Returns
        -------
        S_xy : ndarray
            ``abs(Sx)**2`` (float64) if `y` is None or `x`, else ``Sx * conj(Sy)``.
        """
        options = dict(k_offset=k_offset, padding=padding, axis=axis, workers=workers)
        sx = self.stft_detrend(x, detr, p0, p1, **options)
        if y is None or y is x:
            return sx.real**2 + sx.imag**2
        return sx * self.stft_detrend(y, detr, p0, p1, **options).conj()

    def istft(self, S, k0=0, k1=None, *, f_axis=-2, t_axis=-1, workers=None):
        """Inverse short-time Fourier transform, as ``scipy.signal.ShortTimeFFT.istft``.

        Every slice is transformed back, multiplied by the dual window and added into the
        signal by the native engine; same arguments, result and errors as SciPy's. A
        complex dual window, or input SciPy refuses, is handed to SciPy's method.

        Parameters
        ----------
        S, k0, k1, f_axis, t_axis
            As in ``scipy.signal.ShortTimeFFT.istft``.
        workers : int, optional
            Threads, as in ``scipy.fft``.

        Returns
        -------
        x : ndarray
            float64 if `onesided_fft`, else complex128; samples k0 … k1−1.
        """
        span = self._inverse_span(S, k0, k1, f_axis, t_axis)
        if span is None:
            return super().istft(S, k0, k1, f_axis=f_axis, t_axis=t_axis)
        if t_axis != S.ndim - 1 or f_axis != S.ndim - 2:  # SciPy's axis bookkeeping
            t_axis = S.ndim + t_axis if t_axis < 0 else t_axis
            f_axis = S.ndim + f_axis if f_axis < 0 else f_axis
            S = np.moveaxis(S, (f_axis, t_axis), (-2, -1))
        x = self._native_inverse(S, *span, thread_count(workers))
        if x.ndim > 1:
            x = np.moveaxis(x, -1, f_axis if f_axis < x.ndim else t_axis)
        return x

    # The native path ---------------------------------------------------------------------

    def _engine_computes(self, x, detr, k_offset, padding, axis):
        """Whether the engine gives SciPy's result; if not, SciPy's method answers (and
        raises what SciPy raises)."""
        if not (isinstance(x, np.ndarray) and x.dtype.kind in "biufc" and x.size > 0
                and isinstance(axis, (int, np.integer)) and -x.ndim <= axis < x.ndim):
            return False
        if self.onesided_fft and x.dtype.kind == "c":
            return False  # SciPy refuses it
        if not (detr is None or isinstance(detr, str) and detr in ("constant", "linear")):
            return False  # a function sees each slice as SciPy hands it over
        if detr == "linear" and not np.all(np.isfinite(x)):
            return False  # SciPy decides what a line through NaN is
        n = x.shape[axis]
        if n < self.m_num - self.m_num_mid or not isinstance(k_offset, (int, np.integer)):
            return False
        if not (isinstance(padding, str) and padding in _PADDINGS):
            return False
        return self.win.dtype.kind in "biuf" and self.mfft >= self.m_num

    def _engine_pads(self, n, p0, p1, k_offset, padding):
        """Whether slices p0 … p1−1 can be padded here: whole-numbered, and, unless the
        padding is zeros, reaching the signal (SciPy has nothing to pad from else)."""
        if not all(isinstance(p, (int, np.integer)) for p in (p0, p1)):
            return False
        k0 = p0 * self.hop - self.m_num_mid + k_offset
        k1 = k0 + (p1 - p0) * self.hop + self.m_num
        return padding == "zeros" or (k1 > 0 and k0 < n)

    def _native_slices(self, xm, detrend_code, p0, p1, k_offset, padding, threads):
        """Slices p0 … p1−1 of xm (time last) transformed, as SciPy's (..., f_pts,
        slices) array: the engine writes each one straight into it."""
        complex_input = xm.dtype.kind == "c"
        work_type = np.dtype(np.complex128 if complex_input else np.float64)
        if xm.dtype != work_type or not xm.flags.aligned:
            xm = xm.astype(work_type)
        count = p1 - p0
        # SciPy pads the part of x that the slices reach, x[start:stop], never all of x.
        k0 = p0 * self.hop - self.m_num_mid + k_offset
        k1 = k0 + count * self.hop + self.m_num
        start, stop = min(max(k0, 0), xm.shape[-1]), max(min(k1, xm.shape[-1]), 0)
        start = min(start, stop)
        part = xm[..., start:stop]
        left, right = max(-k0, 0), max(k1 - xm.shape[-1], 0)
        if k0 >= xm.shape[-1]:  # past the end: all zeros (other paddings went to SciPy)
            left, right = 0, k1 - k0

        rolled = self.fft_mode == "centered" and self.mfft % 2 == 1
        window = np.asarray(self.win, np.float64)
        if self.fft_mode == "centered" and not rolled:
            # (-1)**m moves bin 0 to mfft/2: the fftshift, done by the transform itself.
            window = window * np.where(np.arange(self.m_num) % 2, -1.0, 1.0)
        run = ShortTimeRunner(window, 1.0, self.m_num, self.hop, self.mfft, "complex",
                              fold=False, two_sided=not self.onesided_fft and not complex_input,
                              threads=threads)
        run.code = detrend_code
        bins = self.mfft if rolled else self.f_pts
        s = np.empty(xm.shape[:-1] + (bins, count), np.complex128)
        run_extended(run, part, s, left, None, part.shape[-1], left + part.shape[-1] + right,
                      self.m_num, self.hop, count,
                      extend=_padded_piece(part, left, right, padding))
        if rolled:
            s = np.fft.fftshift(s, axes=-2)
        factors = self._bin_factors()
        if factors is not None:
            s *= factors[:, np.newaxis]
        return s

    def _inverse_span(self, S, k0, k1, f_axis, t_axis):
        """(k0, k1, q0, q1): the samples istft returns and the slices it adds, as SciPy's
        istft finds them; None where the engine does not compute SciPy's result (SciPy's
        method then answers, or raises what it raises)."""
        if not (isinstance(S, np.ndarray) and S.ndim >= 2 and S.dtype.kind in "biufc"
                and S.size > 0 and self.dual_win.dtype.kind in "biuf"):
            return None
        integers = (int, np.integer)
        if not all(isinstance(v, integers) for v in (k0, f_axis, t_axis)) or \
                not (k1 is None or isinstance(k1, integers)):
            return None
        if not (-S.ndim <= f_axis < S.ndim and -S.ndim <= t_axis < S.ndim) or \
                f_axis % S.ndim == t_axis % S.ndim:
            return None
        n_min = self.m_num - self.m_num_mid
        slices = S.shape[t_axis]
        if S.shape[f_axis] != self.f_pts or slices < self.p_num(n_min):
            return None
        q_max = slices + self.p_min
        k_max = (q_max - 1) * self.hop + self.m_num - self.m_num_mid
        k1 = k_max if k1 is None else k1
        if not (self.k_min <= k0 < k1 <= k_max and k1 - k0 >= n_min):
            return None
        q0 = k0 // self.hop + self.p_min if k0 >= 0 else k0 // self.hop
        q1 = min(self.p_max(k1), q_max)
        if q0 < self.p_min:
            return None  # SciPy's index q0 − p_min counts back from the last slice
        return int(k0), int(k1), int(q0), int(q1)

    def _native_inverse(self, S, k0, k1, q0, q1, threads):
        """Samples k0 … k1−1 from slices q0 … q1−1 of S (..., f_pts, slices), as SciPy's
        istft adds them: each slice's inverse FFT, circularly shifted back by the phase
        shift, cut to m_num samples and times the dual window."""
        spectra = np.swapaxes(S[..., q0 - self.p_min:q1 - self.p_min], -1, -2)
        spectra = spectra.astype(np.complex128, copy=False)
        mfft, m_num = self.mfft, self.m_num
        shift = 0 if self.phase_shift is None else (self.phase_shift + self.m_num_mid) % m_num
        weights = np.asarray(self.dual_win, np.float64) / mfft  # FFTW's inverse is ×mfft
        if self.fft_mode == "onesided2X":
            unpaired_end = -1 if mfft % 2 == 0 else None
            spectra = spectra.copy()
            spectra[..., 1:unpaired_end] /= np.sqrt(2) if self.scaling == "psd" else 2
        elif self.fft_mode == "centered" and mfft % 2 == 1:
            spectra = np.fft.ifftshift(spectra, axes=-1)
        elif self.fft_mode == "centered":
            # Bin 0 at mfft/2 is a factor (-1)**m on the samples, counted before the shift.
            weights = weights * np.where((np.arange(m_num) + shift) % 2, -1.0, 1.0)

        hop, count = self.hop, q1 - q0
        rows = count + -(-m_num // hop) - 1
        out = np.empty(spectra.shape[:-2] + (rows, hop),
                       np.float64 if self.onesided_fft else np.complex128)
        _engine.overlap_add(z=spectra, weights=np.ascontiguousarray(weights),
                            divisors=np.ones((1, hop)), out=out, nfft=mfft, hop=hop,
                            rotation=(mfft - shift) % mfft, head=0, tail=rows, workers=threads)
        flat = out.reshape(out.shape[:-2] + (rows * hop,))
        # SciPy's signal stops after its last slice's reach, n_pts samples from k_q0.
        n_pts = (self.nearest_k_p(k1, left=False) - self.nearest_k_p(k0) + m_num
                 - self.m_num_mid)
        first = k0 - (q0 * hop - self.m_num_mid)  # where sample k0 is in `flat`
        length = min(k1 - k0, n_pts)
        x = flat[..., first:first + length]
        if x.shape[-1] < length:  # past the last slice's reach: zeros, as SciPy's
            x = np.concatenate([x, np.zeros(x.shape[:-1] + (length - x.shape[-1],),
                                            x.dtype)], axis=-1)
        return x

    def _bin_factors(self):
        """What SciPy's transform multiplies each output bin by beyond the FFT: the phase
        of its roll by `phase_shift` and onesided2X's doubling; None if all ones."""
        factors = np.ones(self.f_pts, np.complex128)
        if self.phase_shift is not None:
            shift = (self.phase_shift + self.m_num_mid) % self.m_num
            q = np.arange(self.f_pts)
            if self.fft_mode == "centered":
                q -= self.mfft // 2
            # Integer turns first, so that the angle is exact for long transforms.
            steps = (q * shift) % self.mfft
            factors = np.exp(2j * np.pi * steps / self.mfft)
            # SciPy rolls the samples, which rounds nothing. A whole quarter turn is
            # ±1 or ±i exactly, not exp's rounding of π/2 (cos(π/2) ≈ 6e-17): the
            # common half turns (phase_shift 0, mfft = m_num even) then round nothing
            # either, and a round trip is as exact as SciPy's.
            quarters = (4 * steps) % self.mfft == 0
            factors[quarters] = np.array([1, 1j, -1, -1j])[4 * steps[quarters] // self.mfft]
        if self.fft_mode == "onesided2X":
            unpaired_end = -1 if self.mfft % 2 == 0 else None
            factors[1:unpaired_end] *= np.sqrt(2) if self.scaling == "psd" else 2
        return None if np.all(factors == 1) else factors


def _padded_piece(part, left, right, padding):
    """extend(a, b) for run_extended: samples a … b−1 of np.pad(part, (left, right)) in
    SciPy's padding, built from the few samples of `part` that they depend on."""
    m = part.shape[-1]
    pad_mode = _PAD_MODES[padding]
    # A reflection wider than the part reflects again, over values already padded on
    # the other side: only the whole padded array gives those.
    whole = padding in ("even", "odd") and max(left, right) > m - 1

    def widths(before, after):
        return [(0, 0)] * (part.ndim - 1) + [(before, after)]

    def piece(a, b):
        if whole:
            return np.pad(part, widths(left, right), **pad_mode)[..., a:b]
        lo, hi = max(a - left, 0), min(b - left, m)
        before, after = (left if a < left else 0), (right if b > left + m else 0)
        if before:  # a left reflection reads part[:left + 1]
            lo, hi = 0, max(hi, min(left + 1, m))
        if after:
            lo, hi = min(lo, max(m - right - 1, 0)), m
        source = part[..., lo:hi]
        if source.shape[-1] == 0:
            return np.zeros(part.shape[:-1] + (b - a,), part.dtype)  # zeros padding only
        padded = np.pad(source, widths(before, after), **pad_mode)
        origin = 0 if before else left + lo  # where `padded` starts in the padded signal
        return padded[..., a - origin:b - origin]

    return piece

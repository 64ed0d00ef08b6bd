"""Many Python threads calling the SciPy-compatible functions at once, on any build: each
call gives the bits it gives alone. On a free-threaded interpreter, importing and calling
pelmora leaves the interpreter lock off."""

import subprocess
import sys
import sysconfig
import textwrap
import threading

import numpy as np
import pytest

import pelmora

free_threaded = pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                                   reason="needs a free-threaded interpreter")

# Few lengths, so that every plan made by the calls alone stays in the plan cache: a plan
# measured again may round differently.
LENGTHS = (256, 384, 1000)
rng = np.random.default_rng(17)
SIGNALS = {n: rng.standard_normal((2, 20 * n)) for n in LENGTHS}
TIMES = np.sort(rng.uniform(0, 100, 400))
VALUES = np.sin(0.7 * TIMES) + rng.standard_normal(400)

CALLS = {
    "welch": lambda x, n: pelmora.welch(x, nperseg=n)[1],
    "csd": lambda x, n: pelmora.csd(x[0], x[1], nperseg=n, average="median")[1],
    "coherence": lambda x, n: pelmora.coherence(x[0], x[1], nperseg=n, workers=2)[1],
    "spectrogram": lambda x, n: pelmora.spectrogram(x, nperseg=n)[2],
    "istft": lambda x, n: pelmora.istft(pelmora.stft(x, nperseg=n)[2], nperseg=n)[1],
    "csd_matrix": lambda x, n: pelmora.csd_matrix(x, nperseg=n)[1],
    "multitaper_psd": lambda x, n: pelmora.multitaper_psd(x[0, :4 * n], NW=3)[1],
    "lombscargle": lambda x, n: pelmora.lombscargle(TIMES, VALUES,
                                                    np.linspace(0.1, 3, n)),
}


def test_threads_calling_a_mix_of_functions_get_the_bits_of_serial_calls():
    work = [(name, n) for name in CALLS for n in LENGTHS]
    alone = {key: CALLS[key[0]](SIGNALS[key[1]], key[1]) for key in work}
    differ, failures = [], []

    def run(k):
        try:
            for i in np.random.default_rng(k).permutation(2 * len(work)) % len(work):
                name, n = work[i]
                got = CALLS[name](SIGNALS[n], n)
                if not np.array_equal(got.view(np.uint8), alone[name, n].view(np.uint8)):
                    differ.append((name, n))
        except Exception as e:  # reported below, with the thread's call
            failures.append(repr(e))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    assert not failures, failures
    assert not differ, f"results that differ from the call alone: {sorted(set(differ))}"


@free_threaded
def test_the_interpreter_lock_stays_off_after_import_and_calls():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys
        import numpy as np
        import pelmora
        from pelmora.cdensor import CDensor
        states = [sys._is_gil_enabled()]
        x = np.random.default_rng(0).standard_normal(4096)
        pelmora.welch(x); pelmora.csd(x, x); pelmora.spectrogram(x)
        pelmora.istft(pelmora.stft(x)[2]); pelmora.csd_matrix(np.stack([x, x]))
        pelmora.multitaper_psd(x); pelmora.lombscargle(np.arange(64.0), x[:64], [0.5, 1.0])
        CDensor(Nft=256, threads=2).cross(x, x)
        stream = pelmora.WelchStream(nperseg=256); stream.update(x)
        states.append(sys._is_gil_enabled())
        print(states)
    """)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[-2] == "[False, False]", done.stdout + done.stderr

"""What the native core promises the process it lives in: a fork while another thread
plans leaves a child that works, plans of many lengths do not pile up, threads asked
for beyond the CPUs are given back, sizes beyond memory are refused with an exception
rather than an abort, and the interpreter may exit while a call runs.

Each case runs in a fresh interpreter with a deadline, so a hang or an abort fails the
test instead of the suite."""

import os
import subprocess
import sys
import textwrap

import packaging_probe
import pytest

DEADLINE = 120  # seconds for one case's interpreter

# AddressSanitizer maps terabytes of shadow memory and keeps freed memory aside: neither an
# address-space limit nor resident memory means the same under it.
under_asan = pytest.mark.skipif(bool(os.environ.get("PELMORA_ASAN")),
                                reason="measures memory as the sanitizer cannot")
# The sanitizer's own allocator (GCC 12's runtime) has no fork handlers: a child forked while
# another thread holds its lock waits on it forever, before any of our code runs again.
forks_unsafely_under_asan = pytest.mark.skipif(
    bool(os.environ.get("PELMORA_ASAN")),
    reason="the sanitizer's allocator deadlocks children forked from threaded processes")


def run_script(body, *, limit_address_space=None):
    """Runs body in a new interpreter; returns (exit status, stdout, stderr)."""
    prelude = ""
    if limit_address_space is not None:
        prelude = textwrap.dedent(f"""
            import resource
            resource.setrlimit(resource.RLIMIT_AS, ({limit_address_space}, {limit_address_space}))
        """)
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(body)],
                          capture_output=True, text=True, timeout=DEADLINE, cwd=os.sep)
    return done.returncode, done.stdout, done.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@forks_unsafely_under_asan
@pytest.mark.parametrize("workers", [1, 2])
def test_a_fork_while_another_thread_plans_leaves_a_child_that_works(workers):
    code, out, err = run_script(f"""
        import os, threading, time
        import numpy as np
        import pelmora

        x = np.random.default_rng(0).standard_normal(200_000)
        stop = threading.Event()

        def plan_new_lengths():
            n = 3000
            while not stop.is_set():
                pelmora.welch(x, nperseg=n, workers=2)   # a new length: a new plan
                pelmora.spectrogram(x[:50_000], nperseg=n + 1)
                n += 7

        planner = threading.Thread(target=plan_new_lengths)
        planner.start()
        finished = 0
        for _ in range(12):
            time.sleep(0.02)
            pid = os.fork()
            if pid == 0:
                f, p = pelmora.welch(x[:20_000], nperseg=1000 + os.getpid() % 97,
                                     workers={workers})
                os._exit(0 if np.all(np.isfinite(p)) else 3)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    finished += os.waitstatus_to_exitcode(status) == 0
                    break
                time.sleep(0.01)
            else:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
        stop.set()
        planner.join()
        print(finished)
    """)
    assert code == 0, err
    assert out.split()[-1] == "12", "children that hung or failed: " + out


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@forks_unsafely_under_asan
@pytest.mark.parametrize("threads", [1, 2])
def test_a_fork_while_another_thread_computes_on_an_estimator_leaves_it_usable(threads):
    # The object's call lock is held by the computing thread when the fork copies it; the
    # child has no such thread, and must still be able to call the object.
    code, out, err = run_script(f"""
        import os, signal, threading
        import numpy as np
        from pelmora.cdensor import CDensor

        est = CDensor(Nft=256, threads={threads})
        long_signal = np.random.default_rng(0).standard_normal(20_000_000)
        inside = threading.Event()

        def compute():
            inside.set()
            for _ in range(3):
                est.cross(long_signal, long_signal)

        worker = threading.Thread(target=compute)
        worker.start()
        inside.wait()
        finished = 0
        for _ in range(6):
            pid = os.fork()
            if pid == 0:
                signal.alarm(20)   # a child left waiting on the lock ends here
                p = est.psd(long_signal[:10_000])
                os._exit(0 if np.all(np.isfinite(p)) else 3)
            finished += os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        print("busy" if worker.is_alive() else "done")
        worker.join()
        print(finished)
    """)
    assert code == 0, err
    assert out.split()[-1] == "6", "children that hung or failed: " + out


@under_asan
def test_plans_of_many_lengths_are_bounded_in_number_and_memory():
    code, out, err = run_script("""
        import numpy as np
        import pelmora
        from pelmora import _engine

        def resident():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024

        x = np.random.default_rng(0).standard_normal(2**20 + 100)
        pelmora.welch(x, nperseg=2**20 - 3)
        before = resident()
        for k in range(40):
            pelmora.welch(x, nperseg=2**20 - 11 - 2 * k)   # distinct lengths, a new plan each
        grown = resident() - before
        print(grown // 2**20)
    """)
    assert code == 0, err
    # Every one of these plans kept would be about a gigabyte; the cache keeps a few.
    assert int(out.split()[-1]) < 400, f"resident memory grew by {out.split()[-1]} MiB"


def test_threads_beyond_the_cpus_are_given_back_after_the_call():
    code, out, err = run_script("""
        import os
        import numpy as np
        import pelmora

        def threads():
            return len(os.listdir("/proc/self/task"))

        x = np.random.default_rng(0).standard_normal((64, 20_000))
        pelmora.welch(x, nperseg=256, workers=2)
        before = threads()
        pelmora.welch(x, nperseg=256, workers=1000)
        pelmora.spectrogram(x, nperseg=256, workers=1000)
        print(threads() - before, os.cpu_count())
    """)
    assert code == 0, err
    extra, cpus = map(int, out.split()[-2:])
    assert extra <= cpus, f"{extra} threads left behind on a machine of {cpus} CPUs"


@pytest.mark.parametrize("call", [
    "pelmora.welch(np.ones(10), nperseg=10, nfft=67108859)",
    "pelmora.periodogram(np.ones(10), nfft=67108859)",
    "pelmora.cdensor.CDensor(Nft=67108859)",
], ids=["welch", "periodogram", "CDensor"])
@under_asan
def test_a_transform_too_large_for_memory_is_a_memory_error(call):
    code, out, err = run_script(f"""
        import numpy as np
        import pelmora, pelmora.cdensor
        try:
            {call}
        except MemoryError:
            print("MemoryError")
    """, limit_address_space=3 * 2**30)
    assert code == 0, err
    assert out.split()[-1] == "MemoryError"


@under_asan
def test_memory_running_out_after_the_lock_is_released_is_a_memory_error():
    # Planning fits; the workers' buffers, made with the interpreter lock released, do
    # not at some of these lengths. The error must wait for the lock to be back.
    code, out, err = run_script("""
        import threading
        import numpy as np
        import pelmora
        x = np.ones((2, 4000))
        for nfft in (2**24, 2**25, 2**26, 2**27):
            try:
                pelmora.welch(x, nperseg=1000, nfft=nfft, workers=2)
            except MemoryError:
                print("MemoryError")
        t = threading.Thread(target=pelmora.welch, args=(x,))
        t.start()
        t.join()
        print(pelmora.welch(x, nperseg=256)[1].shape)
    """, limit_address_space=2500 * 2**20)
    assert code == 0, err
    assert "MemoryError" in out.split() and out.splitlines()[-1] == "(2, 129)"


@pytest.mark.parametrize("arguments", [
    dict(segments=2**62),
    dict(segments=2**62, combine=1),
    dict(workers=2**40),
], ids=["segments", "segments-per-segment", "workers"])
def test_sizes_at_their_limits_are_refused_or_capped_without_a_crash(arguments):
    code, out, err = run_script(f"""
        import numpy as np
        from pelmora import _engine
        a = dict(combine=0, segments=4, workers=1)
        a.update({arguments!r})
        x = np.ones(1000)
        xx = np.zeros((1, 65))
        try:
            _engine.segment_sums(x, None, np.ones(128), xx, None, None, 128, 64, 128, 1,
                                 a["combine"], a["segments"], a["workers"])
            print("ran")
        except (OverflowError, ValueError, MemoryError) as e:
            print(type(e).__name__)
    """)
    assert code == 0, err
    assert out.split()[-1] in ("ran", "OverflowError", "ValueError", "MemoryError")


def test_the_interpreter_may_exit_while_a_call_runs_on_helper_threads():
    code, out, err = run_script(packaging_probe.EXIT_DURING_A_CALL)
    assert code == 0, err
    assert out.split()[-1] == "exiting"


# The multitaper functions compute a new taper set for each new length: the threads are
# ended inside that computation as often as inside the transforms.
@pytest.mark.parametrize("call", [
    "pelmora.multitaper_psd(x[:2, :40_000 + i], NW=8, workers=2)",
    "pelmora.harmonic_ftest(x[0, :40_000 + i], NW=8, workers=2)",
    "pelmora.multitaper_spectrogram(x[0, :400_000], nperseg=4000 + i, NW=6, workers=2)",
], ids=["multitaper_psd", "harmonic_ftest", "multitaper_spectrogram"])
def test_the_interpreter_may_exit_while_a_multitaper_call_runs(call):
    code, out, err = run_script(packaging_probe.exit_during(call))
    assert code == 0, err
    assert out.split()[-1] == "exiting"


@pytest.mark.parametrize("kmax, nw", [(200_000, 50), (5000, 2600)])
@under_asan
def test_a_taper_set_too_large_for_memory_is_refused_before_any_work(kmax, nw):
    # K x N float64 of 320 GB and 8 GB: over the limit, refused before the tapers are
    # computed (which would take minutes), as an oversized transform is.
    code, out, err = run_script(f"""
        import numpy as np
        import pelmora
        try:
            pelmora.multitaper_psd(np.ones(200_000), NW={nw}, Kmax={kmax})
        except MemoryError:
            print("MemoryError")
    """, limit_address_space=3 * 2**30)
    assert code == 0, err
    assert out.split()[-1] == "MemoryError"


def test_estimator_objects_give_the_same_bits_while_other_threads_plan():
    # Measured plans leave what they learn in FFTW's process-wide wisdom, which the
    # estimator objects' own plans would follow; it is taken back at once.
    code, out, err = run_script("""
        import threading
        import numpy as np
        import pelmora
        from pelmora.cdensor import CDensor, CDensor32

        pelmora.set_plan_mode("process")

        x = np.random.default_rng(0).standard_normal(40_000)
        lengths = range(1000, 1024)
        signal = {CDensor: x, CDensor32: x.astype(np.float32)}
        alone = {(cls, n): cls(Nft=n, threads=2).psd(signal[cls])
                 for cls in (CDensor, CDensor32) for n in lengths}
        stop = threading.Event()

        def plan_the_same_lengths():
            while not stop.is_set():
                for n in lengths:
                    pelmora.welch(x, nperseg=n)
                    pelmora.welch(x.astype(np.float32), nperseg=n, noverlap=n // 3)

        planner = threading.Thread(target=plan_the_same_lengths)
        planner.start()
        differ = 0
        for _ in range(3):
            for (cls, n), want in alone.items():
                got = cls(Nft=n, threads=2).psd(signal[cls])
                differ += not np.array_equal(got.view(np.uint8), want.view(np.uint8))
        stop.set()
        planner.join()
        print(differ)
    """)
    assert code == 0, err
    assert out.split()[-1] == "0", f"{out.split()[-1]} results differ in their bits"

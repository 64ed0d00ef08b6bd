"""The release wheels and the source distribution, each installed into a new virtual
environment, hold every extension module and compute what the development build computes;
the wheels' modules load the FFTW they carry, not the machine's.

`make wheels` builds one manylinux wheel per CPython this machine has: 3.11 to 3.13 (pyenv
or PATH), and the free-threaded 3.13t, 3.14 and 3.15 of `make pythons` (build/pythons/bin;
3.14 and 3.15 run inside its Debian unstable root), or those of PELMORA_WHEEL_PYTHONS
("3.11 3.13t ..."; under CI, CI_PYTHONS by default), once for the run, with the toolchain that WHEEL_TOOLCHAIN names (default:
zig): from the end of collection on, at the lowest priority, beside the other tests,
which run first (conftest.py), since compiling FFTW and the modules takes minutes that a
test run on one core leaves idle on the others. `make sdist` builds the sdist. Each wheel goes into a new
environment of its own Python with no FFTW on the library path. The environment of this
interpreter's Python gets this environment's NumPy and SciPy (from pip's cache), so that
both sides compute from the same windows; another Python gets the newest binary NumPy and
SciPy for it, and its welch must equal that SciPy's to rounding. On the free-threaded
Python the interpreter lock stays off and test_free_threading.py passes. What is compared
is listed in packaging_probe.RESULTS and PEERS. Deselect with
-m "not packaging".
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path

import numpy as np
import packaging_probe
import pytest
import scipy

ROOT = Path(__file__).resolve().parent.parent

# Under the sanitizers the development build is an instrumented copy, and every tool
# these tests start would run with the sanitizer runtime preloaded.
UNDER_SANITIZERS = bool(os.environ.get("PELMORA_ASAN"))

pytestmark = [
    pytest.mark.packaging,
    pytest.mark.skipif(UNDER_SANITIZERS, reason="packaging is not checked under the sanitizers"),
]

FFTW_LIBRARIES = {"libfftw3", "libfftw3f", "libfftw3_threads", "libfftw3f_threads"}


# A make of our own (the jobserver of a `make test` around us is not passed down),
# interpreters that see only their own environment's packages, and a loader that finds
# FFTW only where a package put it.
CLEAN_ENV = {k: v for k, v in os.environ.items()
             if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHONPATH", "PYTHONHOME",
                          "LD_LIBRARY_PATH")}

PYTHON_VERSIONS = ["3.11", "3.12", "3.13", "3.13t", "3.14", "3.15"]
# The interpreters that `make pythons` builds, the sid root's among them.
BUILT_PYTHONS = ROOT / "build" / "pythons" / "bin"
IN_SID_ROOT = ROOT / "scripts" / "in-sid-root.sh"
VERSION_CODE = ("import sys, sysconfig; print('%d.%d' % sys.version_info[:2]"
                " + ('t' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''))")
THIS_VERSION = "%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var(
    "Py_GIL_DISABLED") else "")


def find_python(version):
    """This interpreter for its own version, else the one of `make pythons`, else the
    newest pyenv CPython of that version, else python3.X on PATH; None if there is none."""
    if version == THIS_VERSION:
        return sys.executable
    built = BUILT_PYTHONS / f"python{version}"
    if os.access(built, os.X_OK):
        return str(built)
    if version.endswith("t"):
        return None
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = glob.glob(os.path.join(root, "versions", f"{version}.*", "bin", f"python{version}"))
    found.sort(key=lambda p: [int(n) for n in Path(p).parents[1].name.split(".")
                              if n.isdigit()])
    return found[-1] if found else shutil.which(f"python{version}")


def cpython_tags(version):
    """The interpreter and ABI tags of its wheels: 3.12 -> [cp312, cp312],
    3.13t -> [cp313, cp313t]."""
    abi = "cp" + version.replace(".", "")
    return [abi.removesuffix("t"), abi]


def wheel_tags(wheel):
    """pelmora-0.1.0-cp313-cp313t-manylinux_2_35_x86_64.whl
    -> [cp313, cp313t, manylinux_2_35_x86_64]."""
    return wheel.name.removesuffix(".whl").split("-")[2:]


def inside(python):
    """The prefix that runs programs of python's environments: in-sid-root.sh for an
    interpreter of the Debian unstable root (its command is a wrapper of that script)."""
    path = Path(python)
    with open(path, "rb") as f:
        wrapper = f.read(2) == b"#!" and IN_SID_ROOT.name.encode() in f.read(4096)
    return [IN_SID_ROOT] if wrapper else []


# The compilers the wheels are built with (Makefile's WHEEL_TOOLCHAIN).
TOOLCHAIN = os.environ.get("WHEEL_TOOLCHAIN", "zig")


def run(command, **kwargs):
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          env=CLEAN_ENV, **kwargs)
    assert done.returncode == 0, f"{command}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout


def make_command(target, dist, *variables):
    return ["make", "-C", ROOT, target, f"DIST={dist}", f"VENV={sys.prefix}", *variables]


def make(target, dist, *variables):
    run(make_command(target, dist, *variables))
    return sorted(dist.iterdir())


def library_name(path):
    """libfftw3f_threads-311afdea.so.3.6.10 -> libfftw3f_threads."""
    return Path(path).name.split(".so")[0].split("-")[0]


# What CI builds and probes, to stay within its time: one wheel of each kind. The tests' own
# Python (the same NumPy, so the same bits), 3.13t the free-threaded build, 3.15 the newest
# Python and the Debian unstable root's (3.14 is built from source and tested there by
# `make check-pythons`).
CI_PYTHONS = list(dict.fromkeys([THIS_VERSION, "3.13t", "3.15"]))


def found_pythons():
    """{version: interpreter} of the CPythons this machine has (of those that
    PELMORA_WHEEL_PYTHONS names, where it is set, else of CI_PYTHONS under CI)."""
    wanted = (os.environ.get("PELMORA_WHEEL_PYTHONS", "").split()
              or (CI_PYTHONS if os.environ.get("CI") == "true" else PYTHON_VERSIONS))
    found = {version: find_python(version) for version in PYTHON_VERSIONS
             if version in wanted}
    return {version: python for version, python in found.items() if python}


class WheelBuild:
    """One `make wheels` for every Python found, run in the background at the lowest
    priority into build/test-wheels/, its output in build/test-wheels.log."""

    DIST = ROOT / "build" / "test-wheels"
    LOG = ROOT / "build" / "test-wheels.log"

    def __init__(self):
        shutil.rmtree(self.DIST, ignore_errors=True)
        self.DIST.mkdir(parents=True)
        self.pythons = found_pythons()
        command = make_command("wheels", self.DIST,
                               "PYTHONS=" + " ".join(self.pythons.values()),
                               f"WHEEL_TOOLCHAIN={TOOLCHAIN}")
        with open(self.LOG, "w") as log:
            # A session of its own, so that stop() reaches make's children too.
            self.process = subprocess.Popen(["nice", "-n", "19", *map(str, command)],
                                            stdout=log, stderr=subprocess.STDOUT,
                                            env=CLEAN_ENV, start_new_session=True)

    def wheels(self):
        """The wheels, once the build has ended; fails with its output if it failed."""
        if self.process.wait() != 0:
            pytest.fail(f"make wheels failed:\n{self.LOG.read_text()[-3000:]}")
        return sorted(self.DIST.iterdir())

    def stop(self):
        """Ends a build that is still running (the run stops before waiting for it)."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait()


WHEEL_BUILD = pytest.StashKey[WheelBuild]()


def start_wheel_build(config, items=None):
    """Starts the build for the run, if one of `items` (any, when not given) needs the
    wheels; conftest.py calls it once the tests are collected. The run's end stops it."""
    if UNDER_SANITIZERS or WHEEL_BUILD in config.stash:
        return
    if items is None or any("wheels" in item.fixturenames for item in items):
        build = config.stash[WHEEL_BUILD] = WheelBuild()
        config.add_cleanup(build.stop)


@pytest.fixture(scope="module")
def pythons(wheel_build):
    return wheel_build.pythons


@pytest.fixture(scope="module")
def wheel_build(request):
    """The build that conftest.py started after collection (started here if it did not)."""
    start_wheel_build(request.config)
    return request.config.stash[WHEEL_BUILD]


@pytest.fixture(scope="module")
def wheels(wheel_build, pythons):
    """{version: wheel}, one for every Python found."""
    built = wheel_build.wheels()
    by_version = {}
    for version in pythons:
        [by_version[version]] = [w for w in built if wheel_tags(w)[1] == cpython_tags(version)[1]]
    assert len(built) == len(by_version), built
    return by_version


@pytest.fixture(scope="module", params=PYTHON_VERSIONS)
def version(request, pythons):
    if request.param not in pythons:
        pytest.skip(f"no Python {request.param} on this machine")
    return request.param


@pytest.fixture(scope="module")
def wheel(wheels, version):
    return wheels[version]


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    [built] = make("sdist", tmp_path_factory.mktemp("sdist"))
    return built


@pytest.fixture(scope="module")
def development():
    """What the development build computes and holds, from this interpreter."""
    return {"results": packaging_probe.compute(),
            "extension_modules": packaging_probe.extension_modules()}


def install_and_probe(package_file, venv, scratch, python=sys.executable):
    """Install package_file into a new environment of python at venv; run the probe there.
    The report's "python" is the command of that environment's interpreter."""
    run([python, "-m", "venv", venv])
    version = python_version(python)
    python = [*inside(python), venv / "bin" / "python"]
    pip = [*python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    if version == THIS_VERSION:
        run(pip + [f"numpy=={np.__version__}", f"scipy=={scipy.__version__}"])
    else:
        # The newest NumPy and SciPy that have a wheel for that Python.
        run(pip + ["--only-binary=:all:", "numpy", "scipy"])
    run(pip + [package_file])
    results_file = scratch / "results.npz"
    # From a scratch folder, so that nothing but the installed package can be imported.
    report = json.loads(run([*python, Path(packaging_probe.__file__), results_file],
                            cwd=scratch))
    with np.load(results_file) as stored:
        report["results"] = {name: stored[name] for name in stored.files
                             if not name.startswith("peer:")}
        report["peers"] = {name.removeprefix("peer:"): stored[name] for name in stored.files
                           if name.startswith("peer:")}
    return report | {"python": python}


def python_version(python):
    """3.12, or 3.13t for a free-threaded 3.13 (python: an interpreter's own command)."""
    return run([python, "-c", VERSION_CODE]).strip()


# Results that depend on measured FFTW plans agree to rounding, the others bit for bit.
ROUNDING = {"welch": 1e-12, "csd": 1e-12, "coherence": 2e-5}
# A wheel of another Python computes with another NumPy and SciPy (other windows to the
# last bit): every result agrees to rounding of its precision.
OTHER_NUMPY_ROUNDING = {8: 1e-12, 4: 2e-5}


def assert_same_results(installed, development, same_numpy=True):
    """same_numpy: the installed package computes with the same NumPy and SciPy."""
    assert sorted(installed) == sorted(development)
    for name, expected in development.items():
        assert installed[name].dtype == expected.dtype, name
        tol = ROUNDING.get(name.split("/")[0])
        if not same_numpy:
            tol = OTHER_NUMPY_ROUNDING[np.finfo(expected.dtype).bits // 8]
        if tol is None:
            np.testing.assert_array_equal(installed[name], expected, err_msg=name)
        else:
            np.testing.assert_allclose(installed[name], expected, rtol=0,
                                       atol=tol * np.abs(expected).max(), err_msg=name)


@pytest.fixture(scope="module")
def from_wheel(wheel, version, pythons, tmp_path_factory):
    venv = tmp_path_factory.mktemp(f"wheel-venv-{version}")
    return install_and_probe(wheel, venv, tmp_path_factory.mktemp(f"wheel-run-{version}"),
                             python=pythons[version]) | {"venv": venv}


@pytest.fixture(scope="module")
def from_sdist(sdist, tmp_path_factory):
    venv = tmp_path_factory.mktemp("sdist-venv")
    return install_and_probe(sdist, venv, tmp_path_factory.mktemp("sdist-run")) | {
        "venv": venv}


class TestWheel:
    def test_carries_fftw_and_its_license_but_no_sources(self, wheel, version):
        assert wheel_tags(wheel)[:2] == cpython_tags(version)
        names = zipfile.ZipFile(wheel).namelist()
        assert {library_name(n) for n in names if n.startswith("pelmora.libs/libfftw")} \
            == FFTW_LIBRARIES
        assert any(n.endswith(".dist-info/licenses/LICENSE-FFTW") for n in names)
        assert not [n for n in names if n.endswith((".cpp", ".hpp", ".c", ".h"))]

    def test_auditwheel_finds_the_tag_it_carries(self, wheel):
        shown = " ".join(run([Path(sys.prefix) / "bin" / "auditwheel", "show", wheel]).split())
        found = re.search(r'consistent with the following platform tag: "(manylinux_\w+)"', shown)
        assert found, shown
        assert found[1] in wheel_tags(wheel)[2].split(".")
        if TOOLCHAIN == "zig":
            # Nothing newer than glibc 2.17 and no libstdc++ of the machine: manylinux2014.
            assert found[1] == "manylinux_2_17_x86_64"
            assert "libstdc++" not in shown

    def test_installs_every_extension_module_without_the_fault_hook(self, from_wheel,
                                                                   development):
        assert Path(from_wheel["package"]).is_relative_to(from_wheel["venv"])
        assert from_wheel["extension_modules"] == development["extension_modules"]
        assert not from_wheel["fault_hook"]

    def test_extension_modules_load_the_fftw_inside_the_package(self, from_wheel):
        mapped = from_wheel["mapped_fftw"]
        assert {library_name(path) for path in mapped} == FFTW_LIBRARIES
        vendored = Path(from_wheel["package"]).parent / "pelmora.libs"
        outside = [path for path in mapped if Path(path).resolve().parent != vendored.resolve()]
        assert not outside, f"FFTW loaded from outside {vendored}: {outside}"

    def test_ldd_resolves_fftw_inside_the_package(self, from_wheel):
        site = Path(from_wheel["package"]).parent
        vendored = (site / "pelmora.libs").resolve()
        for module in from_wheel["extension_modules"]:
            [so] = site.glob(module.replace(".", "/") + ".*.so")
            # "\tlibfftw3-a6418943.so.3.6.10 => /path/to/libfftw3-a6418943.so.3.6.10 (0x...)"
            folders = {}
            for line in run(["ldd", so]).splitlines():
                name, _, target = line.strip().partition(" => ")
                if name.startswith("libfftw"):
                    folders[name] = Path(target.split(" (")[0]).resolve().parent
            assert folders and set(folders.values()) == {vendored}, (module, folders)

    def test_computes_what_the_development_build_computes(self, from_wheel, version,
                                                          development):
        # The zig route's FFTW has the codelets of the machine's, compiled by another
        # compiler without contraction: the same plans give the same bits.
        assert_same_results(from_wheel["results"], development["results"],
                            same_numpy=version == THIS_VERSION)

    def test_welch_agrees_with_the_scipy_of_its_python(self, from_wheel):
        peers = from_wheel["peers"]
        assert peers
        for name, expected in peers.items():
            np.testing.assert_allclose(from_wheel["results"][name], expected, rtol=0,
                                       atol=1e-12 * np.abs(expected).max(), err_msg=name)

    def test_a_free_threaded_python_keeps_the_lock_off_and_runs_threads(self, from_wheel,
                                                                         version):
        assert from_wheel["gil_enabled"] == (not version.endswith("t"))
        if not version.endswith("t"):
            return
        python = from_wheel["python"]
        run([*python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
             "--only-binary=:all:", "pytest"])
        out = run([*python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                   ROOT / "tests" / "test_free_threading.py"], cwd=from_wheel["venv"])
        assert " passed" in out and "skipped" not in out, out

    def test_the_interpreter_may_exit_while_a_call_runs_on_helper_threads(self, from_wheel):
        # At exit the interpreter ends its daemon threads by a forced unwind, which must
        # pass through the modules' C++ runtime (zig's libc++ and unwinder in the wheels,
        # not GCC's) without being taken for an error.
        out = run([*from_wheel["python"], "-c", packaging_probe.EXIT_DURING_A_CALL],
                  cwd=from_wheel["venv"])
        assert out.split()[-1] == "exiting"


class TestSdist:
    def test_carries_the_build_inputs_not_the_tests(self, sdist):
        top = sdist.name.removesuffix(".tar.gz")
        names = {n.removeprefix(f"{top}/") for n in tarfile.open(sdist).getnames()}
        tracked = run(["git", "-C", ROOT, "ls-files", "CMakeLists.txt", "pyproject.toml",
                       "LICENSE", "LICENSE-FFTW", "engine", "pelmora"]).split()
        assert set(tracked) <= names
        assert not [n for n in names if n.startswith(("tests/", "bench/"))]

    def test_builds_every_extension_module_and_computes_the_same(self, from_sdist,
                                                                 development):
        assert Path(from_sdist["package"]).is_relative_to(from_sdist["venv"])
        assert from_sdist["extension_modules"] == development["extension_modules"]
        assert_same_results(from_sdist["results"], development["results"])

"""The release wheel and the source distribution, each installed into a new virtual
environment, hold every extension module and compute the same bits as the development
build; the wheel's modules load the FFTW it carries, not the machine's.

The wheel and the sdist are built once for this module with `make wheel` and `make sdist`.
A new environment gets the NumPy and SciPy versions of this one (from pip's cache), so that
both sides compute from the same windows. What is compared is listed in
packaging_probe.RESULTS. Deselect with -m "not packaging".
"""

import json
import os
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import numpy as np
import packaging_probe
import pytest
import scipy

ROOT = Path(__file__).resolve().parent.parent

pytestmark = [
    pytest.mark.packaging,
    # Under the sanitizers the development build is an instrumented copy, and every tool
    # these tests start would run with the sanitizer runtime preloaded.
    pytest.mark.skipif(bool(os.environ.get("PELMORA_ASAN")),
                       reason="packaging is not checked under the sanitizers"),
]

FFTW_LIBRARIES = {"libfftw3", "libfftw3f", "libfftw3_threads", "libfftw3f_threads"}


# A make of our own (the jobserver of a `make test` around us is not passed down), and
# interpreters that see only their own environment's packages.
CLEAN_ENV = {k: v for k, v in os.environ.items()
             if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHONPATH", "PYTHONHOME")}


def run(command, **kwargs):
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          env=CLEAN_ENV, **kwargs)
    assert done.returncode == 0, f"{command}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout


def make(target, dist):
    run(["make", "-C", ROOT, target, f"DIST={dist}", f"VENV={sys.prefix}"])
    built = sorted(dist.iterdir())
    assert len(built) == 1, built
    return built[0]


def library_name(path):
    """libfftw3f_threads-311afdea.so.3.6.10 -> libfftw3f_threads."""
    return Path(path).name.split(".so")[0].split("-")[0]


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    return make("wheel", tmp_path_factory.mktemp("wheel"))


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    return make("sdist", tmp_path_factory.mktemp("sdist"))


@pytest.fixture(scope="module")
def development():
    """What the development build computes and holds, from this interpreter."""
    return {"results": packaging_probe.compute(),
            "extension_modules": packaging_probe.extension_modules()}


def install_and_probe(package_file, venv, scratch):
    """Install package_file into a new environment at venv; run the probe there."""
    run([sys.executable, "-m", "venv", venv])
    python = venv / "bin" / "python"
    pip = [python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    run(pip + [f"numpy=={np.__version__}", f"scipy=={scipy.__version__}"])
    run(pip + [package_file])
    results_file = scratch / "results.npz"
    # From a scratch folder, so that nothing but the installed package can be imported.
    report = json.loads(run([python, Path(packaging_probe.__file__), results_file],
                            cwd=scratch))
    with np.load(results_file) as stored:
        report["results"] = {name: stored[name] for name in stored.files}
    return report


# Results that depend on measured FFTW plans agree to rounding, the others bit for bit.
ROUNDING = {"welch": 1e-12, "csd": 1e-12, "coherence": 2e-5}


def assert_same_results(installed, development):
    assert sorted(installed) == sorted(development)
    for name, expected in development.items():
        assert installed[name].dtype == expected.dtype, name
        tol = ROUNDING.get(name.split("/")[0])
        if tol is None:
            np.testing.assert_array_equal(installed[name], expected, err_msg=name)
        else:
            np.testing.assert_allclose(installed[name], expected, rtol=0,
                                       atol=tol * np.abs(expected).max(), err_msg=name)


@pytest.fixture(scope="module")
def from_wheel(wheel, tmp_path_factory):
    venv = tmp_path_factory.mktemp("wheel-venv")
    return install_and_probe(wheel, venv, tmp_path_factory.mktemp("wheel-run")) | {
        "venv": venv}


@pytest.fixture(scope="module")
def from_sdist(sdist, tmp_path_factory):
    venv = tmp_path_factory.mktemp("sdist-venv")
    return install_and_probe(sdist, venv, tmp_path_factory.mktemp("sdist-run")) | {
        "venv": venv}


class TestWheel:
    def test_carries_fftw_and_its_license_but_no_sources(self, wheel):
        assert "-manylinux_" in wheel.name
        names = zipfile.ZipFile(wheel).namelist()
        assert {library_name(n) for n in names if n.startswith("pelmora.libs/libfftw")} \
            == FFTW_LIBRARIES
        assert any(n.endswith(".dist-info/licenses/LICENSE-FFTW") for n in names)
        assert not [n for n in names if n.endswith((".cpp", ".hpp", ".c", ".h"))]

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

    def test_computes_what_the_development_build_computes(self, from_wheel, development):
        assert_same_results(from_wheel["results"], development["results"])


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

"""Builds the rimora package for pip: its compiled extension, and where
librimora is.

    pip install --no-build-isolation ./bindings/python

The extension (rimora._native) links the core archive, so it is built by
the project's CMake from the source tree this directory lies in (or the one
RIMORA_SOURCE_DIR names); without CMake or the tree, or with
RIMORA_NO_EXTENSION=1, the package is installed without it and frames
through librimora alone.

The package loads librimora at import.  Where it is comes from, in order:
RIMORA_BUNDLE (a librimora.so built elsewhere, copied into the package as
librimora.so.1: the package then needs nothing installed), else pkg-config
(the installed library's directory, recorded in rimora/_install.py), else
nothing: the package then finds librimora through the system's library
search at import.
"""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

BUNDLED = "librimora.so.1"  # the name _library.py looks for beside itself


def _pkg_config_libdir() -> str:
    try:
        run = subprocess.run(["pkg-config", "--variable=libdir", "rimora"],
                             capture_output=True, text=True, check=False)
    except OSError:
        return ""
    return run.stdout.strip() if run.returncode == 0 else ""


class BuildPy(build_py):
    def run(self) -> None:
        super().run()
        package = os.path.join(self.build_lib, "rimora")
        for stale in (BUNDLED, "_install.py"):  # left by an earlier build in this tree
            if os.path.exists(os.path.join(package, stale)):
                os.unlink(os.path.join(package, stale))
        bundle = os.environ.get("RIMORA_BUNDLE")
        if bundle:
            shutil.copyfile(bundle, os.path.join(package, BUNDLED))
            print("rimora: bundling %s" % bundle)
            return
        libdir = _pkg_config_libdir()
        if libdir:
            with open(os.path.join(package, "_install.py"), "w") as f:
                f.write('"""Where pkg-config said librimora was installed."""\n')
                f.write("LIBRARY = %r\n" % os.path.join(libdir, BUNDLED))
            print("rimora: librimora from pkg-config, in %s" % libdir)
        else:
            print("rimora: no RIMORA_BUNDLE and no pkg-config rimora: the package will "
                  "look for librimora.so.1 in the system's library search")


class BuildNative(build_ext):
    def run(self) -> None:
        target = os.path.join(self.build_lib, "rimora")
        for stale in glob.glob(os.path.join(target, "_native*.so")):  # an earlier build's
            os.unlink(stale)
        root = os.environ.get("RIMORA_SOURCE_DIR") or os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "..", "..")
        why = None
        if os.environ.get("RIMORA_NO_EXTENSION"):
            why = "RIMORA_NO_EXTENSION is set"
        elif not os.path.isfile(os.path.join(root, "src", "steps.h")):
            why = "no source tree at %s (set RIMORA_SOURCE_DIR)" % root
        elif not shutil.which("cmake"):
            why = "cmake is not installed"
        if why:
            print("rimora: no compiled extension: %s" % why)
            return
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        subprocess.check_call(["cmake", "-S", root, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                               "-DBUILD_TESTING=OFF", "-DRIMORA_BENCH=OFF",
                               "-DPython3_EXECUTABLE=" + sys.executable])
        subprocess.check_call(["cmake", "--build", build, "-j", "4", "--target", "rimora_native"])
        [built] = glob.glob(os.path.join(build, "bindings", "python", "_native*.so"))
        os.makedirs(target, exist_ok=True)
        shutil.copyfile(built, os.path.join(target, os.path.basename(built)))


# The extension is CMake's to build (BuildNative); setuptools only needs to
# know there is one, so the wheel is marked for this platform.
setup(cmdclass={"build_py": BuildPy, "build_ext": BuildNative},
      ext_modules=[Extension("rimora._native", sources=[])])

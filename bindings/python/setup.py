"""Builds the rimora package for pip, telling it where librimora is.

    pip install --no-build-isolation ./bindings/python

The package loads librimora at import.  Where it is comes from, in order:
RIMORA_BUNDLE (a librimora.so built elsewhere, copied into the package as
librimora.so.1: the package then needs nothing installed), else pkg-config
(the installed library's directory, recorded in rimora/_install.py), else
nothing: the package then finds librimora through the system's library
search at import.
"""
import os
import shutil
import subprocess

from setuptools import setup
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


setup(cmdclass={"build_py": BuildPy})

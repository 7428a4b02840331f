"""Installing the package as Python users do, then framing from a directory
outside the source tree: pip into a venv with the library bundled and the
extension built, or the library found through pkg-config and no extension,
and cmake --install's component python.

Usage: test_install.py LIBRARY BUILD_DIR (the built librimora.so and the
CMake build tree it is in)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from fixtures import png, png_size, write

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY, BUILD = "", ""

# Run by the installed package, from a directory of its own.
CLIENT = """
import os, sys, rimora
rimora.solid("in.png", "out.png", 2, [1, 2, 3])
here = os.path.dirname(rimora.__file__)
native = rimora._compiled.native
typed = all(os.path.isfile(os.path.join(here, f)) for f in ("py.typed", "_native.pyi"))
print(typed, rimora.library_path,
      native and os.path.dirname(native.__file__) == here and rimora.cpu_path())
"""


def clean_env(**extra: str) -> dict:
    env = {k: v for k, v in os.environ.items()
           if k not in ("RIMORA_LIBRARY", "RIMORA_NATIVE", "PYTHONPATH", "PKG_CONFIG_PATH",
                        "RIMORA_BUNDLE", "RIMORA_SOURCE_DIR", "RIMORA_NO_EXTENSION")}
    env.update(extra)
    return env


def run(args, **kwargs) -> str:
    done = subprocess.run(args, capture_output=True, text=True, timeout=240, **kwargs)
    if done.returncode:
        raise AssertionError("%s failed (%d):\n%s%s" % (args, done.returncode,
                                                          done.stdout, done.stderr))
    return done.stdout


class Install(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        # pip builds in the tree it is given: a copy keeps the source clean.
        self.src = os.path.join(self.d, "src")
        shutil.copytree(HERE, self.src, ignore=shutil.ignore_patterns(
            "__pycache__", "build", "*.egg-info", "_install.py", "librimora.so*"))
        self.work = os.path.join(self.d, "elsewhere")
        os.mkdir(self.work)
        write(os.path.join(self.work, "in.png"), png(6, 4))

    def tearDown(self):
        self.dir.cleanup()

    def frame(self, python, env):
        out = run([python, "-c", CLIENT], cwd=self.work, env=env)
        self.assertEqual(png_size(os.path.join(self.work, "out.png")), (10, 8))
        os.unlink(os.path.join(self.work, "out.png"))
        typed, path, native = out.split()
        self.assertEqual(typed, "True")
        return path, native

    def test_pip_install_bundled_or_through_pkg_config(self):
        venv = os.path.join(self.d, "venv")
        run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv])
        python = os.path.join(venv, "bin", "python")
        libdir = os.path.join(self.d, "lib")
        os.mkdir(libdir)
        shutil.copyfile(LIBRARY, os.path.join(libdir, "librimora.so.1"))
        pcdir = os.path.join(self.d, "pkgconfig")
        os.mkdir(pcdir)
        with open(os.path.join(pcdir, "rimora.pc"), "w") as f:
            f.write("libdir=%s\nName: rimora\nDescription: -\nVersion: 1.0.0\n"
                    "Libs: -L${libdir} -lrimora\n" % libdir)
        site = run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                   cwd=self.work).strip()
        cases = [  # how the build finds the library, where the package then loads it
            # from, and whether it has its extension
            ({"RIMORA_BUNDLE": LIBRARY, "RIMORA_SOURCE_DIR": os.path.dirname(os.path.dirname(
                HERE))}, os.path.join(site, "rimora", "librimora.so.1"), True),
            ({"PKG_CONFIG_PATH": pcdir, "RIMORA_NO_EXTENSION": "1"},
             os.path.join(libdir, "librimora.so.1"), False),
        ]
        for found_by, loaded, native in cases:
            with self.subTest(found_by):
                run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                     "--force-reinstall", "--quiet", self.src], env=clean_env(**found_by))
                path, cpu = self.frame(python, clean_env())
                self.assertEqual(path, loaded)
                self.assertEqual(cpu in ("scalar", "sse2", "avx2"), native, cpu)

    def test_cmake_install_puts_the_package_in_the_site_directory(self):
        prefix = os.path.join(self.d, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", prefix], env=clean_env())
        [site] = [os.path.join(prefix, "lib", v, s)
                  for v in os.listdir(os.path.join(prefix, "lib")) if v.startswith("python")
                  for s in os.listdir(os.path.join(prefix, "lib", v))]
        path, cpu = self.frame("/usr/bin/python3", clean_env(PYTHONPATH=site))
        self.assertEqual(path, os.path.join(prefix, "lib", "librimora.so.1"))
        self.assertIn(cpu, ("scalar", "sse2", "avx2"))  # the extension was installed too


if __name__ == "__main__":
    LIBRARY, BUILD = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()

// The compiled part of the Python package (rimora._native), in the plain C
// API: it links the core archive and calls it directly, with the GIL
// released while the core works, so calls from several threads run at once.
// It takes no NumPy headers: pixels come in through the buffer protocol and
// go out as a Pixels object owning the core's block, which the package wraps
// as an array without a copy.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "cpu.h"

// cpu_path() -> "scalar", "sse2" or "avx2": the kernels the core uses in
// this process (RIMORA_CPU, read once, else the best this CPU has).
static PyObject *native_cpu_path(PyObject *, PyObject *) {
  return PyUnicode_FromString(cpu_path_in_use());
}

static PyMethodDef kMethods[] = {
    {"cpu_path", native_cpu_path, METH_NOARGS, "The CPU path the core uses in this process."},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "rimora._native",
                              "The compiled core of the rimora package.", -1, kMethods,
                              nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__native() { return PyModule_Create(&kModule); }

// The compiled part of the Python package (rimora._native), in the plain C
// API: it links the core archive and calls its steps (calls.h) with the GIL
// released, so calls from several threads run at once.  It takes no NumPy
// headers: pixels come in through the buffer protocol and go out as a
// Pixels object that owns the core's block and lends it, shaped (H, W, 4),
// to numpy.asarray without a copy.
//
// A call returns its result, or its message as a str; the package raises.
// The core keeps each thread's message apart, so calls run at once with no
// lock between them, and each failure is copied out as its own message.  As
// it returns, a call publishes its message to the process-wide buffer that
// last_error() reads, as the library's exports do, under a lock of its own.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <new>

#include "calls.h"
#include "cpu.h"
#include "messages.h"
#include "rimora.h"
#include "save.h"

namespace {

// Guards the process-wide message buffer (publishing, reading, clearing).
std::mutex g_published;

// A child forked while another thread held the lock would find it held for
// ever: the child starts with a fresh one (the package's own lock is reset
// the same way).
void fresh_lock_in_child() { new (&g_published) std::mutex(); }

// Runs `work` with the GIL released.  Each call starts with an empty
// message, as the exports do, and publishes its own as it ends.
template <class Work>
bool unlocked(Work work) {
  bool ok;
  Py_BEGIN_ALLOW_THREADS
  clear_err();
  ok = work();
  {
    std::lock_guard<std::mutex> hold(g_published);
    publish_message();
  }
  Py_END_ALLOW_THREADS
  return ok;
}

// ---- Pixels: an RGBA block of the core's, lent through the buffer protocol ---

struct Pixels {
  PyObject_HEAD
  unsigned char *data;
  Py_ssize_t shape[3];
  Py_ssize_t strides[3];
};

PyTypeObject *g_pixels_type = nullptr;

void pixels_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  mem_free(reinterpret_cast<Pixels *>(self)->data);
  type->tp_free(self);
  Py_DECREF(type);  // a heap type: each object holds a reference to it
}

int pixels_getbuffer(PyObject *self, Py_buffer *view, int flags) {
  Pixels *p = reinterpret_cast<Pixels *>(self);
  const Py_ssize_t len = p->shape[0] * p->shape[1] * 4;
  if (PyBuffer_FillInfo(view, self, p->data, len, 0, flags) < 0) return -1;
  if (flags & PyBUF_ND) {
    view->ndim = 3;
    view->shape = p->shape;
  }
  if ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) view->strides = p->strides;
  return 0;
}

PyType_Slot kPixelsSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(pixels_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void *>(pixels_getbuffer)},
    {Py_tp_doc, const_cast<char *>(
                    "RGBA pixels framed by the core, lent through the buffer protocol.")},
    {0, nullptr}};
PyType_Spec kPixelsSpec = {"rimora._native.Pixels", sizeof(Pixels), 0, Py_TPFLAGS_DEFAULT,
                           kPixelsSlots};

// Takes the image's block into a new Pixels object.
PyObject *pixels_from(image *img) {
  Pixels *p = PyObject_New(Pixels, g_pixels_type);
  if (!p) return nullptr;
  p->data = img->pixels;
  img->pixels = nullptr;
  p->shape[0] = img->height;
  p->shape[1] = img->width;
  p->shape[2] = 4;
  p->strides[0] = Py_ssize_t(img->width) * 4;
  p->strides[1] = 4;
  p->strides[2] = 1;
  return reinterpret_cast<PyObject *>(p);
}

// ---- Arguments ------------------------------------------------------------------

// The effect from its name and its tuple of C ints (checked by the package).
bool parse_effect(const char *kind, PyObject *numbers, effect_spec *e) {
  int n[8];
  const Py_ssize_t count = PyTuple_Size(numbers);
  if (count < 0 || count > 8) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const long v = PyLong_AsLong(PyTuple_GET_ITEM(numbers, i));
    if (v == -1 && PyErr_Occurred()) return false;
    n[i] = int(v);
  }
  if (effect_from(kind, n, int(count), e)) return true;
  PyErr_Format(PyExc_ValueError, "unknown effect %s with %zd numbers", kind, count);
  return false;
}

// A message as a str that keeps every byte (bytes that are not UTF-8 as
// surrogates, as os.fsdecode keeps a path's), for the package to decode.
PyObject *message(const call_error &err) {
  return PyUnicode_DecodeUTF8(err.message, Py_ssize_t(std::strlen(err.message)),
                              "surrogateescape");
}

// ---- Functions --------------------------------------------------------------------

// frame_path(kind, numbers, src: bytes, dst: bytes, max_pixels, memory_bytes) -> None, or the message.
PyObject *native_frame_path(PyObject *, PyObject *args) {
  const char *kind, *in, *out;
  PyObject *numbers;
  call_limits lim;
  if (!PyArg_ParseTuple(args, "sO!yyLL", &kind, &PyTuple_Type, &numbers, &in, &out,
                        &lim.max_pixels, &lim.memory_bytes))
    return nullptr;
  effect_spec e;
  if (!parse_effect(kind, numbers, &e)) return nullptr;
  call_error err;
  if (unlocked([&] { return frame_path(e, in, out, lim, &err); })) Py_RETURN_NONE;
  return message(err);
}

// frame_data(kind, numbers, data, fmt, in_name, out_name, max_pixels,
// memory_bytes) -> bytes, or the message.
PyObject *native_frame_data(PyObject *, PyObject *args) {
  const char *kind, *fmt, *in_name, *out_name;
  PyObject *numbers;
  Py_buffer data;
  call_limits lim;
  if (!PyArg_ParseTuple(args, "sO!y*sssLL", &kind, &PyTuple_Type, &numbers, &data, &fmt,
                        &in_name, &out_name, &lim.max_pixels, &lim.memory_bytes))
    return nullptr;
  effect_spec e;
  const route *r = route_named(fmt);
  if (!r) PyErr_Format(PyExc_ValueError, "unknown format %s", fmt);
  if (!r || !parse_effect(kind, numbers, &e)) {
    PyBuffer_Release(&data);
    return nullptr;
  }
  call_error err;
  membuf file;
  const bool ok = unlocked([&] {
    return frame_data(e, static_cast<const unsigned char *>(data.buf), size_t(data.len), in_name,
                      *r, out_name, lim, &file, &err);
  });
  PyBuffer_Release(&data);
  if (!ok) return message(err);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(file.data),
                                   Py_ssize_t(file.len));
}

// frame_pixels(kind, numbers, pixels, max_pixels, memory_bytes)
// -> Pixels, or the message.  pixels: a C-contiguous buffer of unsigned
// bytes shaped (H, W, 3) or (H, W, 4).
PyObject *native_frame_pixels(PyObject *, PyObject *args) {
  const char *kind;
  PyObject *numbers, *source;
  call_limits lim;
  if (!PyArg_ParseTuple(args, "sO!OLL", &kind, &PyTuple_Type, &numbers, &source,
                        &lim.max_pixels, &lim.memory_bytes))
    return nullptr;
  effect_spec e;
  if (!parse_effect(kind, numbers, &e)) return nullptr;
  Py_buffer view;
  if (PyObject_GetBuffer(source, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
  const bool shaped = view.ndim == 3 && view.itemsize == 1 &&
                      (!view.format || std::strcmp(view.format, "B") == 0) &&
                      (view.shape[2] == 3 || view.shape[2] == 4) && view.shape[0] <= INT32_MAX &&
                      view.shape[1] <= INT32_MAX;
  if (!shaped) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_ValueError, "pixels must be unsigned bytes shaped (H, W, 3 or 4)");
    return nullptr;
  }
  const int h = int(view.shape[0]), w = int(view.shape[1]), channels = int(view.shape[2]);
  call_error err;
  image result;
  const bool ok = unlocked([&] {
    return frame_pixels(e, static_cast<const unsigned char *>(view.buf), w, h, channels, lim,
                        &result, &err);
  });
  PyBuffer_Release(&view);
  if (!ok) return message(err);
  return pixels_from(&result);
}

// last_error() -> str: the message of the last failed call in this process
// ("" after a call that succeeded), as rimora_last_error() gives it.
PyObject *native_last_error(PyObject *, PyObject *) {
  std::lock_guard<std::mutex> hold(g_published);
  const char *text = rimora_last_error();
  return PyUnicode_DecodeUTF8(text, Py_ssize_t(std::strlen(text)), "replace");
}

// clear() -> None: empties the message, as rimora_cleanup() does.
PyObject *native_clear(PyObject *, PyObject *) {
  std::lock_guard<std::mutex> hold(g_published);
  clear_err();
  publish_message();
  Py_RETURN_NONE;
}

// cpu_path() -> "scalar", "sse2" or "avx2": the kernels the core uses in
// this process (RIMORA_CPU, read once, else the best this CPU has).
PyObject *native_cpu_path(PyObject *, PyObject *) {
  return PyUnicode_FromString(cpu_path_in_use());
}

// effects() -> ((name, numbers, args), ...): the core's effect table, which
// the package's own functions are tested against.
PyObject *native_effects(PyObject *, PyObject *) {
  PyObject *t = PyTuple_New(Py_ssize_t(sizeof kEffects / sizeof kEffects[0]));
  if (!t) return nullptr;
  Py_ssize_t i = 0;
  for (const effect_entry &e : kEffects) {
    PyObject *row = Py_BuildValue("(sis)", e.name, e.numbers, e.args);
    if (!row) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, i++, row);
  }
  return t;
}

// save_in_place(on: bool) -> None: while on, this thread's outputs are
// written in place (for a caller whose every output is a temporary of its
// own, renamed into place by it).
PyObject *native_save_in_place(PyObject *, PyObject *args) {
  int on;
  if (!PyArg_ParseTuple(args, "p", &on)) return nullptr;
  save_in_place_on_this_thread(on != 0);
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"frame_path", native_frame_path, METH_VARARGS, "Frames a file into a file."},
    {"frame_data", native_frame_data, METH_VARARGS, "Frames a file's bytes into bytes."},
    {"frame_pixels", native_frame_pixels, METH_VARARGS, "Frames pixels into RGBA pixels."},
    {"last_error", native_last_error, METH_NOARGS, "The last failed call's message."},
    {"clear", native_clear, METH_NOARGS, "Empties the message."},
    {"cpu_path", native_cpu_path, METH_NOARGS, "The CPU path the core uses in this process."},
    {"effects", native_effects, METH_NOARGS, "The core's effect table."},
    {"save_in_place", native_save_in_place, METH_VARARGS,
     "While on, this thread writes its outputs in place (its own temporaries)."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "rimora._native",
                       "The compiled core of the rimora package.", -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__native() {
  static const int registered = pthread_atfork(nullptr, nullptr, fresh_lock_in_child);
  (void)registered;
  PyObject *m = PyModule_Create(&kModule);
  if (!m) return nullptr;
  g_pixels_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&kPixelsSpec));
  if (!g_pixels_type || PyModule_AddObjectRef(m, "Pixels",
                                              reinterpret_cast<PyObject *>(g_pixels_type)) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
